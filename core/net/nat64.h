// nat64.h: the NAT64 prefix of an IPv6-only network (learned from the AAAA answers for
// "ipv4only.arpa", whose well-known addresses 192.0.0.170 and 192.0.0.171 the network's DNS64
// rewrites into its prefix) and the synthesis of an IPv6 address for an IPv4 peer under it.
//
// Pure functions; any thread, no lock. The transport keeps the prefix under udpNet.mu.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/base/sock_addr.h"
#include "core/link/path.h"

namespace qmr {

// The name whose AAAA answers reveal the prefix.
inline constexpr char kNAT64Name[] = "ipv4only.arpa";

// The /96 prefix from the first answer that is a plain IPv6 address (not IPv4-mapped) ending
// in 192.0.0.170 or 192.0.0.171: its first 12 bytes, then four zero bytes. None otherwise.
std::optional<IP> nat64Prefix(const std::vector<IP>& answers);

// The prefix's first 12 bytes followed by the IPv4 address of `x`, with `x`'s port, when `x`
// is IPv4 (AF_INET or IPv4-mapped); none for any other address.
std::optional<SockAddr> synthesize64(const IP& prefix, const SockAddr& x);

// An address as text without port: "64:ff9b::", "192.0.2.1".
std::string ipText(const IP& ip);

}  // namespace qmr
