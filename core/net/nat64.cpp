/*
 * Finds a network's NAT64 prefix by looking for a well-known IPv4 address at the end of an IPv6
 * answer, then puts IPv4 peers under that prefix by swapping in their own four bytes.
 */
#include "core/net/nat64.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace qmr {

std::optional<IP> nat64Prefix(const std::vector<IP>& answers) {
  for (const auto& a : answers) {
    if (a.v4 || a.unmapped().v4) continue;
    const auto& b = a.bytes;
    if (b[12] == 192 && b[13] == 0 && b[14] == 0 && (b[15] == 170 || b[15] == 171)) {
      IP prefix = a;
      std::memset(prefix.bytes.data() + 12, 0, 4);
      return prefix;
    }
  }
  return std::nullopt;
}

std::optional<SockAddr> synthesize64(const IP& prefix, const SockAddr& x) {
  uint8_t v4[4];
  if (x.family() == AF_INET) {
    std::memcpy(v4, &reinterpret_cast<const sockaddr_in*>(x.get())->sin_addr, 4);
  } else if (x.family() == AF_INET6 &&
             IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<const sockaddr_in6*>(x.get())->sin6_addr)) {
    std::memcpy(v4, &reinterpret_cast<const sockaddr_in6*>(x.get())->sin6_addr.s6_addr[12], 4);
  } else {
    return std::nullopt;
  }
  SockAddr out;
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(x.port());
  std::memcpy(&in6->sin6_addr, prefix.bytes.data(), 12);
  std::memcpy(&in6->sin6_addr.s6_addr[12], v4, 4);
  out.len = sizeof(sockaddr_in6);
  return out;
}

std::string ipText(const IP& ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(ip.v4 ? AF_INET : AF_INET6, ip.bytes.data(), buf, sizeof buf);
  return buf;
}

}  // namespace qmr
