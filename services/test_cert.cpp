/*
 * Creates two P-256 keys, a self-signed authority certificate and a server certificate signed by
 * that authority, then writes the two certificates and the server's key as PEM files. Both
 * certificates come from makeCert, and the authority has to be made first because the server
 * certificate takes its issuer name and signature from it. Keys, certificates and files sit in
 * owning pointers, so an early return releases them. The authority's key is never written, so
 * nothing more can be signed with it later.
 */
#include "services/test_cert.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

namespace qmr::svc {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct FileClose {
  void operator()(FILE* f) const { std::fclose(f); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;
using File = std::unique_ptr<FILE, FileClose>;

// Reports the oldest entry of OpenSSL's per-thread error queue and empties the rest, so a later
// failure does not show a stale reason.
Error sslError(const std::string& what) {
  unsigned long e = ERR_get_error();
  char buf[256] = "unknown error";
  if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return fail(Code::Internal, fmt::format("{}: {}", what, buf));
}

bool isIp(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

Result<> addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The "hash" value of the subject key identifier is computed from the subject certificate in
  // this context, so the certificate's public key must be set before its extensions are added.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return sslError("certificate extension " + value);
  int ok = X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so the extension is freed here whether or not adding it worked.
  X509_EXTENSION_free(ext);
  if (!ok) return sslError("add certificate extension");
  return {};
}

// A certificate for `key` named `cn`, signed by `signKey` (itself when issuer is null).
Result<Cert> makeCert(EVP_PKEY* key, const std::string& cn, long serial, X509* issuer,
                      EVP_PKEY* signKey, const std::vector<std::pair<int, std::string>>& exts) {
  Cert cert(X509_new());
  if (!cert) return sslError("new certificate");
  X509* c = cert.get();
  // The field counts from zero: 2 means X.509 version 3, the one that allows extensions.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 24 * 3600);
  if (!X509_set_pubkey(c, key)) return sslError("certificate key");
  // This points into the certificate, so the entry added next changes the subject in place.
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Must follow the common name entry: without an issuer the finished subject is copied as the
  // issuer name.
  X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
  for (const auto& [nid, value] : exts) {
    if (auto r = addExt(c, issuer ? issuer : c, nid, value); !r) return r.error();
  }
  // Comes last because the signature covers all the fields set above.
  if (X509_sign(c, signKey, EVP_sha256()) == 0) return sslError("sign certificate");
  return cert;
}

Result<> writePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  File f(std::fopen(path.c_str(), "w"));
  if (!f) return sysError("open " + path);
  bool ok = cert ? PEM_write_X509(f.get(), cert)
                 : PEM_write_PrivateKey(f.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  if (!ok) return sslError("write " + path);
  // Brings out errors of buffered writes, such as a full disk, which FileClose would drop.
  if (std::fflush(f.get()) != 0) return sysError("write " + path);
  return {};
}

}  // namespace

Result<TestPki> makeTestPki(const std::string& dir, const std::vector<std::string>& hosts) {
  if (hosts.empty()) return fail(Code::Invalid, "no host name for the certificate");
  Pkey caKey(EVP_EC_gen("P-256"));
  Pkey serverKey(EVP_EC_gen("P-256"));
  if (!caKey || !serverKey) return sslError("make key");
  auto ca = makeCert(caKey.get(), "qmr test CA", 1, nullptr, caKey.get(),
                     {{NID_basic_constraints, "critical,CA:TRUE"},
                      {NID_key_usage, "critical,keyCertSign,cRLSign"},
                      {NID_subject_key_identifier, "hash"}});
  if (!ca) return ca.error();
  std::string san;
  for (const auto& h : hosts) {
    if (!san.empty()) san += ",";
    san += (isIp(h) ? "IP:" : "DNS:") + h;
  }
  auto server = makeCert(serverKey.get(), hosts.front(), 2, ca->get(), caKey.get(),
                         {{NID_basic_constraints, "critical,CA:FALSE"},
                          {NID_key_usage, "critical,digitalSignature"},
                          {NID_ext_key_usage, "serverAuth"},
                          {NID_subject_alt_name, san}});
  if (!server) return server.error();
  TestPki pki{dir + "/test-ca.pem", dir + "/server.pem", dir + "/server.key"};
  if (auto r = writePem(pki.caFile, ca->get(), nullptr); !r) return r.error();
  if (auto r = writePem(pki.certFile, server->get(), nullptr); !r) return r.error();
  if (auto r = writePem(pki.keyFile, nullptr, serverKey.get()); !r) return r.error();
  return pki;
}

}  // namespace qmr::svc
