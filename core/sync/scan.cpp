// The small rules the folder scan decides with (scan.h).
#include "core/sync/scan.h"

#include <limits>

#include "core/sync/confined_fs.h"
#include "core/sync/version_rule.h"

namespace qmr {

bool underAny(std::string_view path, const std::vector<std::string>& list) {
  for (const auto& u : list) {
    if (u == "." || u == path) return true;
    // The slash test keeps "ab/c" from counting as under "a".
    if (path.size() > u.size() && path.starts_with(u) && path[u.size()] == '/') return true;
  }
  return false;
}

// Accepts the prefix followed by exactly 12 lowercase hex digits; an uppercase digit is refused.
bool isTempFileName(std::string_view name) {
  if (!name.starts_with(kTempPrefix) || name.size() != kTempPrefix.size() + 12) return false;
  for (char c : name.substr(kTempPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

int64_t mtimeNanos(const struct stat& st) {
  // 128 bits, since seconds times a billion can overflow 64; results out of range are clamped to
  // the nearest limit.
  __int128 ns = static_cast<__int128>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  if (ns > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (ns < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(ns);
}

bool sameMTime(int64_t a, int64_t b) {
  __int128 d = static_cast<__int128>(a) - b;
  // A gap of exactly the slack already counts as different.
  return d < kMTimeSlackNanos && d > -kMTimeSlackNanos;
}

bool tooRecent(int64_t mtime, int64_t t0) {
  // An mtime later than t0 gives a negative age, so it counts as too recent as well.
  return static_cast<__int128>(t0) - mtime < kMTimeSlackNanos;
}

}  // namespace qmr
