// punch_targets.h: which of a peer's candidates a punch session fires UDP probes at and which
// it dials over TCP.
//
// Only numeric ip:port texts count: a host name would mean a DNS look-up while the session
// holds its lock, and the shared socket's reader waits for that lock to answer probes. The
// peer chose these texts, so anything odd is skipped, never an error.
// Pure functions; any thread. The caller holds punchSess.mu; `synth64` takes udpNet.mu.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/base/sock_addr.h"
#include "core/net/cand.h"

namespace qmr {

// Longer candidate texts are skipped unread: the longest real one, a bracketed IPv6 address
// with a zone and a port, is far shorter.
inline constexpr size_t kMaxCandText = 96;

// The NAT64 address of an IPv4 address, or none (udpNet.synth64).
using Synth64 = std::function<std::optional<SockAddr>(const SockAddr&)>;

// The UDP addresses to probe, in the order of `remote`: candidates of type "host", "v6",
// "srflx", "map" or "pred" whose address is a numeric ip:port with a port of 1..65535 and an
// IP that is neither unspecified nor multicast. IPv4-mapped addresses come out as plain IPv4;
// an IPv4 address is followed at once by its NAT64 form when `synth64` gives one. Repeats
// are kept. `synth64` may be empty.
std::vector<SockAddr> udpTargets(const std::vector<Cand>& remote, const Synth64& synth64);

// The "tcp" and "tcpmap" candidates' addresses, numeric ip:port texts only, in order, leaving
// out what the udpTargets rules leave out and loopback addresses (127.0.0.0/8, ::1, mapped
// or not): a device's own candidates never hold one, and a dial there would only reach this
// computer's own services on the peer's say-so.
std::vector<std::string> tcpTargets(const std::vector<Cand>& remote);

}  // namespace qmr
