// secure_mux.h: turns a byte stream into a link: a TLS 1.3 handshake in which both devices
// present their certificates and the peer check decides, then the stream multiplexer over the
// TLS session. Used by the LAN dialler and acceptor and by the relayed dialler and acceptor.
// Runs on the caller's task and takes no lock; the peer check calls `trust`, so the caller must
// not hold Engine.mu. Nothing is logged here.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/account/identity.h"
#include "core/base/conn.h"
#include "core/base/error.h"
#include "core/link/mux_link.h"
#include "core/link/mux_settings.h"
#include "core/link/path.h"

namespace qmr {

// Bounds the whole handshake, the dialler's confirmation ping included.
inline constexpr auto kSecureHandshakeLimit = std::chrono::seconds(15);

// Runs the handshake over `conn` (which must be at the start of the stream, with no deadlines
// of its own; its clock times everything) as the TLS client and multiplexer client when
// `initiator` (we dialled), else as the server. `expectedPeer`: the device we mean to reach, ""
// for any device of the account. `path` is the route as the caller knows it.
//
// In TLS 1.3 the dialler's handshake ends before the acceptor has checked the dialler's
// certificate, so an initiator then sends one multiplexer ping and waits for its answer: a
// refused dialler learns of the refusal here instead of holding a link that dies at once.
//
// Blocks for at most kSecureHandshakeLimit. On failure `conn` is closed and the error is:
// - the peer check's refusal when we refused the peer ("connected to itself", errUntrusted…);
// - "remote error: <alert>" (Code::Protocol) when the peer refused us, whichever side we are;
// - "tls handshake: i/o timeout" (errTimeout) when the peer stalled past the limit;
// - "tls handshake" wrapping the byte stream's error (errEOF, errClosed, an Io error);
// - "tls handshake: <GnuTLS text>" (Code::Protocol) for a peer that does not speak TLS 1.3,
//   at once;
// - "no peer certificate" / "not an Ed25519 key" (Protocol) from the finished session;
// - the multiplexer's end reason when the session ended before the ping came back.
Result<std::shared_ptr<muxLink>> secureMux(std::shared_ptr<const Identity> identity,
                                           TrustFunc trust, std::shared_ptr<Conn> conn,
                                           bool initiator, std::string expectedPeer, Path path,
                                           const MuxSettings& settings = {});

}  // namespace qmr
