/*
 * Builds a link in stages: TLS handshake, peer identity, multiplexer session and, for the dialler,
 * a confirming ping. A stage that fails returns its error with the stream closed, so the caller
 * has nothing to clean up. One absolute time limit covers both the handshake and the ping.
 */
#include "core/link/secure_mux.h"

#include "core/account/tls_config.h"
#include "core/link/mux_error.h"

namespace qmr {

Result<std::shared_ptr<muxLink>> secureMux(std::shared_ptr<const Identity> identity,
                                           TrustFunc trust, std::shared_ptr<Conn> conn,
                                           bool initiator, std::string expectedPeer, Path path,
                                           const MuxSettings& settings) {
  if (!identity) {
    conn->close();
    return fail(Code::Invalid, "secure link: no identity");
  }
  const Time limit = conn->clock().now() + kSecureHandshakeLimit;
  conn->setDeadline(limit);
  // Copied now because identity is moved into the TLS settings below.
  const std::string ownID = identity->id;
  auto tls =
      TlsSession::create(TLSConfig{std::move(identity), std::move(expectedPeer), std::move(trust)},
                         initiator ? TlsRole::Dialler : TlsRole::Acceptor);
  if (!tls) {
    conn->close();
    return tls.error();
  }
  auto tc = TlsConn::handshake(conn, std::move(*tls));
  if (!tc) return tc.error();  // the byte stream is closed
  // The link outlives the handshake, so the stream must not keep its deadline; the ping is given
  // the limit directly.
  conn->setDeadline(kNoDeadline);

  auto peer = peerFromState((*tc)->native());
  if (!peer) {
    (*tc)->close();
    return peer.error();
  }
  auto sess = initiator ? MuxSession::client(*tc, settings) : MuxSession::server(*tc, settings);
  if (!sess) {
    (*tc)->close();
    return sess.error();
  }
  if (initiator) {
    // The acceptor answers only once it has accepted our certificate; a refusal arrives as its
    // alert, which ends the session.
    auto rtt = (*sess)->ping(limit);
    if (!rtt) {
      Error err = rtt.error();
      if (err.is(errMuxSessionShutdown) && err.cause) {
        err = *err.cause;  // the reason, such as the peer's alert
      } else if (err.is(errTimeout)) {
        err = wrap("tls handshake", err);
      }
      (*sess)->close();
      return err;
    }
  }
  // Both strings are taken before peer and tc are moved into the link.
  std::string initiatorID = initiator ? ownID : *peer;
  std::string id = (*tc)->id();
  return std::make_shared<muxLink>(std::move(id), std::move(*sess), std::move(*tc),
                                   std::move(*peer), std::move(path), std::move(initiatorID));
}

}  // namespace qmr
