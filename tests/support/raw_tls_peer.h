// raw_tls_peer.h: hand-built GnuTLS peers for tests, for what our own TLS settings never
// produce: an old protocol version, no certificate, a foreign key type, a certificate chain.
// A RawTlsPeer runs over any Conn without deadlines and without a peer check. One test thread
// uses each object.
#pragma once

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <memory>
#include <span>
#include <vector>

#include "core/base/conn.h"

namespace qmr {

inline constexpr const char* kRawTls13 = "NORMAL:-VERS-ALL:+VERS-TLS1.3";
inline constexpr const char* kRawTls12 = "NORMAL:-VERS-ALL:+VERS-TLS1.2";

// A fresh key and a certificate for it named `name`: self-signed, or signed by `issuer`.
// Issuers and self-signed ones are CA certificates; a "leaf" under an issuer is not.
struct OddCert {
  const char* name;
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crt_t crt = nullptr;

  OddCert(const char* name, gnutls_pk_algorithm_t alg, unsigned bits = 0,
          OddCert* issuer = nullptr);
  ~OddCert();
  OddCert(const OddCert&) = delete;
  OddCert& operator=(const OddCert&) = delete;
};

// The length of each whole TLS record in `wire` (the bytes one side sent), header included;
// a trailing partial record is left out.
std::vector<size_t> tlsRecordSizes(std::span<const uint8_t> wire);

class RawTlsPeer {
 public:
  // A TLS client (or server) with `priority`, ALPN "qmr/1", presenting `chain` (none when empty)
  // with `key`; a server requests, but does not require, a client certificate.
  RawTlsPeer(std::shared_ptr<Conn> conn, bool server, const char* priority,
             std::vector<gnutls_x509_crt_t> chain = {}, gnutls_x509_privkey_t key = nullptr);
  ~RawTlsPeer();
  RawTlsPeer(const RawTlsPeer&) = delete;
  RawTlsPeer& operator=(const RawTlsPeer&) = delete;

  // Runs the handshake; on failure sends the fitting alert and closes the Conn. GnuTLS's code.
  int handshake();
  // One gnutls_record_recv into a small buffer: bytes read, or GnuTLS's error code
  // (GNUTLS_E_FATAL_ALERT_RECEIVED after the peer's alert).
  long readRecord();
  // The last alert received, after GNUTLS_E_FATAL_ALERT_RECEIVED.
  gnutls_alert_description_t lastAlert() const;

 private:
  std::shared_ptr<Conn> conn;
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_session_t s = nullptr;
};

}  // namespace qmr
