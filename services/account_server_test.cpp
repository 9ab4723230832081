// The account side and the test provider through the server's listener: what the core's
// account client and a scripted browser see on the wire, the fault knobs, and restarts.
#include <gtest/gtest.h>
#include <nettle/sha2.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/account/encoding.h"
#include "core/base/form_encoding.h"
#include "services/form.h"
#include "services/server.h"
#include "services/server_testing.h"
#include "services/service_fixture.h"
#include "services/test_client.h"
#include "tests/support/local_service.h"

namespace qmr::svc {
namespace {

using namespace std::chrono_literals;

// Registered with the provider in start(), so it is also the audience an ID token must carry to be
// accepted.
const char* const kClient = "desktop-client";
// 63 characters, within the 43 to 128 that PKCE allows for a code verifier.
const char* const kVerifier = "0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopq";

// The PKCE "S256" transform: the 32-byte digest becomes 43 characters of unpadded base64url, the
// form the provider compares with.
std::string s256(std::string_view v) {
  sha256_ctx ctx;
  nettle_sha256_init(&ctx);
  nettle_sha256_update(&ctx, v.size(), reinterpret_cast<const uint8_t*>(v.data()));
  std::array<uint8_t, 32> d;
  nettle_sha256_digest(&ctx, d.size(), d.data());
  return base64UrlNoPad(d);
}

// The value of the hidden input `name` in a provider's form page.
std::string formValue(const std::string& page, const std::string& name) {
  // Relies on the page writing name directly before value, both in double quotes. Entities are not
  // decoded, which is enough for codes, tokens and states without special characters.
  std::string marker = "name=\"" + name + "\" value=\"";
  auto at = page.find(marker);
  if (at == std::string::npos) return "";
  at += marker.size();
  // A quote inside a value is written as an entity, so the next plain quote is the end of the
  // value.
  return page.substr(at, page.find('"', at) - at);
}

// A body that does not parse gives a default json value, so the trouble shows up only where the
// caller reads a key from it.
json jsonOf(const HttpReply& r) {
  auto j = parseJson(r.body);
  return j ? *j : json();
}

// Requests go over the network to a running listener; the ForTest functions are called directly on
// the server object to configure the provider, plant faults, and read codes and records.
class AccountServerTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }

  // Serves as the restart too: provider client and user live in memory and have to be set again
  // after each start. The ASSERT returns from this function only, so a test body that calls it
  // would carry on.
  void start() {
    auto s = server.start();
    ASSERT_TRUE(s) << s.error().text();
    // With a secret set, the exchange at "/oidc/token" has to send client_secret as well as the
    // PKCE verifier.
    setOidcClientForTest(*server, OidcClient{kClient, "the-secret"});
    // Without an approved user every authorization would end in "access_denied".
    setOidcUserForTest(*server, OidcUser{"sub-1", "ann@example.com", ""});
  }

  // A refusal such as 401 is still a successful Result; the error case is for getting no answer.
  // Redirects are returned, not followed, so tests can read the location.
  Result<HttpReply> request(const std::string& method, const std::string& target,
                            const std::string& body = "",
                            std::vector<std::pair<std::string, std::string>> headers = {
                                {"Content-Type", "application/json"}}) {
    ClientOptions c;
    c.port = server->port();
    return httpRequest(c, method, target, body, headers);
  }

  // A failed request is recorded as a test failure and yields a default HttpReply, so callers can
  // use .status and .body directly.
  HttpReply post(const std::string& path, const json& body) {
    auto r = request("POST", path, dumpJson(body));
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : HttpReply{};
  }

  // The fields both kinds of sign-in share; callers add "id_token", or "email" and "code". The
  // token that comes back is bound to the key given as "pub".
  json signInBody(const Identity& who) {
    return json{{"app", "quillmere"},
                {"pub", PubText(who.pub)},
                {"name", "Laptop"},
                {"platform", "linux-desktop"}};
  }

  // Besides loopback addresses the provider accepts only this redirect_uri, so it is built from
  // the running server's own address.
  std::string relayUrl() { return server->url() + kRelayPath; }

