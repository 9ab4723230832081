/*
 * Makes certificates and drives a GnuTLS session whose bytes travel through a Conn by way of two
 * callbacks. An OddCert supplies the key and certificate, possibly signed by another OddCert, and
 * their handles go to a RawTlsPeer as its chain. The peer is configured completely in its
 * constructor; handshake() comes next, then readRecord(), and lastAlert() once an alert has been
 * reported. Set-up steps checked with EXPECT record a test failure and carry on.
 */
#include "tests/support/raw_tls_peer.h"

#include <gnutls/abstract.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string_view>

namespace qmr {

std::vector<size_t> tlsRecordSizes(std::span<const uint8_t> wire) {
  std::vector<size_t> sizes;
  while (wire.size() >= 5) {
    // The last two of the five header bytes hold the payload length, high byte first: 0x01 0x02
    // gives 5 + 258 = 263.
    size_t n = 5 + (size_t(wire[3]) << 8 | wire[4]);
    if (wire.size() < n) break;
    sizes.push_back(n);
    wire = wire.subspan(n);
  }
  return sizes;
}

OddCert::OddCert(const char* name, gnutls_pk_algorithm_t alg, unsigned bits, OddCert* issuer)
    : name(name) {
  EXPECT_EQ(gnutls_x509_privkey_init(&key), 0);
  EXPECT_EQ(gnutls_x509_privkey_generate(key, alg, bits, 0), 0);
  EXPECT_EQ(gnutls_x509_crt_init(&crt), 0);
  gnutls_x509_crt_set_version(crt, 3);
  unsigned char serial = 1;
  gnutls_x509_crt_set_serial(crt, &serial, 1);
  gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, name, unsigned(strlen(name)));
  if (issuer != nullptr)
    gnutls_x509_crt_set_issuer_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, issuer->name,
                                         unsigned(strlen(issuer->name)));
  time_t now = time(nullptr);
  // Valid from a day ago until a day ahead, so small clock differences do not matter.
  gnutls_x509_crt_set_activation_time(crt, now - 86400);
  gnutls_x509_crt_set_expiration_time(crt, now + 86400);
  gnutls_x509_crt_set_key(crt, key);
  // The name alone does not make a leaf: a self-signed certificate called "leaf" still becomes a
  // CA.
  if (issuer == nullptr || std::string_view(name) != "leaf") {
    gnutls_x509_crt_set_basic_constraints(crt, 1, -1);
    gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE | GNUTLS_KEY_KEY_CERT_SIGN);
  } else {
    gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE);
  }
  // Signing comes last because the signature covers the fields set above. Without an issuer the
  // certificate is signed with its own key.
  EXPECT_EQ(gnutls_x509_crt_sign2(crt, issuer ? issuer->crt : crt, issuer ? issuer->key : key,
                                  GNUTLS_DIG_SHA512, 0),
            0);
}

OddCert::~OddCert() {
  gnutls_x509_crt_deinit(crt);
  gnutls_x509_privkey_deinit(key);
}

RawTlsPeer::RawTlsPeer(std::shared_ptr<Conn> c, bool server, const char* priority,
                       std::vector<gnutls_x509_crt_t> chain, gnutls_x509_privkey_t key)
    : conn(std::move(c)) {
  EXPECT_EQ(gnutls_certificate_allocate_credentials(&cred), 0);
  if (!chain.empty()) {
    // gnutls_certificate_set_x509_key would send only the first certificate of a chain it
    // cannot order; set_key sends the list as given. Both then belong to the credentials.
    std::vector<gnutls_pcert_st> pcerts(chain.size());
    for (size_t i = 0; i < chain.size(); i++)
      EXPECT_EQ(gnutls_pcert_import_x509(&pcerts[i], chain[i], 0), 0);
    gnutls_privkey_t pk = nullptr;
    EXPECT_EQ(gnutls_privkey_init(&pk), 0);
    // The copy keeps the caller's key independent of pk, which the credentials take over and free;
    // the OddCert still frees its own.
    EXPECT_EQ(gnutls_privkey_import_x509(pk, key, GNUTLS_PRIVKEY_IMPORT_COPY), 0);
    EXPECT_EQ(gnutls_certificate_set_key(cred, nullptr, 0, pcerts.data(), int(pcerts.size()), pk),
              0);
  }
  EXPECT_EQ(gnutls_init(&s, server ? GNUTLS_SERVER : GNUTLS_CLIENT), 0);
  EXPECT_EQ(gnutls_priority_set_direct(s, priority, nullptr), 0);
  gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred);
  // ALPN names go by length, without a terminator: "qmr/1" is 5 bytes.
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>("qmr/1")), 5};
  gnutls_alpn_set_protocols(s, &alpn, 1, 0);
  if (server) gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUEST);
  gnutls_transport_set_ptr(s, conn.get());
  // Maps a Conn read to what GnuTLS expects of recv: a byte count, 0 at the end of the stream, or
  // -1 with errno. EIO makes an error final, where EAGAIN would ask for a retry.
  gnutls_transport_set_pull_function(s, [](gnutls_transport_ptr_t p, void* b, size_t n) {
    auto r = static_cast<Conn*>(p)->read(std::span<uint8_t>(static_cast<uint8_t*>(b), n));
    if (r) return ssize_t(*r);
    if (r.error().is(errEOF)) return ssize_t(0);
    errno = EIO;
    return ssize_t(-1);
  });
  gnutls_transport_set_push_function(s, [](gnutls_transport_ptr_t p, const void* b, size_t n) {
    auto r =
        static_cast<Conn*>(p)->write(std::span<const uint8_t>(static_cast<const uint8_t*>(b), n));
    if (r) return ssize_t(n);
    errno = EIO;
    return ssize_t(-1);
  });
}

RawTlsPeer::~RawTlsPeer() {
  // The session goes first, as it refers to the credentials; conn, a member, outlives both.
  gnutls_deinit(s);
  gnutls_certificate_free_credentials(cred);
}

int RawTlsPeer::handshake() {
  int rc;
  // Non-fatal codes, such as a warning alert, just mean that the handshake must be called again.
  do {
    rc = gnutls_handshake(s);
  } while (rc < 0 && gnutls_error_is_fatal(rc) == 0);
  if (rc < 0) {
    // The alert has to leave before the close, or the other side would see only a lost connection.
    gnutls_alert_send_appropriate(s, rc);
    conn->close();
  }
  return rc;
}

// A record longer than 256 bytes comes back in parts over several calls.
long RawTlsPeer::readRecord() {
  char buf[256];
  ssize_t n;
  do {
    n = gnutls_record_recv(s, buf, sizeof buf);
  } while (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED);
  return long(n);
}

gnutls_alert_description_t RawTlsPeer::lastAlert() const { return gnutls_alert_get(s); }

}  // namespace qmr
