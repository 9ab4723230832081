// umask_guard.h: sets the process's umask for a test's scope and puts the old one back.
// The umask is process-wide: a test that sets one runs no threads that create files meanwhile.
#pragma once

#include <sys/stat.h>

namespace qmr {

class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask) : old(::umask(mask)) {}
  ~UmaskGuard() { ::umask(old); }
  UmaskGuard(const UmaskGuard&) = delete;
  UmaskGuard& operator=(const UmaskGuard&) = delete;

 private:
  mode_t old;
};

}  // namespace qmr
