// cand.h: connection candidates, the addresses a punch offer or answer tells the peer to try,
// and the pure steps of gathering them: this computer's own addresses, and the ports a hard
// NAT is likely to pick next.
//
// Kinds ("t"): "host" (an IPv4 interface address, shared UDP port), "v6" (an IPv6 interface
// address, shared UDP port), "tcp" (an interface address, LAN TCP port), "srflx" (what a STUN
// server saw), "map" and "tcpmap" (the router's port mappings), "pred" (Public4 with a
// predicted port).
//
// Pure functions and a value type; any thread, no lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/net/broadcast_targets.h"
#include "core/net/nat_info.h"

namespace qmr {

struct Cand {
  std::string A;  // "host:port", an IPv6 host in brackets
  std::string T;  // the kind, see the top of this file

  friend bool operator==(const Cand&, const Cand&) = default;
};

// {"a", "t"}.
void to_json(ordered_json& j, const Cand& c);
// Errors (Code::Invalid): "candidate: not an object", "candidate: a: not a string",
// "candidate: t: not a string".
Result<Cand> candFromJSON(const json& j);

// Appends `c` unless a candidate with the same address and kind is already there.
void addCand(std::vector<Cand>& list, Cand c);

// The candidates of this computer's own addresses, in the list's order: for each IP address
// that is neither loopback, nor link-local unicast, nor multicast, "host" (IPv4, an
// IPv4-mapped address counting as IPv4) or "v6" with `udpPort`, then "tcp" with `tcpPort`
// when there is one. Appended to `list` with addCand.
void addHostCands(std::vector<Cand>& list, const std::vector<IfAddr>& interfaces, uint16_t udpPort,
                  std::optional<uint16_t> tcpPort);

// The ports a hard NAT is likely to hand out next: when `n` is "hard" with at least two ports
// and the last step (last port minus the one before) is 1 to 16, the twelve ports
// last + k * step (k = 1..12) below 65536; otherwise none.
std::vector<uint16_t> predictPorts(const natInfo& n);

// addCand of a "pred" candidate at Public4 for each predicted port.
void addPredCands(std::vector<Cand>& list, const natInfo& n);

}  // namespace qmr
