#include "core/base/free_memory.h"

#include <malloc.h>

#include <mutex>

namespace qmr {

namespace {
constexpr int kThreshold = 128 * 1024;  // glibc's own starting value for both
}  // namespace

void releaseFreeMemory() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitizer's own allocator serves every allocation: glibc's heap is never set up, and
  // two threads trimming it at once race in its lazy set-up (a crash in mtrim).
  return;
#endif
  static std::once_flag fixed;
  std::call_once(fixed, [] {
    // Fixing the map threshold also stops glibc from raising the trim threshold. Setting the
    // trim threshold explicitly as well made a 1 GiB transfer three times slower (measured
    // with sync_bench's bulk set: the buffers freed at a heap's top went back to the system
    // and were faulted in again), with no gain in resident memory: leave it alone.
    (void)::mallopt(M_MMAP_THRESHOLD, kThreshold);
  });
  // 0: keep no padding at the top of the main heap; what follows the next allocation is
  // taken from the system again, which is cheap beside what the pages cost while kept.
  (void)::malloc_trim(0);
}

}  // namespace qmr
