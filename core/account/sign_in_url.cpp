/*
 * Turns a provider and one sign-in attempt into the text that goes to the browser.
 * authorizationURL draws the rest together: it joins the scopes, hashes the verifier unless the
 * provider is a relay, and form-encodes the lot. Nothing is kept between calls.
 */
#include "core/account/sign_in_url.h"

#include <nettle/sha2.h>

#include <array>
#include <map>
#include <vector>

#include "core/account/encoding.h"
#include "core/account/secure_random.h"
#include "core/base/form_encoding.h"

namespace qmr {
namespace {

// A separator goes in once out holds text, so {"openid", "email"} gives "openid email" and an
// empty list gives an empty string.
std::string joinScopes(const std::vector<std::string>& scopes) {
  std::string out;
  for (const auto& s : scopes) {
    if (!out.empty()) out += ' ';
    out += s;
  }
  return out;
}

}  // namespace

Result<std::string> randToken(size_t bytes) {
  std::vector<uint8_t> buf(bytes);
  if (auto r = secureRandom(buf); !r) return r.error();
  return base64UrlNoPad(buf);
}

std::string codeChallenge(std::string_view verifier) {
  sha256_ctx ctx;
  nettle_sha256_init(&ctx);
  nettle_sha256_update(&ctx, verifier.size(), reinterpret_cast<const uint8_t*>(verifier.data()));
  std::array<uint8_t, SHA256_DIGEST_SIZE> digest;
  nettle_sha256_digest(&ctx, digest.size(), digest.data());
  return base64UrlNoPad(digest);
}

std::string authorizationURL(const Provider& provider, const AuthRequest& req) {
  // The map sorts its keys, so adding the branch-specific ones later does not affect their place
  // in the query.
  std::map<std::string, std::string> q{
      {"client_id", provider.ClientID},
      {"redirect_uri", req.redirect},
      {"scope", joinScopes(provider.Scopes)},
      {"state", req.state},
      {"nonce", req.nonce},
  };
  if (provider.Relay) {
    q["response_type"] = "code id_token";
    q["response_mode"] = "form_post";
  } else {
    q["response_type"] = "code";
    q["code_challenge"] = codeChallenge(req.verifier);
    q["code_challenge_method"] = "S256";
    q["prompt"] = "select_account";
  }
  return provider.AuthURL + "?" + formEncode(q);
}

}  // namespace qmr
