// tls_config.h: the TLS 1.3 settings of one handshake between two devices, and the peer check
// that stands in for certificate-chain validation.
//
// Both sides present this device's self-signed certificate; the application protocol is
// exactly "qmr/1" (a peer offering only others is refused), the server name always "qmr"
// (device names never appear in TLS), and no session tickets are issued or used. The
// library's own chain and host-name checks are off: on both sides the peer check below is the
// only verification, run during the handshake as the session's verify function. The accepting
// side only requests a client certificate (GnuTLS would otherwise refuse a missing one with its
// own words) so that the peer check refuses it with "expected exactly one certificate".
//
// GnuTLS reports a refused peer as "Error in the certificate."; the peer check's own Error is
// kept in the TlsSession, and handshake()/error() return that one, so errUntrusted stays
// matchable. In TLS 1.3 the dialler finishes its handshake before the acceptor has checked its
// certificate: a dialler the acceptor refuses learns it at its first read ("remote error: …").
//
// Threads: a TlsSession belongs to the task running its handshake; afterwards GnuTLS allows one
// reader and one writer at a time (the link serialises sends). The peer check reads only the
// config captured at create() and calls its TrustFunc, which takes Engine.mu itself: no caller
// of handshake() may hold Engine.mu.
#pragma once

#include <gnutls/gnutls.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/account/identity.h"
#include "core/account/tls_handles.h"
#include "core/base/error.h"

namespace qmr {

inline constexpr std::string_view kAlpnProtocol = "qmr/1";
inline constexpr std::string_view kTlsServerName = "qmr";

enum class TlsRole {
  Dialler,   // TLS client: the side that started the connection
  Acceptor,  // TLS server
};

// What one handshake needs: this device, the device the caller means to reach ("" on an
// accepting side: any device of the account) and the engine's trust rule (null: nobody is
// trusted).
struct TLSConfig {
  std::shared_ptr<const Identity> identity;
  std::string expectedID;
  TrustFunc trust;
};

// The peer check on the raw DER certificates the peer sent; the first failing rule decides:
// "expected exactly one certificate"; the X.509 parser's error; "not an Ed25519 key";
// "connected to itself"; "expected device <expected>, got <peer>"; errUntrusted (also when
// config.trust is null). Validity dates and the certificate's subject are not looked at.
// All failures are Code::Protocol. Returns the peer's device ID. Calls config.trust.
Result<std::string> checkPeer(const TLSConfig& config,
                              const std::vector<std::span<const uint8_t>>& certs);

// A GnuTLS session set up for one handshake, with the peer check attached. Not movable: GnuTLS
// holds its address (in the session's db pointer, gnutls_db_get_ptr, which callers must not set;
// the user pointer is free for the transport, e.g. QUIC's connection reference). The caller sets
// the transport (push/pull functions or an fd) and then calls handshake(). The session has no
// handshake time limit of its own: the transport's deadline bounds it. A transport should report a
// passed deadline as a hard failure (errno ETIMEDOUT from pull/push); GNUTLS_E_AGAIN also ends
// handshake(), it is never retried.
class TlsSession {
 public:
  // Invalid when config has no identity; Internal when GnuTLS refuses the settings.
  // `extraInitFlags` are added to gnutls_init's (GNUTLS_NO_TICKETS | GNUTLS_NO_SIGNAL and the
  // role), e.g. for a QUIC session.
  static Result<std::unique_ptr<TlsSession>> create(const TLSConfig& config, TlsRole role,
                                                    unsigned extraInitFlags = 0);
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  gnutls_session_t get() const { return session.get(); }
  TlsRole role() const { return myRole; }

  // Runs the handshake to its end (blocks on the transport). On failure it sends the peer the
  // alert that fits (so a refused peer learns why) and returns error("tls handshake", rc).
  Result<> handshake();

  // For a handshake driven by someone else (QUIC): once it has completed, runs the peer check if
  // GnuTLS skipped it (a peer that sent no certificate) and returns the check's refusal, if any.
  // handshake() does this itself.
  Result<> finishCheck();

  // The peer check's refusal on this session, if it refused.
  const std::optional<Error>& refusal() const { return refused; }

  // An Error for a failed GnuTLS call on this session: the peer check's refusal when there is
  // one; "remote error: <alert>" (Protocol) when the peer sent a fatal alert; else
  // "<what>: <GnuTLS's text>" (Io for transport failures, Protocol otherwise). Callers whose
  // transport failed (a deadline, a closed stream) should prefer their own transport error.
  Error error(std::string_view what, int rc) const;

 private:
  TlsSession(const TLSConfig& config, TlsRole role);
  static int verifyPeer(gnutls_session_t s);  // the GnuTLS verify function
  Result<std::string> runCheck();             // checkPeer on this session's peers; records

  TLSConfig config;
  TlsRole myRole;
  bool checked = false;          // the peer check ran on this session
  std::optional<Error> refused;  // the peer check's refusal
  TlsCredentials credentials;    // used by `session`: declared before it, so it outlives it
  TlsSessionHandle session;
};

// After a completed handshake: the peer's device ID from its one certificate's Ed25519 key.
// "no peer certificate" unless exactly one; "not an Ed25519 key"; the parser's error (all
// Protocol).
Result<std::string> peerFromState(gnutls_session_t session);

}  // namespace qmr
