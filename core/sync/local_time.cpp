#include "core/sync/local_time.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <unordered_map>

namespace qmr {
namespace {

constexpr size_t kMaxHours = 4096;          // remembered per thread; then started afresh
constexpr std::time_t kAround = 25 * 3600;  // no change of offset this close to a fast hour

struct HourInfo {
  bool fast = false;  // one offset all around the hour: instant = naive seconds - offset
  long offset = 0;    // seconds east of UTC
};

struct HourMemory {
  bool zoneSet = false;                         // TZ was set when the memory was filled
  std::string zone;                             // its value
  std::unordered_map<int64_t, HourInfo> hours;  // hour start (naive seconds) -> what it is
};

thread_local HourMemory memory;

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct tm fields(int year, int month, int day, int hour, int minute, int second) {
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;  // whatever the zone's rule says for that date
  return tm;
}

std::optional<std::time_t> viaMktime(struct tm tm) {
  errno = 0;
  std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1) && errno != 0) return std::nullopt;
  return t;
}

// Whether `t` shows as `want` in local time with the offset `offset`.
bool shows(std::time_t t, const struct tm& want, long offset) {
  struct tm got;
  if (localtime_r(&t, &got) == nullptr) return false;
  return got.tm_gmtoff == offset && got.tm_year == want.tm_year && got.tm_mon == want.tm_mon &&
         got.tm_mday == want.tm_mday && got.tm_hour == want.tm_hour && got.tm_min == want.tm_min &&
         got.tm_sec == want.tm_sec;
}

bool offsetAt(std::time_t t, long offset) {
  struct tm got;
  return localtime_r(&t, &got) != nullptr && got.tm_gmtoff == offset;
}

HourInfo probe(int64_t hourStart, int year, int month, int day, int hour) {
  // mktime first: it also makes the C library take up a changed TZ for localtime_r.
  auto t0 = viaMktime(fields(year, month, day, hour, 0, 0));
  if (!t0) return {};
  const long offset = static_cast<long>(hourStart - *t0);
  if (!shows(*t0, fields(year, month, day, hour, 0, 0), offset) ||
      !shows(*t0 + 3599, fields(year, month, day, hour, 59, 59), offset) ||
      !offsetAt(*t0 - kAround, offset) || !offsetAt(*t0 + 3599 + kAround, offset))
    return {};
  return {true, offset};
}

}  // namespace

std::optional<std::time_t> localToUnix(int year, int month, int day, int hour, int minute,
                                       int second) {
  const char* tz = std::getenv("TZ");
  if ((tz != nullptr) != memory.zoneSet || (tz != nullptr && memory.zone != tz)) {
    memory.hours.clear();
    memory.zoneSet = tz != nullptr;
    memory.zone = tz != nullptr ? tz : "";
  }
  const int64_t hourStart =
      daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      int64_t{hour} * 3600;
  auto it = memory.hours.find(hourStart);
  if (it == memory.hours.end()) {
    if (memory.hours.size() >= kMaxHours) memory.hours.clear();
    it = memory.hours.emplace(hourStart, probe(hourStart, year, month, day, hour)).first;
  }
  if (it->second.fast) {
    return static_cast<std::time_t>(hourStart + int64_t{minute} * 60 + second - it->second.offset);
  }
  return viaMktime(fields(year, month, day, hour, minute, second));
}

}  // namespace qmr
