// gateway.h: where the router is: the default gateway from the kernel's IPv4 routing table
// (/proc/net/route, which follows the network namespace, so the lab's namespaces each see their
// own), and the local address the system would use to reach it. Any thread; no lock.
#pragma once

#include <netinet/in.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/base/sock_addr.h"
#include "core/portmap/ip16.h"

namespace qmr {

// The gateway of the default route in the text of /proc/net/route: among the rows with
// destination 0, mask 0 and both RTF_UP and RTF_GATEWAY set, the one with the lowest metric
// (the first of equals). The kernel prints addresses as the 32-bit value in host byte order.
// Malformed rows are skipped; none when no row qualifies.
std::optional<in_addr> parseRouteTable(std::string_view table);

// parseRouteTable of the file at `path`, as the gateway's PCP/NAT-PMP address (port 5351).
// None when the file cannot be read or holds no default route.
std::optional<SockAddr> defaultGateway(const std::string& path = "/proc/net/route");

// The local IPv4 address (IPv4-mapped) of a UDP socket connected to `gateway`; nothing is
// sent. None when no such socket can be made or its address is not IPv4.
std::optional<IP16> localIPToward(const SockAddr& gateway);

}  // namespace qmr
