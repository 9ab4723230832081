// sign_in_url.h: the pieces of a browser sign-in request that are pure text: random state
// tokens, the PKCE code challenge and the provider's authorization URL (form encoding itself is
// core/base/form_encoding.h). Pure functions (randToken reads the secure random source); any
// thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/account/providers.h"
#include "core/base/error.h"

namespace qmr {

// Unpadded base64url of `bytes` bytes from the secure random source (24 bytes: 32 characters).
// Io when the source fails.
Result<std::string> randToken(size_t bytes);

// RFC 7636 S256: unpadded base64url of SHA-256 of the verifier text.
std::string codeChallenge(std::string_view verifier);

// What an authorization URL carries besides the provider's own values.
struct AuthRequest {
  std::string state;
  std::string verifier;  // PKCE code verifier; unused for a relay provider
  std::string redirect;  // the loopback address, or the relay return address for a relay provider
  std::string nonce;     // DeviceNonce of the device key
};

// The provider's authorization endpoint, "?", and its query in form encoding, keys in byte order:
// - relay provider: client_id, nonce, redirect_uri, response_mode=form_post,
//   response_type="code id_token", scope, state (no PKCE, no prompt);
// - other providers: client_id, code_challenge, code_challenge_method=S256, nonce,
//   prompt=select_account, redirect_uri, response_type=code, scope, state.
// Scopes are joined by single spaces.
std::string authorizationURL(const Provider& provider, const AuthRequest& req);

}  // namespace qmr
