/*
 * Writes a Path as JSON and decides from a link's address whether it counts as local. pathFor
 * hands the address to addrIP, which cuts out the host and has IP::parse turn it into bytes for
 * isLAN to test against the ranges. A step that fails yields no IP, which isLAN takes as not
 * local, so the kind stays "direct".
 */
#include "core/link/path.h"

#include <arpa/inet.h>

#include <cstring>

#include "core/link/msg.h"

namespace qmr {

std::string encodePath(const Path& p) {
  // "kind" is written even when empty, so each later key can start with its comma.
  std::string out = "{\"kind\":";
  appendJSONString(out, p.Kind);
  if (!p.Via.empty()) {
    out += ",\"via\":";
    appendJSONString(out, p.Via);
  }
  if (!p.Addr.empty()) {
    out += ",\"addr\":";
    appendJSONString(out, p.Addr);
  }
  if (!p.Net.empty()) {
    out += ",\"net\":";
    appendJSONString(out, p.Net);
  }
  out += '}';
  return out;
}

std::optional<IP> IP::parse(std::string_view text) {
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return std::nullopt;
  // inet_pton needs a terminating zero, which a string_view may lack; the extra byte leaves room
  // for it at the longest accepted length.
  char buf[INET6_ADDRSTRLEN + 1];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = 0;
  IP ip;
  if (inet_pton(AF_INET, buf, ip.bytes.data()) == 1) {
    ip.v4 = true;
    return ip;
  }
  if (inet_pton(AF_INET6, buf, ip.bytes.data()) == 1) return ip;
  return std::nullopt;
}

IP IP::unmapped() const {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (v4 || std::memcmp(bytes.data(), kMapped, sizeof kMapped) != 0) return *this;
  // Starting from a fresh IP keeps the 12 unused bytes zero, so the result equals the same address
  // parsed from dotted text.
  IP out;
  out.v4 = true;
  std::memcpy(out.bytes.data(), bytes.data() + 12, 4);
  return out;
}

std::optional<IP> addrIP(std::string_view addr) {
  std::string_view host;
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return std::nullopt;
    }
    host = addr.substr(1, close - 1);
  } else {
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = addr.substr(0, colon);
    // For "::1:5000" the last colon leaves "::1", which still holds a colon.
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // IPv6 needs brackets
  }
  if (auto zone = host.find('%'); zone != std::string_view::npos) host = host.substr(0, zone);
  return IP::parse(host);
}

bool isLAN(const std::optional<IP>& given) {
  if (!given) return false;
  IP ip = given->unmapped();
  const auto& b = ip.bytes;
  if (ip.v4) {
    if (b[0] == 100 && (b[1] & 0xc0) == 64) return false;  // carrier-grade NAT, 100.64.0.0/10
    return b[0] == 127 || b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) ||
           (b[0] == 192 && b[1] == 168) || (b[0] == 169 && b[1] == 254);
  }
  static constexpr uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // The masks keep only the prefix bits: 0xfd & 0xfe is 0xfc, and 0xbf & 0xc0 is 0x80, so febf::
  // is in while fec0:: is out.
  return std::memcmp(b.data(), kLoopback, 16) == 0 || (b[0] & 0xfe) == 0xfc ||
         (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
}

Path pathFor(std::string_view net, std::string_view addr) {
  Path p;
  p.Kind = "direct";
  p.Net = std::string(net);
  if (!addr.empty()) {
    p.Addr = std::string(addr);
    if (isLAN(addrIP(addr))) p.Kind = "lan";
  }
  return p;
}

}  // namespace qmr
