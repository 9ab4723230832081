// zone_guard.h: for tests of local times: the time zone (TZ) set for a test and put back when the
// guard goes, and the instants of UTC dates. The zone is process-wide: one guard at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/base/clock.h"

namespace qmr {

// Central European time with its summer rule, written out so no zone database is needed.
inline constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";

class ZoneGuard {
 public:
  ZoneGuard();                           // the zone stays as it is until set()
  explicit ZoneGuard(const char* zone);  // set(zone)
  ~ZoneGuard();                          // the zone the process had before
  ZoneGuard(const ZoneGuard&) = delete;
  ZoneGuard& operator=(const ZoneGuard&) = delete;

  // A POSIX TZ value ("UTC0", kCentralEurope).
  void set(const char* zone);

 private:
  std::optional<std::string> old;  // TZ before the guard; absent when it was unset
};

// The instant of a UTC date and time (month and day from 1).
WallTime utcTime(int y, int mo, int d, int h, int mi, int s);
// The same instant in ms since 1970.
int64_t utcMs(int y, int mo, int d, int h, int mi, int s);

}  // namespace qmr
