/*
 * Closes an owned descriptor; close() clears the member first, so the destructor won't close it
 * again.
 */
#include "core/base/fd.h"

#include <unistd.h>

#include <cerrno>

namespace qmr {

void Fd::reset(int newFd) {
  if (fd >= 0) ::close(fd);
  fd = newFd;
}

int Fd::close() {
  if (fd < 0) return 0;
  int rc = ::close(std::exchange(fd, -1));
  return rc == 0 || errno == EINTR ? 0 : errno;
}

}  // namespace qmr
