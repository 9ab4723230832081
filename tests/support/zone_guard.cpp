#include "tests/support/zone_guard.h"

#include <stdlib.h>

#include <chrono>
#include <ctime>

namespace qmr {

ZoneGuard::ZoneGuard() {
  if (const char* tz = std::getenv("TZ")) old = tz;
}

ZoneGuard::ZoneGuard(const char* zone) : ZoneGuard() { set(zone); }

ZoneGuard::~ZoneGuard() {
  if (old) {
    ::setenv("TZ", old->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

void ZoneGuard::set(const char* zone) {
  ::setenv("TZ", zone, 1);
  ::tzset();
}

WallTime utcTime(int y, int mo, int d, int h, int mi, int s) {
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

int64_t utcMs(int y, int mo, int d, int h, int mi, int s) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             utcTime(y, mo, d, h, mi, s).time_since_epoch())
      .count();
}

}  // namespace qmr