  ClientOptions client() {
    ClientOptions c;
    c.port = server->port();
    return c;
  }

  // The service finds a device's records by these 22 of the nonce's 43 characters, while an ID
  // token carries all 43.
  static std::string devOf(const Identity& who) { return DeviceNonce(who.pub).substr(0, 22); }

  // Asks for a code for `email`, reads it as whoever runs the service would, and signs `who`
  // in with it: the answer's body.
  json codeSignIn(const Identity& who, const std::string& email) {
    // Every call draws a new code and counts towards the limit of 5 per address in 10 minutes,
    // which bounds how often one test can use this helper for the same address.
    EXPECT_EQ(post("/v1/app/email/code", {{"email", email}}).status, 200);
    auto code = emailCodeForTest(*server, email);
    EXPECT_TRUE(code) << code.error().text();
    json b = signInBody(who);
    b["email"] = email;
    // A code without a verifier creates the account if the address is new and otherwise signs in
    // to the existing one. That is how two identities end up on one account.
    b["code"] = code ? *code : "";
    auto in = post("/v1/app/email/signin", b);
    EXPECT_EQ(in.status, 200) << in.body;
    return jsonOf(in);
  }

  // Returns 0 when no answer arrived, a value no HTTP status has.
  int join(const Identity& who, const std::string& token) {
    auto r = request("POST", "/v1/join", joinBody(who, token, "Laptop"));
    EXPECT_TRUE(r) << r.error().text();
    return r ? r->status : 0;
  }

  // Runs both renewal steps with a fresh challenge, since each is good for one use. A refused
  // challenge is returned as it is, so the caller sees a 401 or 404 from either step.
  HttpReply renew(const Identity& who) {
    auto c = post("/v1/app/token/challenge", {{"dev", devOf(who)}});
    if (c.status != 200) return c;
    std::string challenge = jsonOf(c).value("challenge", "");
    // The signature covers the prefix and the challenge as text, without decoding the challenge;
    // the service checks exactly these bytes.
    std::string text = "varnel-renew|" + challenge;
    auto sig = who.sign(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    return post("/v1/app/token",
                {{"dev", devOf(who)}, {"challenge", challenge}, {"sig", base64UrlNoPad(sig)}});
  }

  LocalService server;
  std::shared_ptr<const Identity> ann = testIdentity(1);
  std::shared_ptr<const Identity> bob = testIdentity(2);
};

TEST_F(AccountServerTest, RelayFlowEndsWithAJoinedDevice) {
  // The browser opens the authorization URL the core built for a relay provider.
  std::map<std::string, std::string> q = {{"client_id", kClient},
                                          {"nonce", DeviceNonce(ann->pub)},
                                          {"redirect_uri", relayUrl()},
                                          {"response_mode", "form_post"},
                                          {"response_type", "code id_token"},
                                          {"scope", "email"},
                                          {"state", "4567.s7a7e"}};
  // "code id_token" with "form_post" gives a page with a form instead of a redirect, and needs no
  // code_challenge. The nonce ties the ID token to ann's key, which the sign-in below checks.
  auto page = request("GET", "/oidc/authorize?" + formEncode(q), "", {});
  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, 200) << page->body;
  EXPECT_EQ(page->contentType, "text/html; charset=utf-8");
  // It posts the form to the relay page, which sends it to the loopback server.
  std::map<std::string, std::string> form;
  for (const char* k : {"code", "id_token", "state"}) form[k] = formValue(page->body, k);
  auto relayed = request("POST", kRelayPath, formEncode(form),
                         {{"Content-Type", "application/x-www-form-urlencoded"}});
  ASSERT_TRUE(relayed);
  ASSERT_EQ(relayed->status, 303) << relayed->body;
  // The relay takes the port from the digits before the first dot of state: "4567.s7a7e" leads to
  // port 4567. Nothing has to listen there, because the test only reads the Location header.
  ASSERT_TRUE(relayed->location.starts_with("http://127.0.0.1:4567/?")) << relayed->location;
  auto back = queryOf(relayed->location);
  EXPECT_EQ(back["state"], "4567.s7a7e");
  EXPECT_EQ(back["code"], form["code"]);

