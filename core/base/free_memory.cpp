#include "core/base/free_memory.h"

#include <malloc.h>

namespace qmr {

void releaseFreeMemory() {
  // 0: keep no padding at the top of the main heap; what follows the next allocation is
  // taken from the system again, which is cheap beside what the pages cost while kept.
  (void)::malloc_trim(0);
}

}  // namespace qmr
