#include "core/net/udp_ttl.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace qmr {
namespace {

Error ttlError(int err) {
  return fail(Code::Io, std::string("cannot set TTL: ") + std::strerror(err));
}

}  // namespace

Result<> setTTL(int fd, int ttl) {
  int domain = 0;
  socklen_t len = sizeof domain;
  if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0) return ttlError(errno);
  if (domain == AF_INET6) {
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &ttl, sizeof ttl) != 0) {
      return ttlError(errno);
    }
  }
  // On an IPv6 socket this is the TTL of what it sends to IPv4-mapped addresses.
  if (setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0) {
    // An IPv6-only socket has no IPv4 side to set.
    if (domain != AF_INET6) return ttlError(errno);
  }
  return {};
}

Result<> UdpTtl::burst(int fd, const Write& write, const std::vector<SockAddr>& targets,
                       std::span<const uint8_t> probe) {
  Lock l(primeMu);
  if (auto r = setTTL(fd, kPrimeTTL); !r) return r;
  for (int round = 0; round < kPrimeRounds; round++) {
    for (const auto& t : targets) write(t, probe);
    clock.sleepFor(kPrimePause);
  }
  return setTTL(fd, kNormalTTL);
}

}  // namespace qmr
