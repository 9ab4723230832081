#include "core/base/fd.h"

#include <unistd.h>

namespace qmr {

void Fd::reset(int newFd) {
  if (fd >= 0) ::close(fd);
  fd = newFd;
}

}  // namespace qmr
