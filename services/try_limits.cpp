/*
 * Turns the stored times of a subject's tries into the moment the next one is allowed, where the
 * later of the two sliding windows decides, and words the remaining wait for a person.
 */
#include "services/try_limits.h"

#include <fmt/format.h>

#include <algorithm>

namespace qmr::svc {

int64_t freeAt(std::span<const int64_t> newestFirst, int64_t now, TryLimit limit) {
  int64_t free = 0;
  for (auto [window, max] :
       {std::pair{kTenMinutesMs, limit.perTenMinutes}, std::pair{kDayMs, limit.perDay}}) {
    size_t inWindow = 0;
    while (inWindow < newestFirst.size() && newestFirst[inWindow] > now - window) ++inWindow;
    // Also keeps the index below in range: past this line at least max tries exist.
    if (max < 1 || inWindow < size_t(max)) continue;
    // Free once the max-th newest try has left the window.
    int64_t at = newestFirst[size_t(max) - 1] + window;
    if (at > now) free = std::max(free, at);
  }
  return free;
}

std::string waitText(int64_t ms) {
  constexpr int64_t kMinute = 60 * 1000;
  int64_t minutes = std::max<int64_t>(1, (ms + kMinute - 1) / kMinute);
  if (minutes < 60) return fmt::format("{} minute{}", minutes, minutes == 1 ? "" : "s");
  int64_t hours = (minutes + 59) / 60;
  // 61 minutes give (61 + 59) / 60 = 2 hours.
  return fmt::format("{} hour{}", hours, hours == 1 ? "" : "s");
}

}  // namespace qmr::svc
