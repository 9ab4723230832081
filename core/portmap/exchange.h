// exchange.h: one request and its reply with the gateway's PCP/NAT-PMP port.
// Any thread; no lock. The socket is connected, so only the gateway's datagrams arrive, and an
// ICMP port-unreachable (no PCP/NAT-PMP service) ends the exchange at once. The waits are
// socket waits in real time: they bound network silence, not logic a test would drive.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/sock_addr.h"

namespace qmr {

inline constexpr size_t kMaxGatewayReply = 1100;  // bytes; a longer datagram is cut

// Sends `request` to `gateway` and waits 250 ms for a reply, then resends and waits 500 ms, then
// 1 s. Returns the first datagram. Blocks up to 1.75 s or until `ctx` (may be null) is done.
// Errors: Io for a socket that cannot be made or connected ("dial udp <gw>: <reason>") or for
// a failed read ("read udp <gw>: Connection refused"); the context's error; Unavailable
// "no reply" after three silent waits.
Result<std::vector<uint8_t>> exchange(const std::shared_ptr<Context>& ctx, const SockAddr& gateway,
                                      std::span<const uint8_t> request);

}  // namespace qmr
