// nat_info.h: what the STUN servers told us about this computer's NAT (`natInfo`, also the
// `nat` value of punch signals) and the rule that turns their answers into a kind:
//   "open"     the first IPv4 answer is one of our own addresses, at the shared socket's port
//   "easy"     every IPv4 answer shows the same public address and port
//   "hard"     the answers differ: the router picks a new port per destination
//   "unknown"  no IPv4 answer, or only one (one server cannot tell easy from hard)
//   ""         nothing probed yet, or forgotten since
//
// Pure functions and a value type; any thread, no lock. The transport keeps its last natInfo
// under udpNet.mu and calls classifyNAT with no lock held.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/base/json.h"
#include "core/base/sock_addr.h"

namespace qmr {

// The kinds at the top of this file; None is "".
enum class NatKind { None, Unknown, Easy, Hard, Open };

// "", "unknown", "easy", "hard" or "open".
std::string_view toText(NatKind k);
// The kind `text` names; none for any other text.
std::optional<NatKind> parseNatKind(std::string_view text);

struct natInfo {
  NatKind Kind = NatKind::None;    // see the top of this file
  std::string Public4;             // the first IPv4 answer's address, dotted; "" without one
  std::vector<int> Ports;          // the port of every IPv4 answer, in server order, repeats kept
  std::vector<std::string> Srflx;  // every distinct answer as ip:port, IPv6 bracketed
  Time at{};                       // when the probe ended (not sent): the cache counts from it

  friend bool operator==(const natInfo&, const natInfo&) = default;
};

// {"kind", "public4", "ports", "srflx"} in that order; the last three are left out when empty.
void to_json(ordered_json& j, const natInfo& n);
// Reads what to_json writes; missing members stay empty, `at` stays zero. A "kind" text other
// than the five reads as "unknown": like "unknown", it plays no birthday role. Errors
// (Code::Invalid): "nat: not an object", "nat: <key>: <reason>" for a member of the wrong type
// or a port outside 0..65535.
Result<natInfo> natInfoFromJSON(const json& j);

// One STUN answer of a probe: the server's position in the probe's list and what it reported.
struct res {
  int i = 0;
  SockAddr addr;
};

// Classifies a probe's answers (in any order: they are taken in server order). `localIPs` holds
// this computer's interface addresses as text (dotted IPv4, plain IPv6); `socketPort` is the
// shared socket's port; `at` becomes the result's `at`. IPv4-mapped answers count as IPv4.
natInfo classifyNAT(std::vector<res> answers, const std::set<std::string>& localIPs,
                    uint16_t socketPort, Time at);

// Every address of every interface of this computer, loopback included, as classifyNAT wants
// them. Empty when the system's list cannot be read.
std::set<std::string> localIPs();

}  // namespace qmr
