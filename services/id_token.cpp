/*
 * Makes and checks compact JWTs signed with Ed25519 through nettle. A seed becomes a key pair with
 * a kid, minting signs the encoded header and claims with that pair, and verifying takes the text
 * apart again with the public key alone. No state is kept between calls. Every refusal carries the
 * same kNotValid text, so a caller cannot tell which check failed.
 */
#include "services/id_token.h"

#include <nettle/eddsa.h>

#include "core/account/encoding.h"

namespace qmr::svc {

namespace {

const char* const kNotValid = "The sign-in token is not valid.";

std::string b64(std::string_view s) {
  return base64UrlNoPad(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

Result<std::string> unb64(std::string_view s) {
  auto raw = decodeBase64UrlNoPad(s);
  if (!raw) return fail(Code::Invalid, kNotValid);
  return std::string(raw->begin(), raw->end());
}

}  // namespace

IdTokenKey idTokenKeyFromSeed(const std::array<uint8_t, 32>& seed) {
  IdTokenKey key;
  key.seed = seed;
  // pub must be filled before kid, which is cut from DeviceNonce(key.pub).
  ed25519_sha512_public_key(key.pub.data(), key.seed.data());
  key.kid = DeviceNonce(key.pub).substr(0, 16);
  return key;
}

std::string mintIdToken(const IdTokenKey& key, const json& claims) {
  json header = {{"alg", "EdDSA"}, {"kid", key.kid}, {"typ", "JWT"}};
  std::string input = b64(dumpJson(header)) + "." + b64(dumpJson(claims));
  std::array<uint8_t, 64> sig;
  ed25519_sha512_sign(key.pub.data(), key.seed.data(), input.size(),
                      reinterpret_cast<const uint8_t*>(input.data()), sig.data());
  return input + "." + base64UrlNoPad(sig);
}

Result<json> verifyIdToken(const PubKey& pub, std::string_view token) {
  auto dot1 = token.find('.');
  if (dot1 == std::string_view::npos) return fail(Code::Invalid, kNotValid);
  auto dot2 = token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return fail(Code::Invalid, kNotValid);
  }
  auto header = unb64(token.substr(0, dot1));
  auto claims = unb64(token.substr(dot1 + 1, dot2 - dot1 - 1));
  auto sig = decodeBase64UrlNoPad(token.substr(dot2 + 1));
  // The size check has to come before the verify call, which reads 64 bytes through a bare
  // pointer.
  if (!header || !claims || !sig || sig->size() != 64) return fail(Code::Invalid, kNotValid);
  auto h = parseJson(*header);
  // Both sides are compared as json values with null as the default, so a missing or non-string
  // alg is refused instead of throwing.
  if (!h || !h->is_object() || h->value("alg", json()) != "EdDSA") {
    return fail(Code::Invalid, kNotValid);
  }
  // The signature covers the text as received, up to the second dot. Nothing is re-encoded, so the
  // signer's key order and spacing do not matter.
  std::string_view input = token.substr(0, dot2);
  if (ed25519_sha512_verify(pub.data(), input.size(),
                            reinterpret_cast<const uint8_t*>(input.data()), sig->data()) != 1) {
    return fail(Code::Invalid, kNotValid);
  }
  auto c = parseJson(*claims);
  if (!c || !c->is_object()) return fail(Code::Invalid, kNotValid);
  return *c;
}

std::string keySetJson(const IdTokenKey& key) {
  json k = {{"alg", "EdDSA"}, {"crv", "Ed25519"}, {"kid", key.kid},
            {"kty", "OKP"},   {"use", "sig"},     {"x", base64UrlNoPad(key.pub)}};
  return dumpJson(json{{"keys", json::array({k})}});
}

}  // namespace qmr::svc
