// quic_retry.h: address validation for the QUIC adapter's incoming handshakes, part of the
// adapter (its loop, quic_loop.h, alone includes it). While few handshakes run, an Initial
// starts a connection at once; past a threshold the adapter answers an Initial without a token
// with a Retry packet carrying a token sealed with a secret of this adapter, bound to the
// sender's address and a connection ID of ours, and only an Initial that brings such a token
// back from the same address starts a connection. A spoofed sender never sees the token, so a
// flood of Initials from addresses that never answer costs one small packet each and holds
// nothing.
//
// Owned by the adapter's loop; used on the loop thread only. No lock.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <vector>

#include "core/base/clock.h"
#include "core/base/sock_addr.h"

namespace qmr {

// A Retry token is good for this long after it was made: enough for a client on the far side
// of the world to answer, short enough that a captured token is soon worthless.
inline constexpr auto kRetryTokenLife = std::chrono::seconds(10);

class QuicRetry {
 public:
  QuicRetry();  // draws the secret

  // The Retry packet answering the client Initial `hd` from `from`, with a token good until
  // `now` + kRetryTokenLife; `scid` receives the connection ID the client must use next (it
  // has `cidLen` bytes, like every ID of ours). Empty when it cannot be made.
  std::vector<uint8_t> packet(const ngtcp2_pkt_hd& hd, const SockAddr& from, size_t cidLen,
                              Time now);

  enum class Token {
    None,   // no token, or not one of our Retry tokens (treated as none)
    Valid,  // ours, for this sender, in time: `odcid` is the ID of the Initial it answered
    Bad,    // looks like ours but fails: forged, stale, or from another address
  };
  Token check(const ngtcp2_pkt_hd& hd, const SockAddr& from, Time now, ngtcp2_cid& odcid) const;

 private:
  std::array<uint8_t, 32> secret{};
};

}  // namespace qmr
