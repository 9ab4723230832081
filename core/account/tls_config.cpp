/*
 * Sets up a GnuTLS session for one connection and decides whether the device at the other end is
 * acceptable. create() stores the TlsSession's own address in the session; during the handshake
 * GnuTLS calls verifyPeer, which goes through runCheck to checkPeer, and the verdict lands in
 * checked and refused. handshake() and finishCheck() consult those two fields afterwards, and
 * error() puts a stored refusal ahead of GnuTLS's own code. The order of use is create, attach a
 * transport, handshake, then peerFromState for the peer's ID.
 */
#include "core/account/tls_config.h"

#include <fmt/format.h>

#include <algorithm>

namespace qmr {
namespace {

// TLS 1.3 only: the peer check and the link ID rely on its handshake and exporter.
constexpr const char* kPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3";

// The raw pointer goes into creds straight after allocation, so the later error returns release
// it. key and crt may be freed on return because GnuTLS keeps its own copies of both.
Result<TlsCredentials> makeCredentials(const Identity& identity) {
  gnutls_certificate_credentials_t raw = nullptr;
  int rc = gnutls_certificate_allocate_credentials(&raw);
  if (rc < 0) return gnutlsError(Code::Internal, "tls credentials", rc);
  TlsCredentials creds(raw);
  auto key = ed25519PrivKey(std::span<const uint8_t, 32>(identity.priv.data(), 32));
  if (!key) return key.error();
  auto crt = parseCertDer(identity.certDer);
  if (!crt) return wrap(Code::Internal, "device certificate", crt.error());
  gnutls_x509_crt_t chain[1] = {crt->get()};
  rc = gnutls_certificate_set_x509_key(creds.get(), chain, 1, key->get());
  if (rc < 0) return gnutlsError(Code::Internal, "tls credentials", rc);
  return creds;
}

Error refusedError(std::string message) { return fail(Code::Protocol, std::move(message)); }

}  // namespace

Result<std::string> checkPeer(const TLSConfig& config,
                              const std::vector<std::span<const uint8_t>>& certs) {
  if (certs.size() != 1) return refusedError("expected exactly one certificate");
  auto crt = parseCertDer(certs[0]);
  if (!crt) return crt.error();
  auto key = ed25519KeyOf(crt->get());
  if (!key) return key.error();
  PubKey pub = *key;
  std::string id = DeviceIDFromPub(pub);
  // This comes before the expected ID, so reaching oneself is reported as such even when that ID
  // was the expected one. The trust function comes last and is asked about a peer that has passed
  // the other rules.
  if (config.identity && id == config.identity->id) return refusedError("connected to itself");
  if (!config.expectedID.empty() && id != config.expectedID) {
    return refusedError(fmt::format("expected device {}, got {}", config.expectedID, id));
  }
  if (!config.trust || !config.trust(id, pub)) return errUntrusted;
  return id;
}

TlsSession::TlsSession(const TLSConfig& config, TlsRole role) : config(config), myRole(role) {}

TlsSession::~TlsSession() = default;

Result<std::unique_ptr<TlsSession>> TlsSession::create(const TLSConfig& config, TlsRole role,
                                                       unsigned extraInitFlags) {
  if (!config.identity) return fail(Code::Invalid, "tls: no identity");
  std::unique_ptr<TlsSession> t(new TlsSession(config, role));
  auto creds = makeCredentials(*config.identity);
  if (!creds) return creds.error();
  t->credentials = std::move(*creds);

  // GNUTLS_NO_SIGNAL makes a write to a closed connection return an error code instead of raising
  // SIGPIPE.
  unsigned flags = GNUTLS_NO_TICKETS | GNUTLS_NO_SIGNAL | extraInitFlags;
  flags |= role == TlsRole::Dialler ? GNUTLS_CLIENT : GNUTLS_SERVER;
  gnutls_session_t raw = nullptr;
  int rc = gnutls_init(&raw, flags);
  if (rc < 0) return gnutlsError(Code::Internal, "tls session", rc);
  t->session.reset(raw);
  gnutls_session_t s = t->get();

  rc = gnutls_priority_set_direct(s, kPriority, nullptr);
  if (rc < 0) return gnutlsError(Code::Internal, "tls priority", rc);
  rc = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, t->credentials.get());
  if (rc < 0) return gnutlsError(Code::Internal, "tls credentials", rc);
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpnProtocol.data())),
                      unsigned(kAlpnProtocol.size())};
  rc = gnutls_alpn_set_protocols(s, &alpn, 1, GNUTLS_ALPN_MANDATORY);
  if (rc < 0) return gnutlsError(Code::Internal, "tls application protocol", rc);
  if (role == TlsRole::Dialler) {
    rc = gnutls_server_name_set(s, GNUTLS_NAME_DNS, kTlsServerName.data(), kTlsServerName.size());
    if (rc < 0) return gnutlsError(Code::Internal, "tls server name", rc);
  } else {
    gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUEST);
  }
  // The db pointer, not the user pointer: QUIC's crypto glue owns the user pointer (its
  // connection reference), and this session stores no resumption data.
  gnutls_db_set_ptr(s, t.get());
  gnutls_session_set_verify_function(s, &TlsSession::verifyPeer);
  gnutls_handshake_set_timeout(s, 0);
  return t;
}

