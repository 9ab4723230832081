/*
 * Loads the device's Ed25519 key from the data directory, or draws and stores one when there is
 * none, and builds an Identity from it: key pair, device ID and self-signed certificate.
 * LoadIdentity obtains the 32-byte seed, IdentityFromSeed extends it with the public key to 64
 * bytes, and NewIdentity checks that form and fills the object. ID and nonce are both taken from
 * the SHA-256 of the public key, so they stay the same as long as the key does; the certificate is
 * not stored but made anew on each load.
 */
#include "core/account/identity.h"

#include <fmt/format.h>
#include <nettle/eddsa.h>
#include <nettle/sha2.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "core/account/encoding.h"
#include "core/account/key_store.h"
#include "core/account/secure_random.h"
#include "core/account/tls_handles.h"
#include "core/base/state_file.h"

namespace qmr {

const Error errUntrusted = sentinel(Code::Protocol, "device is not on this account");

namespace {

// A peer whose clock runs up to a day behind still finds the certificate valid.
constexpr time_t kBackdate = 24 * 3600;           // s: valid from a day before it is made
constexpr time_t kValidFor = 7300LL * 24 * 3600;  // s: about twenty years
constexpr size_t kMaxKeyFile = 64 * 1024;         // bytes: any valid content is far shorter

std::array<uint8_t, 32> sha256(std::span<const uint8_t> data) {
  sha256_ctx ctx;
  nettle_sha256_init(&ctx);
  nettle_sha256_update(&ctx, data.size(), data.data());
  std::array<uint8_t, 32> out;
  nettle_sha256_digest(&ctx, out.size(), out.data());
  return out;
}

// Builds a certificate signed by its own key, with `id` as the subject. Signing comes after all
// the fields because the signature covers them; a field set later would not match it. A negative
// GnuTLS result ends the work with an Internal error naming the step.
Result<std::vector<uint8_t>> makeCertificate(std::span<const uint8_t, 32> seed,
                                             const std::string& id) {
  auto key = ed25519PrivKey(seed);
  if (!key) return key.error();
  gnutls_x509_crt_t raw = nullptr;
  int rc = gnutls_x509_crt_init(&raw);
  if (rc < 0) return gnutlsError(Code::Internal, "create certificate", rc);
  X509Crt crt(raw);

  auto failed = [](const char* what, int r) {
    return gnutlsError(Code::Internal, std::string("certificate ") + what, r);
  };
  gnutls_x509_crt_t c = crt.get();
  const uint8_t serial = 1;
  time_t now = std::time(nullptr);
  // Version 3 is the one that has extensions, which key usage and key purpose below need.
  if ((rc = gnutls_x509_crt_set_version(c, 3)) < 0) return failed("version", rc);
  if ((rc = gnutls_x509_crt_set_serial(c, &serial, 1)) < 0) return failed("serial", rc);
  rc = gnutls_x509_crt_set_dn_by_oid(c, GNUTLS_OID_X520_COMMON_NAME, 0, id.data(),
                                     unsigned(id.size()));
  if (rc < 0) return failed("subject", rc);
  if ((rc = gnutls_x509_crt_set_activation_time(c, now - kBackdate)) < 0) {
    return failed("validity", rc);
  }
  if ((rc = gnutls_x509_crt_set_expiration_time(c, now + kValidFor)) < 0) {
    return failed("validity", rc);
  }
  if ((rc = gnutls_x509_crt_set_key(c, key->get())) < 0) return failed("key", rc);
  if ((rc = gnutls_x509_crt_set_key_usage(c, GNUTLS_KEY_DIGITAL_SIGNATURE)) < 0) {
    return failed("key usage", rc);
  }
  // Client authentication first, then server authentication.
  for (const char* purpose : {GNUTLS_KP_TLS_WWW_CLIENT, GNUTLS_KP_TLS_WWW_SERVER}) {
    if ((rc = gnutls_x509_crt_set_key_purpose_oid(c, purpose, 0)) < 0) {
      return failed("key purpose", rc);
    }
  }
  // Ed25519 has its own fixed hash: no digest is chosen here.
  if ((rc = gnutls_x509_crt_sign2(c, c, key->get(), GNUTLS_DIG_UNKNOWN, 0)) < 0) {
    return failed("signature", rc);
  }

  gnutls_datum_t der{nullptr, 0};
  rc = gnutls_x509_crt_export2(crt.get(), GNUTLS_X509_FMT_DER, &der);
  if (rc < 0) return gnutlsError(Code::Internal, "certificate export", rc);
  std::vector<uint8_t> out(der.data, der.data + der.size);
  gnutls_free(der.data);
  return out;
}

// Creates `dir` and its missing parents with mode 0755 (before the umask).
Result<> makeDirs(const std::string& dir) {
  // Works upward until a directory exists, then creates downward. For "/a/b/c" with only "/a"
  // present, it makes "/a/b", then "/a/b/c".
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(Code::Io, "mkdir " + dir + ": not a directory");
  }
  auto slash = dir.find_last_of('/');
  // A slash at position 0 is the root, which needs no creating; a name without a slash has no
  // parent to make.
  if (slash != std::string::npos && slash > 0) {
    auto parent = makeDirs(dir.substr(0, slash));
    if (!parent) return parent;
  }
  // EEXIST is accepted because another process may have made the directory since the check above.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return sysError("mkdir " + dir);
  return {};
}

// The seed is returned only after the file is written, so no identity is built on a key that was
// never stored.
Result<std::array<uint8_t, 32>> createKey(const std::string& dataDir, const std::string& path,
                                          KeyStore& store) {
  std::array<uint8_t, 32> seed;
  WipeOnExit wipeSeed(seed);  // the caller gets its own copy
  auto drawn = secureRandom(seed);
  if (!drawn) return drawn.error();
  auto content = protectKey(store, seed);
  if (!content) return content.error();
  WipeOnExit wipeContent(*content);  // the plain form holds the seed
  auto dirs = makeDirs(dataDir);
  if (!dirs) return dirs.error();
  auto written = writeStateFile(path, *content, 0600);
  if (!written) return written.error();
  return seed;
}

}  // namespace

