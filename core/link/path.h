// path.h: how a link runs (Path), and the functions that name the route of a direct link:
// pathFor, addrIP, isLAN. Plain values and pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qmr {

// JSON keys "kind", "via" (omitted when empty), "addr" (omitted when empty), "net" (omitted
// when empty).
struct Path {
  std::string Kind;  // "lan", "direct" or "relay"
  std::string Via;   // for "relay": the relaying device's ID
  std::string Addr;  // the peer's address, host and port; "" for "relay"
  std::string Net;   // "tcp", "quic" or "relay"

  friend bool operator==(const Path&, const Path&) = default;
};

std::string encodePath(const Path& p);

// An IPv4 (4 bytes) or IPv6 (16 bytes) address.
struct IP {
  std::array<uint8_t, 16> bytes{};
  bool v4 = false;  // bytes[0..4) hold the address

  // Dotted IPv4 or IPv6 text ("192.168.1.20", "fe80::1", "::ffff:10.0.0.1"); no zone.
  static std::optional<IP> parse(std::string_view text);
  // The IPv4 address inside an IPv6-mapped one (::ffff:a.b.c.d); other addresses unchanged.
  IP unmapped() const;

  friend bool operator==(const IP&, const IP&) = default;
};

// The IP of a "host:port" address ("10.0.0.2:47781", "[fe80::1%eth0]:5000": a zone is not
// part of the IP); none when the text does not split into host and port or the host is not an
// IP address (a name).
std::optional<IP> addrIP(std::string_view addr);

// Whether an address is on the local network: loopback (127.0.0.0/8, ::1), private
// (10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, fc00::/7) or link-local unicast (169.254.0.0/16,
// fe80::/10). IPv6-mapped IPv4 addresses count as their IPv4 address (dual-stack listeners
// report them); the carrier-grade NAT range 100.64.0.0/10 never counts; none is not LAN.
bool isLAN(const std::optional<IP>& ip);

// The path of a direct link over `net` ("tcp" or "quic") to `addr` ("" when unknown): kind
// "lan" when the address's IP is on the local network, else "direct".
Path pathFor(std::string_view net, std::string_view addr);

}  // namespace qmr