  json b = signInBody(*ann);
  b["id_token"] = back["id_token"];
  b["apple_code"] = back["code"];
  // Both apple fields are merely recorded with the sign-in; the ID token alone decides whether it
  // succeeds.
  b["apple_redirect"] = "browser";
  auto in = post("/v1/app/signin", b);
  ASSERT_EQ(in.status, 200) << in.body;
  EXPECT_EQ(in.contentType, "application/json");
  auto records = signInsForTest(*server);
  ASSERT_TRUE(records);
  // Asserted before the record is indexed. Only successful sign-ins are recorded, so there is
  // exactly one on this new server.
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ((*records)[0].appleCode, back["code"]);
  EXPECT_EQ((*records)[0].appleRedirect, "browser");

  // The account token works only together with the key it was issued for, so the join has to come
  // from ann as well.
  auto joined =
      request("POST", "/v1/join", joinBody(*ann, jsonOf(in).value("token", ""), "Laptop"));
  ASSERT_TRUE(joined);
  ASSERT_EQ(joined->status, 200) << joined->body;
  EXPECT_EQ(jsonOf(*joined).value("account", ""), jsonOf(in).value("account", ""));
  EXPECT_EQ(jsonOf(*joined).value("device", ""), ann->id);
}

TEST_F(AccountServerTest, PkceFlowThroughTheTokenEndpoint) {
  // The exchange must repeat this redirect_uri exactly as the authorization had it, or the
  // provider answers "invalid_grant".
  std::string redirect = "http://localhost:4568/";
  // Only the hash of the verifier is sent here. The verifier itself follows in the exchange, where
  // the provider hashes it and compares the two.
  std::map<std::string, std::string> q = {{"client_id", kClient},
                                          {"code_challenge", s256(kVerifier)},
                                          {"code_challenge_method", "S256"},
                                          {"nonce", DeviceNonce(ann->pub)},
                                          {"prompt", "select_account"},
                                          {"redirect_uri", redirect},
                                          {"response_type", "code"},
                                          {"scope", "openid email"},
                                          {"state", "st"}};
  auto go = request("GET", "/oidc/authorize?" + formEncode(q), "", {});
  ASSERT_TRUE(go);
  ASSERT_EQ(go->status, 303) << go->body;
  ASSERT_TRUE(go->location.starts_with(redirect + "?")) << go->location;
  std::string code = queryOf(go->location)["code"];
  std::string exchange = formEncode({{"client_id", kClient},
                                     {"client_secret", "the-secret"},
                                     {"code", code},
                                     {"code_verifier", kVerifier},
                                     {"grant_type", "authorization_code"},
                                     {"redirect_uri", redirect}});
  auto answer = request(
      "POST", "/oidc/token", exchange,
      {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}});
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->status, 200) << answer->body;
  json b = signInBody(*ann);
  // The ID token carries the nonce from the authorization request, so it signs in only the key
  // that nonce was made from.
  b["id_token"] = jsonOf(*answer).value("id_token", "");
  auto in = post("/v1/app/signin", b);
  ASSERT_EQ(in.status, 200) << in.body;

  // The device signs out with its token in the Authorization header, then gets "signed out".
  auto out = request("DELETE", "/v1/app/device", "",
                     {{"Content-Type", "application/json"},
                      {"Authorization", "Bearer " + jsonOf(in).value("token", "")}});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, 200) << out->body;
  auto c = post("/v1/app/token/challenge", {{"dev", DeviceNonce(ann->pub).substr(0, 22)}});
  // 401 and not 404: signing out marks the device's record instead of dropping it, and 404 is for
  // a device that never signed in.
  EXPECT_EQ(c.status, 401);
  EXPECT_EQ(c.body, R"({"error":"signed out"})");
}

