/*
 * Filters a peer's candidates into addresses to probe over UDP and texts to dial over TCP. Both
 * lists choose by candidate type, then pass the address through the same check, which parses,
 * normalises and tests it; the TCP list also refuses loopback. An entry that fails is skipped and
 * the rest go on.
 */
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
  SockAddr out = normAddr(*a);
  if (out.port() == 0) return std::nullopt;
  if (out.family() == AF_INET) {
    // The IPv4 macros expect host byte order, while the socket address holds network order.
    auto ip = ntohl(reinterpret_cast<const sockaddr_in*>(out.get())->sin_addr.s_addr);
    if (ip == INADDR_ANY || IN_MULTICAST(ip)) return std::nullopt;
  } else {
    auto& ip = reinterpret_cast<const sockaddr_in6*>(out.get())->sin6_addr;
    if (IN6_IS_ADDR_UNSPECIFIED(&ip) || IN6_IS_ADDR_MULTICAST(&ip)) return std::nullopt;
  }
  return out;
}

// `a` as normAddr leaves it: IPv4-mapped addresses are plain IPv4 already.
bool loopback(const SockAddr& a) {
  if (a.family() == AF_INET) {
    auto ip = ntohl(reinterpret_cast<const sockaddr_in*>(a.get())->sin_addr.s_addr);
    return (ip >> 24) == IN_LOOPBACKNET;
  }
  return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(a.get())->sin6_addr);
}

}  // namespace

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
    auto a = usable(c);
    if (!a || loopback(*a)) continue;
    // Written from the parsed address, so the dialler gets the normalised form and not the peer's
    // own text.
    out.push_back(a->str());
  }
  return out;
}

}  // namespace qmr
