/*
 * Turns the system's interface list into directed IPv4 broadcast addresses. systemInterfaces
 * copies the getifaddrs entries into plain values, and broadcastTargetsFrom filters and computes
 * on those values without asking the system, so it also works on a made-up list. An IP keeps an
 * IPv4 address in its first four bytes and an IPv6 address in all sixteen.
 */
#include "core/net/broadcast_targets.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace qmr {

std::vector<IP> broadcastTargetsFrom(const std::vector<IfAddr>& list) {
  std::vector<IP> out;
  for (const auto& i : list) {
    if (!i.up || i.loopback || !i.addr || !i.netmask) continue;
    IP a = i.addr->unmapped();
    if (!a.v4 || !i.netmask->v4) continue;
    if (!isLAN(a)) continue;
    IP b;
    b.v4 = true;
    for (size_t k = 0; k < 4; k++) b.bytes[k] = a.bytes[k] | uint8_t(~i.netmask->bytes[k]);
    if (std::find(out.begin(), out.end(), b) == out.end()) out.push_back(b);
  }
  return out;
}

namespace {

std::optional<IP> ipOf(const sockaddr* sa) {
  // An interface can come without a netmask, and the null pointer then becomes an empty value.
  if (sa == nullptr) return std::nullopt;
  IP ip;
  if (sa->sa_family == AF_INET) {
    ip.v4 = true;
    std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return ip;
  }
  if (sa->sa_family == AF_INET6) {
    std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    return ip;
  }
  return std::nullopt;
}

struct FreeIfAddrs {
  void operator()(ifaddrs* p) const { freeifaddrs(p); }
};

}  // namespace

std::vector<IfAddr> systemInterfaces() {
  std::vector<IfAddr> out;
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) return out;
  // Owns the whole list and frees it on return; the loop below only walks it.
  std::unique_ptr<ifaddrs, FreeIfAddrs> list(raw);
  for (ifaddrs* i = raw; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    int fam = i->ifa_addr->sa_family;
    if (fam != AF_INET && fam != AF_INET6) continue;
    IfAddr a;
    a.name = i->ifa_name ? i->ifa_name : "";
    a.up = (i->ifa_flags & IFF_UP) != 0;
    a.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
    a.addr = ipOf(i->ifa_addr);
    a.netmask = ipOf(i->ifa_netmask);
    out.push_back(std::move(a));
  }
  return out;
}

std::vector<IP> broadcastTargets() { return broadcastTargetsFrom(systemInterfaces()); }

}  // namespace qmr
