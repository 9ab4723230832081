// resolver.h: name look-ups for the few names the UDP transport needs (the STUN servers,
// "ipv4only.arpa"), behind an interface that tests fill with a fake.
//
// getaddrinfo(3) cannot be cancelled, so the system resolver runs each look-up on a worker
// thread that owns its inputs and its result slot; the caller waits for the answer, the limit
// or `stop`, whichever comes first, and on the latter two abandons the worker, which ends on
// its own when the system's look-up does (its answer is then dropped).
//
// Any thread; no lock of the caller's is taken. Each look-up blocks at most its limit.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/sock_addr.h"
#include "core/link/path.h"

namespace qmr {

// How long one STUN server's name may take, and the NAT64 look-up.
inline constexpr Duration kResolveLimit = std::chrono::milliseconds(2500);
inline constexpr Duration kNAT64Limit = std::chrono::seconds(5);

class Resolver {
 public:
  virtual ~Resolver() = default;
  // The A (`v6` false) or AAAA (`v6` true) addresses of `host`, in the answer's order; no
  // IPv4-mapped answers are asked for. Errors: "lookup <host>: <system text>" (NotFound) when
  // the name does not resolve, errDeadlineExceeded after `limit` (on stop's clock), stop's
  // own error when it is done first.
  virtual Result<std::vector<IP>> lookup(const std::string& host, bool v6, Duration limit,
                                         const std::shared_ptr<Context>& stop) = 0;
};

// getaddrinfo on an abandoned worker (see the top of this file).
std::unique_ptr<Resolver> systemResolver();

// The address of one STUN server, "host:port", in the family asked for (`v6`), or none:
// - a text that does not split into host and port gives none; a port that is not a number
//   (or above 65535) counts as 0;
// - a literal IP gives itself when its family matches (IPv4-mapped counts as IPv4), else none;
// - a name gives the first answer of resolver.lookup within kResolveLimit, none on any error
//   or an empty answer.
std::optional<SockAddr> resolveUDP(Resolver& resolver, const std::shared_ptr<Context>& stop,
                                   std::string_view hostPort, bool v6);

// An IP and port as a socket address (AF_INET for IPv4, AF_INET6 otherwise).
SockAddr sockAddrOf(const IP& ip, uint16_t port);

}  // namespace qmr
