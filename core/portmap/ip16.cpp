/*
 * Converts addresses between text and the 16-byte form, and judges whether one could be public.
 * IPv4 is recognised by its 12-byte mapped prefix, and the formatting and range checks branch on
 * that.
 */
#include "core/portmap/ip16.h"

#include <arpa/inet.h>

#include <cstring>

namespace qmr {

IP16 mapped4(const uint8_t v4[4]) {
  IP16 ip{};
  ip[10] = 0xff;
  ip[11] = 0xff;
  std::memcpy(ip.data() + 12, v4, 4);
  return ip;
}

// s_addr is already in network order in memory, so its bytes are copied as they lie, whatever the
// host's byte order.
IP16 mapped4(in_addr v4) { return mapped4(reinterpret_cast<const uint8_t*>(&v4.s_addr)); }

bool isMapped4(const IP16& ip) {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(ip.data(), kPrefix, 12) == 0;
}

std::optional<IP16> parseIP(std::string_view text) {
  // INET6_ADDRSTRLEN counts the terminating zero, so text of that length or more cannot be an
  // address.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(text);
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) return mapped4(v4);
  IP16 ip{};
  if (inet_pton(AF_INET6, s.c_str(), ip.data()) == 1) return ip;
  return std::nullopt;
}

std::string ipText(const IP16& ip) {
  char buf[INET6_ADDRSTRLEN];
  if (isMapped4(ip)) {
    inet_ntop(AF_INET, ip.data() + 12, buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, ip.data(), buf, sizeof buf);
  }
  return buf;
}

std::string hostPort(const IP16& ip, uint16_t port) {
  if (isMapped4(ip)) return ipText(ip) + ":" + std::to_string(port);
  return "[" + ipText(ip) + "]:" + std::to_string(port);
}

bool usableExternal(const std::optional<IP16>& ip) {
  if (!ip) return false;
  const IP16& a = *ip;
  if (isMapped4(a)) {
    const uint8_t* v = a.data() + 12;
    if (v[0] == 0 && v[1] == 0 && v[2] == 0 && v[3] == 0) return false;  // unspecified
    if (v[0] == 127) return false;                                       // loopback
    if (v[0] == 10) return false;
    // The mask keeps the upper four bits, so 16 to 31 match: 31 & 0xf0 is 16, while 32 & 0xf0 is
    // 32.
    if (v[0] == 172 && (v[1] & 0xf0) == 16) return false;
    if (v[0] == 192 && v[1] == 168) return false;
    if (v[0] == 169 && v[1] == 254) return false;
    if (v[0] == 100 && v[1] >= 64 && v[1] <= 127) return false;  // carrier-grade NAT
    return true;
  }
  static constexpr IP16 kAny{};
  IP16 loop{};
  loop[15] = 1;
  if (a == kAny || a == loop) return false;
  // Ignoring the lowest bit covers both fc and fd.
  if ((a[0] & 0xfe) == 0xfc) return false;                  // unique local
  // The top two bits must be 10, which spans fe80 to febf: 0xbf & 0xc0 is 0x80.
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return false;  // link-local
  return true;
}

}  // namespace qmr
