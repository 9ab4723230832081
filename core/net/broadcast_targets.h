// broadcast_targets.h: where beacons go: the directed broadcast address of every LAN network
// this machine sits on. (255.255.255.255 follows the default route only, so on a machine
// without one it reaches nobody; the directed addresses reach each attached network.)
// Pure function over an interface list, and the one that reads the system's list.
// Any thread; no lock.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/link/path.h"

namespace qmr {

// One address of one network interface, as the system lists them.
struct IfAddr {
  std::string name;  // "eth0"
  bool up = false;
  bool loopback = false;
  std::optional<IP> addr;     // none for an entry without an address
  std::optional<IP> netmask;  // none when the system gave none
};

// For each entry that is up and not loopback, in the given order, with an IPv4 address (an
// IPv4-mapped one counts as its IPv4 address) and a 4-byte mask, whose address is on the local
// network (isLAN): the address with every host bit set (address | ~mask). Each distinct address
// once, in the order found.
std::vector<IP> broadcastTargetsFrom(const std::vector<IfAddr>& list);

// The interfaces from getifaddrs(3) (AF_INET and AF_INET6 entries; others skipped), in the
// system's order. Empty when the list cannot be read.
std::vector<IfAddr> systemInterfaces();

// broadcastTargetsFrom(systemInterfaces()).
std::vector<IP> broadcastTargets();

}  // namespace qmr
