// id_token.h: the test provider's ID tokens: JWTs signed with Ed25519 ("alg" "EdDSA"), made by
// the provider and checked by the account side. Only the signature and the shape are checked
// here; what the claims must say is the caller's business. Pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/account/identity.h"
#include "core/base/error.h"
#include "core/base/json.h"

namespace qmr::svc {

struct IdTokenKey {
  std::array<uint8_t, 32> seed{};  // the private key (RFC 8032 seed)
  PubKey pub{};
  std::string kid;  // 16 characters derived from pub
};

IdTokenKey idTokenKeyFromSeed(const std::array<uint8_t, 32>& seed);

// "B64(header).B64(claims).B64(sig)", unpadded base64url; header {"alg","kid","typ"}; the
// claims written with their keys in byte order.
std::string mintIdToken(const IdTokenKey& key, const json& claims);

// The claims object of a token signed by `pub`. Invalid "The sign-in token is not valid." for
// anything else: not three parts, bad base64url, header not {"alg":"EdDSA",…}, a signature
// that does not verify, claims that are not a JSON object.
Result<json> verifyIdToken(const PubKey& pub, std::string_view token);

// The public key as the provider's key set lists it ({"keys":[…]}).
std::string keySetJson(const IdTokenKey& key);

}  // namespace qmr::svc
