// tls_handles.h: owned GnuTLS handles (each freed by its own deinit function) and the one
// place an Ed25519 seed becomes a GnuTLS private key. Shared by the certificate builder and the
// TLS settings; nothing here keeps state. Any thread.
#pragma once

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/base/error.h"

namespace qmr {

struct GnutlsDeinit {
  void operator()(gnutls_session_int* s) const noexcept { gnutls_deinit(s); }
};
struct GnutlsCredentialsFree {
  void operator()(gnutls_certificate_credentials_st* c) const noexcept {
    gnutls_certificate_free_credentials(c);
  }
};
struct GnutlsCrtDeinit {
  void operator()(gnutls_x509_crt_int* c) const noexcept { gnutls_x509_crt_deinit(c); }
};
struct GnutlsX509KeyDeinit {
  void operator()(gnutls_x509_privkey_int* k) const noexcept { gnutls_x509_privkey_deinit(k); }
};

using TlsSessionHandle = std::unique_ptr<gnutls_session_int, GnutlsDeinit>;
using TlsCredentials = std::unique_ptr<gnutls_certificate_credentials_st, GnutlsCredentialsFree>;
using X509Crt = std::unique_ptr<gnutls_x509_crt_int, GnutlsCrtDeinit>;
using X509PrivKey = std::unique_ptr<gnutls_x509_privkey_int, GnutlsX509KeyDeinit>;

// "<what>: <GnuTLS's text for rc>" with the given code.
Error gnutlsError(Code code, const std::string& what, int rc);

// A private key from a 32-byte Ed25519 seed, its public half derived here: GnuTLS takes a
// public key alongside the seed and never checks that the two belong together.
Result<X509PrivKey> ed25519PrivKey(std::span<const uint8_t, 32> seed);

// Parses one DER certificate; a failure is the parser's error.
Result<X509Crt> parseCertDer(std::span<const uint8_t> der);

// The raw 32-byte Ed25519 key of a certificate, or "not an Ed25519 key".
Result<std::array<uint8_t, 32>> ed25519KeyOf(gnutls_x509_crt_t crt);

}  // namespace qmr
