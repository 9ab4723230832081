/*
 * Turns Ed25519 seeds and DER bytes into GnuTLS objects, and GnuTLS return codes into Error
 * values. A parsed certificate can be handed on to the key extraction, which gives back its raw 32
 * bytes. New objects move into their owning handle right after init, so a later failure frees them
 * on return.
 */
#include "core/account/tls_handles.h"

#include <nettle/eddsa.h>

namespace qmr {

Error gnutlsError(Code code, const std::string& what, int rc) {
  return fail(code, what + ": " + gnutls_strerror(rc));
}

Result<X509PrivKey> ed25519PrivKey(std::span<const uint8_t, 32> seed) {
  std::array<uint8_t, 32> pub;
  nettle_ed25519_sha512_public_key(pub.data(), seed.data());
  gnutls_x509_privkey_t raw = nullptr;
  int rc = gnutls_x509_privkey_init(&raw);
  if (rc < 0) return gnutlsError(Code::Internal, "create private key", rc);
  X509PrivKey key(raw);
  gnutls_datum_t x{pub.data(), unsigned(pub.size())};
  gnutls_datum_t k{const_cast<uint8_t*>(seed.data()), unsigned(seed.size())};
  // x carries the public half and k the seed; y stays null because an Ed25519 public key is a
  // single string.
  rc = gnutls_x509_privkey_import_ecc_raw(key.get(), GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k);
  if (rc < 0) return gnutlsError(Code::Internal, "import private key", rc);
  return key;
}

Result<X509Crt> parseCertDer(std::span<const uint8_t> der) {
  gnutls_x509_crt_t raw = nullptr;
  int rc = gnutls_x509_crt_init(&raw);
  if (rc < 0) return gnutlsError(Code::Internal, "create certificate", rc);
  X509Crt crt(raw);
  gnutls_datum_t d{const_cast<uint8_t*>(der.data()), unsigned(der.size())};
  rc = gnutls_x509_crt_import(crt.get(), &d, GNUTLS_X509_FMT_DER);
  if (rc < 0) return fail(Code::Protocol, gnutls_strerror(rc));
  return crt;
}

Result<std::array<uint8_t, 32>> ed25519KeyOf(gnutls_x509_crt_t crt) {
  Error notEd25519 = fail(Code::Protocol, "not an Ed25519 key");
  if (gnutls_x509_crt_get_pk_algorithm(crt, nullptr) != GNUTLS_PK_EDDSA_ED25519) {
    return notEd25519;
  }
  gnutls_ecc_curve_t curve = GNUTLS_ECC_CURVE_INVALID;
  gnutls_datum_t x{nullptr, 0};
  gnutls_datum_t y{nullptr, 0};
  int rc = gnutls_x509_crt_get_pk_ecc_raw(crt, &curve, &x, &y);
  if (rc < 0) return notEd25519;
  std::array<uint8_t, 32> out{};
  // Curve and length must both match before the copy fills out. The verdict waits in ok so that x
  // and y, which GnuTLS allocated, are freed on the failing path too.
  bool ok = curve == GNUTLS_ECC_CURVE_ED25519 && x.size == out.size();
  if (ok) std::copy(x.data, x.data + x.size, out.begin());
  gnutls_free(x.data);
  gnutls_free(y.data);
  if (!ok) return notEd25519;
  return out;
}

}  // namespace qmr