TEST_F(AccountServerTest, MintedTokensSignIn) {
  // The empty issuer and the expiry of 0 are filled in as the provider's own issuer and 600
  // seconds from now.
  auto token = mintIdTokenForTest(
      *server, IdTokenClaims{"", kClient, "sub-9", "", "bea", DeviceNonce(ann->pub), 0});
  ASSERT_TRUE(token);
  json b = signInBody(*ann);
  b["id_token"] = *token;
  EXPECT_EQ(post("/v1/app/signin", b).status, 200);
  // Issuer, expiry, nonce and signature are good here too, so the refusal comes from the audience,
  // which names a client that was never registered.
  auto other = mintIdTokenForTest(
      *server, IdTokenClaims{"", "unknown-client", "sub-9", "", "", DeviceNonce(ann->pub), 0});
  b["id_token"] = *other;
  EXPECT_EQ(jsonOf(post("/v1/app/signin", b)).value("error", ""),
            "The sign-in token is for another app.");
}

TEST_F(AccountServerTest, FaultKnobsAnswerInsteadOfTheEndpoint) {
  // The expected answers are spelled out again rather than read from the fault, so a change in one
  // of the factories is noticed.
  struct Case {
    const char* name;
    HttpFault fault;
    int status;
    std::string contentType;
    std::string body;
  };
  const Case cases[] = {
      {"signed out", HttpFault::signedOut("/v1/app/token/challenge"), 401, "application/json",
       R"({"error":"signed out"})"},
      {"invalid grant", HttpFault::invalidGrant(), 400, "application/json",
       R"({"error":"invalid_grant"})"},
      {"502", HttpFault::badGateway("/oidc/token"), 502, "text/html",
       "<html><head><title>502 Bad Gateway</title></head><body><h1>502 Bad Gateway</h1>"
       "</body></html>\n"},
      {"lacking", HttpFault::lacking("/v1/app/token"), 200, "application/json", "{}"},
      {"lacking join", HttpFault::lacking("/v1/join"), 200, "application/json", "{}"},
      {"500", HttpFault::serverErrorText("/v1/app/email/signin"), 500, "text/plain",
       "internal error\n"},
  };
  for (const auto& c : cases) {
    // Replaces the whole list, so the fault of the previous case no longer applies.
    setHttpFaultsForTest(*server, {c.fault});
    // The fault is checked before the endpoint's handler, so an empty object is enough as a body
    // for every path.
    auto r = request("POST", c.fault.path, "{}");
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->contentType, c.contentType) << c.name;
    EXPECT_EQ(r->body, c.body) << c.name;
    // Other paths answer as usual.
    auto other = request("POST", "/v1/app/email/code", R"({"email":"x"})");
    ASSERT_TRUE(other);
    // "x" has no "@", so this 400 is the handler's own refusal. No code is drawn either, which
    // keeps the six rounds clear of the code limits.
    EXPECT_EQ(other->status, 400) << c.name;
  }

  // Limited uses, then the real answer; the first matching fault with uses left applies.
  HttpFault once = HttpFault::signedOut("/v1/app/token/challenge");
  once.uses = 1;
  HttpFault then = HttpFault::lacking("/v1/app/token/challenge");
  then.uses = 1;
  // The first request uses up `once` and gets 401, the second passes over it to `then` and gets
  // {}, and the third finds no uses left and reaches the handler, which answers 404 for the
  // unknown device.
  setHttpFaultsForTest(*server, {once, then});
  EXPECT_EQ(post("/v1/app/token/challenge", {{"dev", "x"}}).status, 401);
  EXPECT_EQ(post("/v1/app/token/challenge", {{"dev", "x"}}).body, "{}");
  EXPECT_EQ(post("/v1/app/token/challenge", {{"dev", "x"}}).status, 404);

  setHttpFaultsForTest(*server, {});
  EXPECT_EQ(post("/v1/app/token/challenge", {{"dev", "x"}}).status, 404);
}

