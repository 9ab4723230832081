/*
 * Switches the process's time zone through TZ, restores it on destruction, and computes UTC
 * instants independently of it.
 */
#include "tests/support/zone_guard.h"

#include <stdlib.h>

#include <chrono>
#include <ctime>

namespace qmr {

ZoneGuard::ZoneGuard() {
  if (const char* tz = std::getenv("TZ")) old = tz;
}

// Delegating first saves the old TZ before set() overwrites it.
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
  using namespace std::chrono;
  // Plain calendar arithmetic that never reads TZ; hour 24 carries into the next day.
  return sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s};
}

int64_t utcMs(int y, int mo, int d, int h, int mi, int s) {
  // 1970-01-02 00:00:01 gives 86401000.
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             utcTime(y, mo, d, h, mi, s).time_since_epoch())
      .count();
}

}  // namespace qmr
