// service_fixture.h: what the end-to-end tests of qmr-service share: device keys, the sign-in
// proof, and a WebSocket sign-in through the test client.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>

#include "core/account/encoding.h"
#include "core/account/identity.h"
#include "core/base/json.h"
#include "services/test_client.h"

namespace qmr::svc {

// All 32 seed bytes are `n`, so a number names the same identity in every run: testIdentity(1)
// uses 32 bytes of 0x01.
inline std::shared_ptr<const Identity> testIdentity(uint8_t n) {
  std::array<uint8_t, 32> seed{};
  seed.fill(n);
  auto id = IdentityFromSeed(seed);
  EXPECT_TRUE(id);
  return *id;
}

inline std::string authFor(const Identity& who, const std::string& nonce,
                           const std::string& account) {
  // The signed text is four lines with no newline at the end; nonce "abc" and account "a1" give
  // "qmr-auth-v1", "abc", "a1" and the identity's id. Only the signature is sent, so the checking
  // side must rebuild exactly these bytes.
  std::string text = "qmr-auth-v1\n" + nonce + "\n" + account + "\n" + who.id;
  auto sig = who.sign(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  ordered_json j;
  j["t"] = "auth";
  j["sig"] = base64UrlNoPad(sig);
  return dumpJson(j);
}

// Both values enter the query as they stand, so they must need no URL escaping.
inline std::string connectTarget(const std::string& account, const std::string& device) {
  return "/v1/connect?account=" + account + "&device=" + device;
}

// Connects, answers the challenge and returns the "ready" message (null on failure, with the
// failure recorded).
inline json signIn(WsClient& ws, const Identity& who, const std::string& account) {
  auto status = ws.connect(connectTarget(account, who.id));
  EXPECT_TRUE(status) << status.error().text();
  // EXPECT_TRUE records a failure but runs on, so each step also returns by itself before using a
  // missing value. 101 is HTTP's answer to an accepted WebSocket upgrade.
  if (!status || *status != 101) {
    ADD_FAILURE() << "upgrade answered " << (status ? *status : 0);
    return json();
  }
  auto challenge = ws.read();
  EXPECT_TRUE(challenge) << challenge.error().text();
  if (!challenge) return json();
  auto c = parseJson(*challenge);
  EXPECT_TRUE(c && c->value("t", "") == "challenge") << *challenge;
  if (!c) return json();
  if (auto w = ws.write(authFor(who, c->value("nonce", ""), account)); !w) {
    ADD_FAILURE() << w.error().text();
    return json();
  }
  auto ready = ws.read();
  EXPECT_TRUE(ready) << ready.error().text();
  if (!ready) return json();
  auto r = parseJson(*ready);
  EXPECT_TRUE(r && r->value("t", "") == "ready") << *ready;
  // A reply that parses but is not "ready" is still returned, with the failure recorded.
  return r ? *r : json();
}

// The platform is fixed; only the key, token and name vary between callers.
inline std::string joinBody(const Identity& who, const std::string& token,
                            const std::string& name) {
  ordered_json j;
  j["name"] = name;
  j["platform"] = "linux-desktop";
  j["pub"] = PubText(who.pub);
  j["token"] = token;
  return dumpJson(j);
}

}  // namespace qmr::svc