TEST_F(AccountServerTest, SlowAnswerLeavesTheServiceServingOthers) {
  setHttpFaultsForTest(*server, {HttpFault::slow("/v1/app/email/code", 1000ms)});
  // Taken before the thread starts, so the measured time includes the whole request and cannot
  // fall short of the delay.
  auto started = std::chrono::steady_clock::now();
  // Atomic because the slow thread writes it while the test's own thread reads it.
  std::atomic<bool> slowDone = false;
  std::thread slow([&] {
    auto r = request("POST", "/v1/app/email/code", R"({"email":"x"})");
    slowDone = true;
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1000ms);
  });
  // Served while the slow one waits.
  auto quick = post("/v1/app/token/challenge", {{"dev", "x"}});
  EXPECT_EQ(quick.status, 404);
  // Still false only when the quick answer arrived during the slow one's second; a server that
  // blocked while delaying would fail here.
  EXPECT_FALSE(slowDone);
  // The checks before this are EXPECTs: an early return with the thread still joinable would end
  // the process in std::terminate.
  slow.join();

  // A client that gives up first gets nothing.
  ClientOptions c;
  c.port = server->port();
  // The slow fault is still set, as its uses are unlimited, so the 50 ms limit passes long before
  // the answer is due at 1000 ms.
  auto cut = httpRequest(c, "POST", "/v1/app/email/code", R"({"email":"x"})", {}, 50ms);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().is(errTimeout)) << cut.error().text();
}

TEST_F(AccountServerTest, ProviderErrorReachesTheLoopback) {
  setOidcErrorForTest(*server, OidcError{"access_denied", ""});
  // The request is valid in itself, PKCE fields included, so the error that comes back is the
  // configured one and not "invalid_request".
  std::map<std::string, std::string> q = {{"client_id", kClient},
                                          {"code_challenge", s256(kVerifier)},
                                          {"code_challenge_method", "S256"},
                                          {"redirect_uri", "http://127.0.0.1:4569/"},
                                          {"response_type", "code"},
                                          {"state", "st"}};
  auto go = request("GET", "/oidc/authorize?" + formEncode(q), "", {});
  ASSERT_TRUE(go);
  // The full comparison also shows that no code is sent and that an empty description is left out.
  EXPECT_EQ(go->location, "http://127.0.0.1:4569/?error=access_denied&state=st");
}

// A device removed by another device of the account: its key alone gets no token and cannot
// join again until the user signs it in again.
TEST_F(AccountServerTest, ARemovedDeviceStaysOutUntilItSignsInAgain) {
  json first = codeSignIn(*ann, "ann@example.com");
  std::string account = first.value("account", "");
  ASSERT_EQ(join(*ann, first.value("token", "")), 200);
  // The same address gives bob the same account, which is why he can sign in below with the
  // account ID ann received.
  json other = codeSignIn(*bob, "ann@example.com");
  ASSERT_EQ(join(*bob, other.value("token", "")), 200);
  WsClient ws(client());
  ASSERT_EQ(signIn(ws, *bob, account).value("t", ""), "ready");
  ASSERT_TRUE(ws.write(R"({"t":"remove","rid":"1","id":")" + ann->id + R"("})"));
  std::string reply;
  // Other messages may come before the reply, so up to ten are read. A failed read counts as an
  // empty message, and the assertion after the loop fails if no reply turned up.
  for (int i = 0; i < 10 && !reply.starts_with(R"({"t":"reply")"); ++i)
    reply = ws.read().value_or("");
  ASSERT_EQ(reply, R"({"t":"reply","rid":"1","ok":true})");

  for (const char* path : {"/v1/app/token/challenge", "/v1/app/token"}) {
    // Challenge and signature are junk, yet both paths answer "signed out": the state of the
    // device's record is checked before either of them.
    auto refused = post(path, {{"dev", devOf(*ann)}, {"challenge", "c"}, {"sig", "s"}});
    EXPECT_EQ(refused.status, 401) << path;
    EXPECT_EQ(refused.body, R"({"error":"signed out"})") << path;
  }
  // This token is still well within its hour, so the refusal comes from the removal and not from
  // expiry.
  EXPECT_EQ(join(*ann, first.value("token", "")), 401);
  WsClient back(client());
  EXPECT_EQ(*back.connect(connectTarget(account, ann->id)), 403);

  // A new sign-in clears the signed-out mark, and the join after it uses the new token. The
  // renewal then works with the key alone and names the same account as before.
  json again = codeSignIn(*ann, "ann@example.com");
  ASSERT_EQ(join(*ann, again.value("token", "")), 200);
  auto renewed = renew(*ann);
  EXPECT_EQ(renewed.status, 200) << renewed.body;
  EXPECT_EQ(jsonOf(renewed).value("account", ""), account);
}

