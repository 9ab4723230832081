#include "core/base/free_memory.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace qmr {
namespace {

// This process's resident memory, KiB.
long residentKiB() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f)) {
    if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
  }
  std::fclose(f);
  return kib;
}

TEST(FreeMemory, ReturnsWhatAThreadFreedBelowABlockInUse) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator keeps freed memory in quarantine";
#endif
  // 64 MiB in blocks of the size of an index entry, from a thread's own arena; the last one
  // stays in use, so the heap cannot shrink from its top by itself.
  constexpr size_t kBlocks = 512 * 1024;
  constexpr size_t kSize = 128;
  std::vector<void*> blocks;
  blocks.reserve(kBlocks);
  std::thread([&] {
    for (size_t i = 0; i < kBlocks; i++) {
      void* p = std::malloc(kSize);
      std::memset(p, 1, kSize);
      blocks.push_back(p);
    }
  }).join();
  for (size_t i = 0; i + 1 < kBlocks; i++) std::free(blocks[i]);
  const long before = residentKiB();
  releaseFreeMemory();
  const long after = residentKiB();
  std::free(blocks.back());
  EXPECT_GT(before - after, 48 * 1024) << before << " KiB before, " << after << " KiB after";
}

}  // namespace
}  // namespace qmr
