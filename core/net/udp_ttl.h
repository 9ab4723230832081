// udp_ttl.h: the time-to-live of a UDP socket's outgoing datagrams, and the priming burst
// that uses it.
//
// Priming: before two devices probe each other, each sends a few probes with a TTL of 3
// from the shared socket. They open a mapping in this side's own NAT (so the peer's first
// probe finds a way in rather than taking the mapping's place) but die in transit before the
// peer's NAT, which would otherwise take them as an unsolicited flow and block it.
//
// The shared socket's TTL is one setting for every datagram that leaves it, QUIC included, so
// `UdpTtl` serialises the bursts of all sessions under udpNet.primeMu: no session can change
// the TTL between another's setting it to 3 and back to 64.
#pragma once

#include <functional>
#include <span>
#include <vector>

#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/base/mutex.h"
#include "core/base/sock_addr.h"

namespace qmr {

inline constexpr int kPrimeTTL = 3;
inline constexpr int kNormalTTL = 64;
inline constexpr int kPrimeRounds = 2;
inline constexpr auto kPrimePause = std::chrono::milliseconds(15);  // after each round

// Sets the TTL of datagrams `fd` sends: IP_TTL on an IPv4 socket; on an IPv6 socket the hop
// limit (IPV6_UNICAST_HOPS) and IP_TTL too, for the IPv4 peers a dual-stack socket reaches.
// Errors (Code::Io): "cannot set TTL: <reason>". Never blocks.
Result<> setTTL(int fd, int ttl);

// One burst at a time on one socket. Owned by the UDP transport beside its shared socket.
class UdpTtl {
 public:
  // Sends one datagram; errors are ignored (a target that cannot be reached is no reason to
  // stop). Runs under udpNet.primeMu: it may take leaf locks only.
  using Write = std::function<void(const SockAddr& to, std::span<const uint8_t> datagram)>;

  // `clock` times the pauses and must outlive the primer.
  explicit UdpTtl(Clock& clock) : clock(clock) {}

  // Sets `fd`'s TTL to 3, sends `probe` to every target in kPrimeRounds rounds with
  // kPrimePause after each (the last included), then sets the TTL back to 64. Holds
  // udpNet.primeMu throughout, the one lock held across network sends: take it with no other
  // lock held. Blocks about 30 ms, longer while another burst runs. Errors: setTTL's; when
  // the first setTTL fails nothing is sent.
  Result<> burst(int fd, const Write& write, const std::vector<SockAddr>& targets,
                 std::span<const uint8_t> probe);

 private:
  Clock& clock;
  Mutex primeMu{"udpNet.primeMu"};
};

}  // namespace qmr
