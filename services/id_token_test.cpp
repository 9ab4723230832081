/*
 * Checks the ID tokens by minting with keys from fixed seeds and verifying the result, once intact
 * and then with one thing wrong at a time. Fixed seeds make keys repeatable: key(1) signs the good
 * token and key(2) stands for a stranger.
 */
#include "services/id_token.h"

#include <gtest/gtest.h>

#include "core/account/encoding.h"

namespace qmr::svc {
namespace {

IdTokenKey key(uint8_t n) {
  std::array<uint8_t, 32> seed{};
  seed.fill(n);
  return idTokenKeyFromSeed(seed);
}

std::string b64(std::string_view s) {
  return base64UrlNoPad(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

TEST(IdToken, RoundTripsAndNamesItsKey) {
  IdTokenKey k = key(1);
  std::string token = mintIdToken(k, json{{"sub", "u"}, {"aud", "c"}});
  auto first = token.substr(0, token.find('.'));
  auto header = decodeBase64UrlNoPad(first);
  ASSERT_TRUE(header);
  // The exact text pins the header's key order as well as its values.
  EXPECT_EQ(std::string(header->begin(), header->end()),
            R"({"alg":"EdDSA","kid":")" + k.kid + R"(","typ":"JWT"})");
  auto claims = verifyIdToken(k.pub, token);
  ASSERT_TRUE(claims) << claims.error().text();
  EXPECT_EQ(claims->dump(), R"({"aud":"c","sub":"u"})");
  EXPECT_EQ(k.kid.size(), 16u);
}

TEST(IdToken, RefusesAnythingElse) {
  IdTokenKey k = key(1);
  std::string good = mintIdToken(k, json{{"sub", "u"}});
  std::string sig = good.substr(good.rfind('.') + 1);
  std::string input = good.substr(0, good.rfind('.'));
  auto noneAlg = b64(R"({"alg":"none"})") + "." + b64(R"({"sub":"u"})") + ".";
  // Each case has its own reason to fail. The "none" token ends in a dot, so it has three parts
  // and gets as far as the header check. The replaced header still names EdDSA, but the signature
  // covers the old one. The array claims are properly signed, so only the final object check
  // refuses them.
  const std::string cases[] = {
      "",
      "a.b",
      good + ".x",
      input + "." + sig.substr(1),                                        // short signature
      input + "x." + sig,                                                 // claims changed
      b64(R"({"alg":"EdDSA"})") + "." + good.substr(good.find('.') + 1),  // other header
      noneAlg,
      mintIdToken(key(2), json{{"sub", "u"}}),  // other key
      mintIdToken(k, json::array({1})),         // claims not an object
      "!!!." + good.substr(good.find('.') + 1),
  };
  for (const auto& t : cases) {
    auto r = verifyIdToken(k.pub, t);
    ASSERT_FALSE(r) << t;
    EXPECT_EQ(r.error().code, Code::Invalid);
    EXPECT_EQ(r.error().message, "The sign-in token is not valid.");
  }
}

}  // namespace
}  // namespace qmr::svc