// A stranger with an account of their own signs a device's key in (the key is public: every
// listener shows it) and out again; the device's renewals keep answering for its own account.
// The key's holder moves it to another account by signing in there over the WebSocket.
TEST_F(AccountServerTest, OnlyTheKeysHolderMovesItsRenewals) {
  json mine = codeSignIn(*ann, "ann@example.com");
  std::string account = mine.value("account", "");
  ASSERT_EQ(join(*ann, mine.value("token", "")), 200);
  {
    WsClient ws(client());
    ASSERT_EQ(signIn(ws, *ann, account).value("t", ""), "ready");
  }

  // A sign-in only names the key, so a token is issued for the other account. Ann's current record
  // is live, so the new one merely waits and does not take over her renewals.
  json theirs = codeSignIn(*ann, "mallory@example.com");
  ASSERT_EQ(theirs.value("token", "").size(), 43u) << theirs.dump();
  join(*ann, theirs.value("token", ""));  // lists the key on their account, which it never trusts
  auto out = request("DELETE", "/v1/app/device", "",
                     {{"Content-Type", "application/json"},
                      {"Authorization", "Bearer " + theirs.value("token", "")}});
  ASSERT_TRUE(out);
  // The sign-out reaches only the record on the token's own account, which is the waiting one.
  EXPECT_EQ(out->status, 200);
  auto renewed = renew(*ann);
  ASSERT_EQ(renewed.status, 200) << renewed.body;
  EXPECT_EQ(jsonOf(renewed).value("account", ""), account);
  {
    WsClient ws(client());
    EXPECT_EQ(signIn(ws, *ann, account).value("t", ""), "ready");
  }

  // The holder itself signs in to a second account, joins it and connects there.
  json work = codeSignIn(*ann, "ann.work@example.com");
  std::string workAccount = work.value("account", "");
  // Signing in with a code is not proof of the key, even for its real holder, so renewals still
  // name the first account.
  EXPECT_EQ(jsonOf(renew(*ann)).value("account", ""), account);
  ASSERT_EQ(join(*ann, work.value("token", "")), 200);
  WsClient ws(client());
  // The socket sign-in proves the key and makes the waiting record current; the renewal after it
  // names the work account.
  ASSERT_EQ(signIn(ws, *ann, workAccount).value("t", ""), "ready");
  EXPECT_EQ(jsonOf(renew(*ann)).value("account", ""), workAccount);
}

TEST_F(AccountServerTest, RestartKeepsCodesAccountsAndTheProviderKey) {
  ASSERT_EQ(post("/v1/app/email/code", {{"email", "ann@example.com"}}).status, 200);
  auto code = emailCodeForTest(*server, " Ann@Example.com");
  ASSERT_TRUE(code) << code.error().text();
  // Minted before both restarts and used after them, so it is accepted only if the provider key
  // was stored. The issuer contains the server's address, so that has to stay the same too.
  auto minted = mintIdTokenForTest(
      *server, IdTokenClaims{"", kClient, "sub-1", "", "", DeviceNonce(ann->pub), 0});
  ASSERT_TRUE(minted);

  start();  // same directory, same port
  json b = signInBody(*ann);
  b["email"] = "ann@example.com";
  b["code"] = *code;
  auto in = post("/v1/app/email/signin", b);
  ASSERT_EQ(in.status, 200) << in.body;
  // The sign-in used the code up, so there is none left to find.
  EXPECT_EQ(emailCodeForTest(*server, "ann@example.com").error().code, Code::NotFound);

  start();
  json t = signInBody(*ann);
  t["id_token"] = *minted;
  // Also depends on start() registering the client again, since the audience is checked against
  // the clients in memory.
  EXPECT_EQ(post("/v1/app/signin", t).status, 200);
  auto dev = DeviceNonce(ann->pub).substr(0, 22);
  EXPECT_EQ(post("/v1/app/token/challenge", {{"dev", dev}}).status, 200);
}

}  // namespace
}  // namespace qmr::svc
