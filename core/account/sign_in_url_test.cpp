/*
 * Checks the sign-in helpers against fixed results: a published verifier and challenge pair, token
 * lengths and alphabet, and whole URLs for three providers. The URL cases load their Provider from
 * the built-in JSON, so a change to those definitions fails here just as a change to the encoding
 * does.
 */
#include "core/account/sign_in_url.h"

#include <gtest/gtest.h>

#include "core/base/json.h"

namespace qmr {
namespace {

TEST(Pkce, ChallengeIsS256OfTheVerifierText) {
  // RFC 7636 appendix B.
  EXPECT_EQ(codeChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(RandToken, UnpaddedBase64UrlOfFreshBytes) {
  // Base64 turns 3 bytes into 4 characters, so 24 bytes give 32 and 48 give 64, with no remainder
  // to pad.
  auto a = randToken(24), b = randToken(24), v = randToken(48);
  ASSERT_TRUE(a && b && v);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(v->size(), 64u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(
      a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
}

// The client ID is overwritten to make the URL predictable. An unknown id records a failure and
// yields an empty Provider, so the test carries on to a visible mismatch.
Provider builtIn(const std::string& id, const std::string& clientID) {
  auto all = parseJson(builtInProvidersJson());
  EXPECT_TRUE(all);
  for (const auto& e : *all) {
    auto p = e.get<Provider>();
    if (p.ID == id) {
      p.ClientID = clientID;
      return p;
    }
  }
  ADD_FAILURE() << id;
  return {};
}

// All three requests carry a verifier, yet the apple URL has no code_challenge: the relay branch
// must ignore it.
TEST(AuthorizationURL, TheThreeProviders) {
  const std::string verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  struct Case {
    std::string provider;
    AuthRequest req;
    std::string want;
  } cases[] = {
      {"google",
       {"S", verifier, "http://127.0.0.1:5000/", "N"},
       "https://accounts.google.com/o/oauth2/v2/auth?client_id=cid"
       "&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM&code_challenge_method=S256"
       "&nonce=N&prompt=select_account&redirect_uri=http%3A%2F%2F127.0.0.1%3A5000%2F"
       "&response_type=code&scope=openid+email&state=S"},
      {"apple",
       {"5000.T", verifier, "https://acct.example/v1/app/apple/return", "N"},
       "https://appleid.apple.com/auth/authorize?client_id=cid&nonce=N"
       "&redirect_uri=https%3A%2F%2Facct.example%2Fv1%2Fapp%2Fapple%2Freturn"
       "&response_mode=form_post&response_type=code+id_token&scope=email&state=5000.T"},
      {"microsoft",
       {"S", verifier, "http://localhost:5000/", "N"},
       "https://login.microsoftonline.com/common/oauth2/v2.0/authorize?client_id=cid"
       "&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM&code_challenge_method=S256"
       "&nonce=N&prompt=select_account&redirect_uri=http%3A%2F%2Flocalhost%3A5000%2F"
       "&response_type=code&scope=openid+profile+email&state=S"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(authorizationURL(builtIn(c.provider, "cid"), c.req), c.want) << c.provider;
  }
}

}  // namespace
}  // namespace qmr
