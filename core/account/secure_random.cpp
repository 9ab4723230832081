/*
 * Loops over getrandom, since one call may be interrupted or deliver fewer bytes than asked.
 */
#include "core/account/secure_random.h"

#include <sys/random.h>

#include <cerrno>

namespace qmr {

Result<> secureRandom(std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0) {
      // A signal came before any bytes did, so the same range is retried.
      if (errno == EINTR) continue;
      return sysError("read random bytes");
    }
    got += size_t(n);
  }
  return {};
}

}  // namespace qmr
