// The job record's key and the back-off rule (jobs.h).
#include "core/sync/jobs.h"

#include <fmt/format.h>

#include <algorithm>

namespace qmr {

std::string jobKey(const job& j) { return j.peer + "|" + j.folder; }

Duration backoffFor(int fails) {
  int shift = std::clamp(fails, 0, 5);
  return std::chrono::seconds(5) * (1 << shift);
}

std::string formatBackoff(Duration d) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (secs < 60) return fmt::format("{}s", secs);
  return fmt::format("{}m{}s", secs / 60, secs % 60);
}

}  // namespace qmr
