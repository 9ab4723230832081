/*
 * Runs a table of tokens through tokenDisplay, covering the choice between the two claims and the
 * malformed shapes that must give an empty label. Tokens are assembled from encoded parts and a
 * literal signature, which shows that its content plays no role.
 */
#include "core/account/token_display.h"

#include <gtest/gtest.h>

#include "core/account/encoding.h"

namespace qmr {
namespace {

// Encodes one token part without padding, the form the decoder expects; the padded case has to
// append its "==" by hand.
std::string part(std::string_view text) {
  return base64UrlNoPad(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

TEST(TokenDisplay, EmailElsePreferredUsernameElseEmpty) {
  const std::string h = part(R"({"alg":"EdDSA"})");
  // The case ending in a bare "." still has three parts, since an empty signature counts as one.
  struct Case {
    std::string token, want;
  } cases[] = {
      {h + "." + part(R"({"email":"ann@example.com","preferred_username":"ann"})") + ".sig",
       "ann@example.com"},
      {h + "." + part(R"({"preferred_username":"ann"})") + ".sig", "ann"},
      {h + "." + part(R"({"email":"","preferred_username":"ann"})") + ".sig", "ann"},
      {h + "." + part(R"({"email":"ann@example.com"})") + ".", "ann@example.com"},
      {h + "." + part(R"({"sub":"1"})") + ".sig", ""},
      {h + "." + part(R"({"email":"ann@example.com"})"), ""},    // two parts
      {h + "." + part(R"({"email":"a@b"})") + ".sig.more", ""},  // four parts
      {h + ".bm90IGpzb24.sig", ""},                              // "not json"
      {h + "." + part(R"({"email":"a@b"})") + "==.sig", ""},     // padded
      {h + ".e30+.sig", ""},                                     // not base64url
      {h + "." + part(R"(["email"])") + ".sig", ""},
      {h + "." + part(R"({"email":7,"preferred_username":"ann"})") + ".sig", "ann"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(tokenDisplay(c.token), c.want) << c.token;
}

}  // namespace
}  // namespace qmr
