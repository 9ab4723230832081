/*
 * Holds the worker count in a function-local static, created on first use.
 */
#include "core/portmap/bounded_call.h"

namespace qmr {

std::atomic<int>& detail::boundedWorkers() {
  static std::atomic<int> count{0};
  return count;
}

int liveBoundedWorkersForTest() { return detail::boundedWorkers().load(); }

}  // namespace qmr