std::array<uint8_t, 64> Identity::sign(std::span<const uint8_t> message) const {
  std::array<uint8_t, 64> sig;
  // Nettle takes the 32-byte seed as the private key, which is the first half of `priv`.
  nettle_ed25519_sha512_sign(pub.data(), priv.data(), message.size(), message.data(), sig.data());
  return sig;
}

std::string DeviceIDFromPub(const PubKey& pub) {
  auto digest = sha256(pub);
  // Ten bytes are 80 bits, which fill exactly 16 base32 characters.
  return base32LowerNoPad(std::span<const uint8_t>(digest).first(10));
}

Result<PubKey> ParsePub(std::string_view text) {
  auto bytes = decodeBase64UrlNoPad(text);
  PubKey pub;
  // Bad text and a wrong length give the same error; the decoder's byte position is not passed on.
  if (!bytes || bytes->size() != pub.size()) return fail(Code::Invalid, "bad public key");
  std::copy(bytes->begin(), bytes->end(), pub.begin());
  return pub;
}

std::string PubText(const PubKey& pub) { return base64UrlNoPad(pub); }

// The whole 32-byte digest gives 43 characters; the device ID uses the first ten bytes of the same
// digest.
std::string DeviceNonce(const PubKey& pub) { return base64UrlNoPad(sha256(pub)); }

Result<std::shared_ptr<const Identity>> NewIdentity(std::span<const uint8_t, 64> priv) {
  auto seed = priv.first<32>();
  PubKey pub;
  nettle_ed25519_sha512_public_key(pub.data(), seed.data());
  // The second half is only a cached copy of what the seed determines; a mismatch would give
  // an ID that the signing key does not prove.
  if (!std::equal(pub.begin(), pub.end(), priv.begin() + 32)) {
    return fail(Code::Invalid, "the private key does not match its public key");
  }
  auto id = std::make_shared<Identity>();
  std::copy(priv.begin(), priv.end(), id->priv.begin());
  id->pub = pub;
  // Set before the certificate is made, which carries it as subject.
  id->id = DeviceIDFromPub(pub);
  auto cert = makeCertificate(seed, id->id);
  if (!cert) return cert.error();
  id->certDer = std::move(*cert);
  return std::shared_ptr<const Identity>(std::move(id));
}

Result<std::shared_ptr<const Identity>> IdentityFromSeed(std::span<const uint8_t, 32> seed) {
  std::array<uint8_t, 64> priv;
  WipeOnExit wipePriv(priv);
  std::copy(seed.begin(), seed.end(), priv.begin());
  nettle_ed25519_sha512_public_key(priv.data() + 32, seed.data());
  return NewIdentity(priv);
}

Result<std::shared_ptr<const Identity>> LoadIdentity(const std::string& dataDir, KeyStore& store) {
  std::string path = dataDir + "/device.key";
  auto content = readRegularFile(path, kMaxKeyFile);
  if (!content) {
    // Only a missing file means "no key yet"; anything else in the way must not be replaced.
    if (content.error().code != Code::NotFound) return content.error();
    auto seed = createKey(dataDir, path, store);
    if (!seed) return seed.error();
    WipeOnExit wipeSeed(*seed);
    return IdentityFromSeed(*seed);
  }
  WipeOnExit wipeContent(*content);  // the plain form holds the seed
  auto seed = unprotectKey(store, *content);
  // No new key is drawn here, since that would change the device ID.
  if (!seed) return wrap("the device key could not be read", seed.error());
  WipeOnExit wipeSeed(*seed);
  // Must precede the fixed-size span below, which requires exactly 32 bytes behind the pointer.
  if (seed->size() != 32) {
    return wrap("the device key could not be read",
                fail(Code::Invalid, fmt::format("wrong key length ({} bytes)", seed->size())));
  }
  return IdentityFromSeed(std::span<const uint8_t, 32>(seed->data(), 32));
}

}  // namespace qmr
