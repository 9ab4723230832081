#include "core/net/quic_route.h"

#include <ngtcp2/ngtcp2.h>

#include "core/net/quic_adapter.h"

namespace qmr {

Route classify(std::span<const uint8_t> d, const KnownCid& known) {
  if (d.empty()) return Route::Drop;
  ngtcp2_version_cid vc{};
  int rv = ngtcp2_pkt_decode_version_cid(&vc, d.data(), d.size(), kQuicCidLen);
  if ((rv == 0 || rv == NGTCP2_ERR_VERSION_NEGOTIATION) && vc.dcid &&
      known(std::span<const uint8_t>(vc.dcid, vc.dcidlen))) {
    return Route::Conn;
  }
  if (rv == 0 && (d[0] & 0x80)) {
    // A long header of our version that is not an Initial the library accepts (cut, 0-RTT
    // before its Initial, a handshake packet of a connection we do not know) starts nothing.
    ngtcp2_pkt_hd hd{};
    if (ngtcp2_accept(&hd, d.data(), d.size()) != 0 || hd.type != NGTCP2_PKT_INITIAL) {
      return Route::Drop;
    }
    return Route::Initial;
  }
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    return d.size() >= NGTCP2_MAX_UDP_PAYLOAD_SIZE ? Route::Version : Route::Drop;
  }
  if ((d[0] & 0xc0) == 0) return Route::Raw;
  return Route::Drop;
}

}  // namespace qmr
