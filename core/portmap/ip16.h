// ip16.h: IP addresses as the port mapper keeps them: always 16 bytes, an IPv4 address in its
// IPv4-mapped form (::ffff:a.b.c.d), so an address a router reports and one STUN reports compare
// as addresses whatever form each arrived in. Pure functions; no lock, no name resolution.
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qmr {

using IP16 = std::array<uint8_t, 16>;

// ::ffff:a.b.c.d for the four bytes of an IPv4 address in network order.
IP16 mapped4(const uint8_t v4[4]);
IP16 mapped4(in_addr v4);
bool isMapped4(const IP16& ip);

// A numeric address, IPv4 dotted or IPv6 text; none for anything else (host names, "", junk).
std::optional<IP16> parseIP(std::string_view text);

// Dotted for IPv4 (mapped) addresses, the usual IPv6 text otherwise.
std::string ipText(const IP16& ip);

// "host:port", an IPv6 host in square brackets.
std::string hostPort(const IP16& ip, uint16_t port);

// False for an address that cannot be the router's own public one: missing, unspecified,
// loopback, private (10/8, 172.16/12, 192.168/16, fc00::/7), link-local (169.254/16, fe80::/10)
// or shared address space (100.64/10). Every other address is usable.
bool usableExternal(const std::optional<IP16>& ip);

}  // namespace qmr