Result<std::string> TlsSession::runCheck() {
  // Set before the verdict is known, so a refusal also counts as a finished check and the trust
  // function is not asked again.
  checked = true;
  unsigned n = 0;
  const gnutls_datum_t* list = gnutls_certificate_get_peers(session.get(), &n);
  std::vector<std::span<const uint8_t>> certs;
  // The spans borrow GnuTLS's memory for the length of this call. A null list leaves certs empty,
  // which checkPeer refuses on the count.
  for (unsigned i = 0; list != nullptr && i < n; i++)
    certs.emplace_back(list[i].data, list[i].size);
  auto peer = checkPeer(config, certs);
  if (!peer) refused = peer.error();
  return peer;
}

int TlsSession::verifyPeer(gnutls_session_t s) {
  auto* self = static_cast<TlsSession*>(gnutls_db_get_ptr(s));
  // Any non-zero answer makes GnuTLS fail the handshake with "Error in the certificate.".
  return self->runCheck() ? 0 : -1;
}

Result<> TlsSession::handshake() {
  int rc;
  // A non-fatal code such as GNUTLS_E_INTERRUPTED goes round again.
  do {
    rc = gnutls_handshake(session.get());
  } while (rc < 0 && rc != GNUTLS_E_AGAIN && gnutls_error_is_fatal(rc) == 0);
  if (rc < 0) {
    // After a refusal by verifyPeer, rc is just GnuTLS's general certificate error; error()
    // replaces it with the one runCheck stored.
    gnutls_alert_send_appropriate(session.get(), rc);
    return error("tls handshake", rc);
  }
  // GnuTLS runs the verify function on both sides of every handshake with certificates; should
  // it ever skip it, the check still decides before the caller sees a connection.
  if (!checked && !runCheck()) {
    // runCheck fills refused before it returns a failure, so the dereference below has a value.
    gnutls_alert_send(session.get(), GNUTLS_AL_FATAL, GNUTLS_A_BAD_CERTIFICATE);
    return *refused;
  }
  return {};
}

// A repeated call answers from the stored verdict without consulting the trust function again.
Result<> TlsSession::finishCheck() {
  if (checked) {
    if (refused) return *refused;
    return {};
  }
  if (!runCheck()) return *refused;
  return {};
}

Error TlsSession::error(std::string_view what, int rc) const {
  if (refused) return *refused;
  if (rc == GNUTLS_E_FATAL_ALERT_RECEIVED) {
    const char* name = gnutls_alert_get_name(gnutls_alert_get(session.get()));
    return fail(Code::Protocol, std::string("remote error: ") + (name ? name : "unknown alert"));
  }
  bool transport = rc == GNUTLS_E_PUSH_ERROR || rc == GNUTLS_E_PULL_ERROR || rc == GNUTLS_E_AGAIN ||
                   rc == GNUTLS_E_PREMATURE_TERMINATION;
  return gnutlsError(transport ? Code::Io : Code::Protocol, std::string(what), rc);
}

// Trust, the expected device and the self check play no part here, so this also answers for a
// session that has no TlsSession around it.
Result<std::string> peerFromState(gnutls_session_t session) {
  unsigned n = 0;
  const gnutls_datum_t* list = gnutls_certificate_get_peers(session, &n);
  if (list == nullptr || n != 1) return fail(Code::Protocol, "no peer certificate");
  auto crt = parseCertDer(std::span<const uint8_t>(list[0].data, list[0].size));
  if (!crt) return crt.error();
  auto key = ed25519KeyOf(crt->get());
  if (!key) return key.error();
  return DeviceIDFromPub(*key);
}

}  // namespace qmr
