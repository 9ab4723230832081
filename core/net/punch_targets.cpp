#include "core/net/punch_targets.h"

#include <netinet/in.h>

#include <cstring>

namespace qmr {
namespace {

bool probed(const std::string& t) {
  return t == "host" || t == "v6" || t == "srflx" || t == "map" || t == "pred";
}

// A numeric address the peer could really be reached at, or none.
std::optional<SockAddr> usable(const Cand& c) {
  if (c.A.size() > kMaxCandText) return std::nullopt;
  auto a = parseSockAddr(c.A);
  if (!a) return std::nullopt;
  SockAddr out = plainAddr(*a);
  if (out.port() == 0) return std::nullopt;
  if (out.family() == AF_INET) {
    auto ip = ntohl(reinterpret_cast<const sockaddr_in*>(out.get())->sin_addr.s_addr);
    if (ip == INADDR_ANY || IN_MULTICAST(ip)) return std::nullopt;
  } else {
    auto& ip = reinterpret_cast<const sockaddr_in6*>(out.get())->sin6_addr;
    if (IN6_IS_ADDR_UNSPECIFIED(&ip) || IN6_IS_ADDR_MULTICAST(&ip)) return std::nullopt;
  }
  return out;
}

}  // namespace

SockAddr plainAddr(const SockAddr& a) {
  if (a.family() != AF_INET6) return a;
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(a.get());
  if (!IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) return a;
  SockAddr out;
  auto* in4 = reinterpret_cast<sockaddr_in*>(&out.storage);
  in4->sin_family = AF_INET;
  in4->sin_port = in6->sin6_port;
  std::memcpy(&in4->sin_addr, &in6->sin6_addr.s6_addr[12], 4);
  out.len = sizeof(sockaddr_in);
  return out;
}

std::vector<SockAddr> udpTargets(const std::vector<Cand>& remote, const Synth64& synth64) {
  std::vector<SockAddr> out;
  for (const auto& c : remote) {
    if (!probed(c.T)) continue;
    auto a = usable(c);
    if (!a) continue;
    out.push_back(*a);
    if (a->family() == AF_INET && synth64) {
      if (auto six = synth64(*a)) out.push_back(*six);
    }
  }
  return out;
}

std::vector<std::string> tcpTargets(const std::vector<Cand>& remote) {
  std::vector<std::string> out;
  for (const auto& c : remote) {
    if (c.T != "tcp" && c.T != "tcpmap") continue;
    if (auto a = usable(c)) out.push_back(a->str());
  }
  return out;
}

}  // namespace qmr
