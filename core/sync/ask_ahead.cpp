/*
 * Keeps the running byte total in step with the queue, adding on each push and subtracting on each
 * pop.
 */
#include "core/sync/ask_ahead.h"

#include <algorithm>

namespace qmr {

bool AskAhead::roomFor(int64_t size) const {
  // Subtracting from the budget cannot overflow for a huge size. While an own-turn file exceeds
  // the budget, the difference is negative and even size 0 waits.
  return window.size() < kPullAhead && std::max<int64_t>(size, 0) <= kPullAheadBytes - announced;
}

void AskAhead::asked(int position, int64_t size) {
  size = std::max<int64_t>(size, 0);
  window.push_back({position, size});
  announced += size;
}

void AskAhead::askedNow(int position, int64_t size) {
  size = std::max<int64_t>(size, 0);
  window.push_front({position, size});
  announced += size;
}

std::optional<int> AskAhead::next() const {
  if (window.empty()) return std::nullopt;
  return window.front().position;
}

void AskAhead::taken() {
  if (window.empty()) return;
  announced -= window.front().size;
  window.pop_front();
}

}  // namespace qmr
