/*
 * Reads the descriptor limits with getrlimit and, when the soft one differs, writes the hard value
 * over it with setrlimit.
 */
#include "core/net/fd_limit.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace qmr {

Result<uint64_t> raiseFdLimit() {
  rlimit lim{};
  auto err = [](int e) {
    return fail(Code::Io, std::string("cannot raise the open-file limit: ") + std::strerror(e));
  };
  // errno is passed by value before building the message can change it.
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return err(errno);
  if (lim.rlim_cur == lim.rlim_max) return uint64_t(lim.rlim_cur);
  lim.rlim_cur = lim.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return err(errno);
  return uint64_t(lim.rlim_cur);
}

}  // namespace qmr
