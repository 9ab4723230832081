// local_time.h: reading a local date and time as an instant, as mktime does with tm_isdst -1,
// but fast enough for the thousands of recovered-file stamps a listing or a pruning reads.
// mktime re-reads the zone setting and searches under the C library's one time-zone lock on
// every call; here each thread remembers, per local hour, the zone's offset from UTC when it
// is the same from a day before that hour to a day after it, and asks mktime only for the
// hours near a change (a skipped or repeated hour answers as mktime does). A change of the TZ
// variable empties the memory.
// Any thread; no locks of its own (the memory is per thread).
#pragma once

#include <ctime>
#include <optional>

namespace qmr {

// Seconds since 1970 of the local time year-month-day hour:minute:second. Precondition: the
// fields name a real calendar date (month 1-12, a day that month has) and a time of day
// (hour 0-23, minute and second 0-59). None when mktime cannot represent it.
std::optional<std::time_t> localToUnix(int year, int month, int day, int hour, int minute,
                                       int second);

}  // namespace qmr
