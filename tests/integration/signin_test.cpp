// Signing in end to end: qmr-service in this process (account side, test OIDC provider and
// coordination service on one loopback listener), cores in processes of their own driven through
// the C interface (qmr-signin-drive), and a scripted browser that follows the provider's
// redirects and posts its relay form. Each way in ends signed in, connected and with an account
// token handed to the coordination service; the ways out end signed out, not removed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <algorithm>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/account/providers.h"
#include "core/base/fd.h"
#include "core/base/state_file.h"
#include "core/bridge/app.h"
#include "core/bridge/dispatcher.h"
#include "services/server.h"
#include "services/server_testing.h"
#include "tests/integration/child_process.h"
#include "tests/support/await.h"
#include "tests/support/fake_clock.h"
#include "tests/support/local_service.h"
#include "tests/support/scripted_browser.h"
#include "tests/support/temp_dir.h"

namespace qmr {
namespace {

using namespace std::chrono_literals;
using itest::Child;
using itest::LocalhostOver;
using itest::ScriptedBrowser;
using nlohmann::json;

// Clients registered with the test provider, one per kind of built-in provider: a confidential
// PKCE client (like "google"), a relay client (like "apple"), a public PKCE client that
// redirects to "localhost" (like "microsoft").
constexpr char kPkceClient[] = "pkce-client";
constexpr char kPkceSecret[] = "TESTSEC-0123456789abcdefghijklmnopqr";
constexpr char kRelayClient[] = "relay-client";
constexpr char kLocalClient[] = "local-client";

// The token loop's pause between passes in the drive processes (15 s in the product, checked
// on a FakeClock in core/bridge): a first pass that found the new connection not ready yet is
// followed by one that hands the token over within this, not 15 s later.
constexpr char kTokenPassEveryMs[] = "200";

constexpr char kAnn[] = "ann@example.com";
constexpr char kPassword[] = "correct horse";

// A look at a core in another process is a round trip to it: one every 20 ms.
constexpr auto kLookEvery = 20ms;

// The built-in providers' shape, pointed at the test provider of `server`.
json testProviders(const svc::Server& server) {
  std::string authorize = server.url() + "/oidc/authorize";
  std::string token = server.url() + "/oidc/token";
  return json::array({
      {{"id", "google"},
       {"name", "Google"},
       {"auth_url", authorize},
       {"token_url", token},
       {"client_id", kPkceClient},
       {"client_secret", kPkceSecret},
       {"scopes", {"openid", "email"}},
       {"loopback", "127.0.0.1"}},
      {{"id", "apple"},
       {"name", "Apple"},
       {"auth_url", authorize},
       {"client_id", kRelayClient},
       {"scopes", {"email"}},
       {"loopback", "127.0.0.1"},
       {"relay", true}},
      {{"id", "microsoft"},
       {"name", "Microsoft"},
       {"auth_url", authorize},
       {"token_url", token},
       {"client_id", kLocalClient},
       {"scopes", {"openid", "profile", "email"}},
       {"loopback", "localhost"}},
  });
}

// One core in a qmr-signin-drive process, the account service and the coordination service
// both at `server`, opening no LAN or UDP port.
class SignInCore {
 public:
  SignInCore(const svc::Server& server, std::vector<std::string> extraArgs = {})
      : service(server.url()), args(std::move(extraArgs)) {
    args.insert(args.begin(), {"--providers", testProviders(server).dump(), "--token-pass-every",
                               kTokenPassEveryMs});
    open();
  }
  ~SignInCore() { close(); }

  void open() {
    drive = std::make_unique<Child>(
        QMR_SIGNIN_DRIVE,
        [&] {
          std::vector<std::string> a{"--data", dir.path(), "--options",
                                     json{{"service", service}, {"no_listen", true}}.dump()};
          a.insert(a.end(), args.begin(), args.end());
          return a;
        }(),
        std::vector<std::string>{"QMR_ACCOUNT=" + service});
    ASSERT_EQ(drive->line(), "opened");
    id = snapshot().value("device_id", "");
  }
  // Closes the core; the process's wait status.
  int close() {
    if (!drive) return -1;
    int status = drive->finish();
    drive.reset();
    return status;
  }

  json call(const std::string& method, const json& a = nullptr) {
    drive->send(method + (a.is_null() ? "" : " " + a.dump()));
    auto reply = json::parse(drive->line(60s), nullptr, false);
    EXPECT_TRUE(reply.is_object()) << method;
    return reply.is_object() ? reply : json::object();
  }
  // The method's result; a failure is recorded.
  json result(const std::string& method, const json& a = nullptr) {
    auto r = call(method, a);
    EXPECT_TRUE(r.value("ok", false)) << method << ": " << r.dump();
    return r.value("result", json());
  }
  // The method's error text ("" on success).
  std::string error(const std::string& method, const json& a = nullptr) {
    auto r = call(method, a);
    return r.value("ok", false) ? "" : r.value("error", "");
  }
  json snapshot() { return result("snapshot"); }
  // The device IDs in "peers.json".
  std::vector<std::string> peers() {
    std::vector<std::string> out;
    auto text = readRegularFile(dir.file("peers.json"));
    if (!text) return out;
    auto j = json::parse(*text, nullptr, false);
    if (!j.is_object() || !j["devices"].is_array()) return out;
    for (const auto& d : j["devices"]) out.push_back(d.value("id", ""));
    return out;
  }
  std::string log() {
    auto text = readRegularFile(dir.file("qmrbox.log"));
    return text ? *text : "";
  }
  size_t logCount(const std::string& what) {
    std::string l = log();
    size_t n = 0;
    for (auto at = l.find(what); at != std::string::npos; at = l.find(what, at + 1)) n++;
    return n;
  }

  TempDir dir;
  std::string id;

 private:
  std::string service;
  std::vector<std::string> args;
  std::unique_ptr<Child> drive;
};

bool signedOut(const json& s) {
  return !s.value("signed_in", true) && !s.value("removed", true) && !s.contains("account") &&
         !s["service"].value("connected", true);
}

class SignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = server.start();
    ASSERT_TRUE(s) << s.error().text();
    setOidcClientForTest(*server, {kPkceClient, kPkceSecret});
    setOidcClientForTest(*server, {kRelayClient, ""});
    setOidcClientForTest(*server, {kLocalClient, ""});
    setOidcUserForTest(*server, {"ann-sub", kAnn, ""});
  }

  std::unique_ptr<SignInCore> core(std::vector<std::string> args = {}) {
    return std::make_unique<SignInCore>(*server, std::move(args));
  }

  // An ID token of the test provider for `c`'s device key (its "apple_nonce").
  std::string idTokenFor(SignInCore& c, const std::string& sub, const std::string& email,
                         const std::string& aud = kPkceClient) {
    svc::IdTokenClaims claims;
    claims.aud = aud;
    claims.sub = sub;
    claims.email = email;
    claims.nonce = c.result("apple_nonce").value("nonce", "");
    auto t = mintIdTokenForTest(*server, claims);
    EXPECT_TRUE(t) << t.error().text();
    return t ? *t : "";
  }
  void testSignIn(SignInCore& c, const std::string& sub, const std::string& email) {
    EXPECT_EQ(c.error("test_sign_in", {{"token", idTokenFor(c, sub, email)}}), "");
  }

  // Signs `c` in to Bob's account with the join naming another device, so the sign-in fails
  // after the account service has issued Bob's token. Bob's account ID ("" after a failure).
  std::string halfFailedSignInToBob(SignInCore& c) {
    svc::HttpFault otherDevice;
    otherDevice.path = "/v1/join";
    otherDevice.status = 200;
    otherDevice.body =
        R"({"account":"somebody","device":"AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA","devices":[]})";
    setHttpFaultsForTest(*server, {otherDevice});
    EXPECT_EQ(c.error("test_sign_in", {{"token", idTokenFor(c, "bob-sub", "bob@example.com")}}),
              "the service registered a different device");
    setHttpFaultsForTest(*server, {});
    auto records = signInsForTest(*server);
    if (!records || records->empty()) {
      ADD_FAILURE() << "the account service recorded no sign-in";
      return "";
    }
    return records->back().account;
  }

  // Signed in with `provider` and `display`, registered at the account service, connected to
  // the coordination service, which has accepted an account token from it. The snapshot.
  json expectSignedIn(SignInCore& c, const std::string& provider, const std::string& display) {
    json s;
    EXPECT_TRUE(eventually(
        [&] {
          s = c.snapshot();
          // The pending browser sign-in clears right after the sign-in it brought completes.
          return s.value("signed_in", false) && s["service"].value("connected", false) &&
                 !s.contains("signing_in");
        },
        30s, kLookEvery))
        << s.dump();
    EXPECT_FALSE(s.value("removed", true));
    EXPECT_EQ(s["account"].value("provider", ""), provider) << s.dump();
    EXPECT_EQ(s["account"].value("display", ""), display) << s.dump();
    EXPECT_TRUE(s["account"].value("varnel", false)) << s.dump();
    EXPECT_FALSE(s.contains("signing_in")) << s.dump();
    EXPECT_FALSE(s.contains("sign_in_error")) << s.dump();
    auto handed = waitTokensForTest(*server, c.id, 1, 40s);
    EXPECT_TRUE(handed) << "no account token handed over: " << c.log();
    EXPECT_GE(c.logCount("signed in: account " + s["account"].value("id", "") + ", device " + c.id),
              1u);
    return s;
  }

  LocalService server;
};

// ---- browser sign-in -------------------------------------------------------------------------

struct BrowserCase {
  std::string name;
  std::string provider;
  std::string providerName;
  LocalhostOver over;
  std::string loopbackIp;  // the address the browser reached the core's loopback server over
  bool relay;
};

void PrintTo(const BrowserCase& c, std::ostream* os) { *os << c.name; }

class BrowserSignIn : public SignIn, public ::testing::WithParamInterface<BrowserCase> {};

TEST_P(BrowserSignIn, EndsSignedInConnectedWithATokenHandedOver) {
  const auto& p = GetParam();
  auto c = core();
  std::string url = c->result("sign_in", {{"provider", p.provider}}).value("url", "");
  ASSERT_TRUE(url.starts_with(server->url() + "/oidc/authorize?")) << url;
  EXPECT_EQ(c->snapshot().value("signing_in", ""), p.providerName);

  ScriptedBrowser browser(p.over);
  auto page = browser.open(url);
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<h1 style=\"font-weight:600;font-size:1.6rem\">Signed in</h1>"),
            std::string::npos)
      << page->body;
  EXPECT_EQ(page->primaryIp, p.loopbackIp);
  bool viaRelay = false;
  for (const auto& v : browser.visited()) {
    if (v == "POST " + server->url() + svc::kRelayPath) viaRelay = true;
  }
  EXPECT_EQ(viaRelay, p.relay);

  auto snap = expectSignedIn(*c, p.provider, kAnn);
  EXPECT_EQ(c->logCount("signed in: account "), 1u);
  EXPECT_EQ(
      c->logCount("signed in: account " + snap["account"].value("id", "") + ", device " + c->id),
      1u);
  auto records = signInsForTest(*server);
  ASSERT_TRUE(records && !records->empty());
  // Only the relay flow delivers an authorization code, and marks it as the browser's.
  EXPECT_EQ(records->back().appleCode.empty(), !p.relay);
  EXPECT_EQ(records->back().appleRedirect, p.relay ? "browser" : "");
}

INSTANTIATE_TEST_SUITE_P(
    Providers, BrowserSignIn,
    ::testing::Values(
        BrowserCase{"Pkce", "google", "Google", LocalhostOver::Resolver, "127.0.0.1", false},
        BrowserCase{"Relay", "apple", "Apple", LocalhostOver::Resolver, "127.0.0.1", true},
        BrowserCase{"LocalhostOverIpv6", "microsoft", "Microsoft", LocalhostOver::V6, "::1", false},
        BrowserCase{"LocalhostOverIpv4", "microsoft", "Microsoft", LocalhostOver::V4, "127.0.0.1",
                    false}),
    [](const auto& info) { return info.param.name; });

// ---- e-mail ----------------------------------------------------------------------------------

std::string codeFor(svc::Server& server, const std::string& email) {
  auto code = emailCodeForTest(server, email);
  EXPECT_TRUE(code) << code.error().text();
  return code ? *code : "";
}

TEST_F(SignIn, EmailCodeThenResetThenPasswordAndASecondDevice) {
  auto a = core();
  const std::string typed = "  Ann@Example.COM ";  // as a user might type it
  ASSERT_EQ(a->error("email_code", {{"email", typed}, {"purpose", "signin"}}), "");
  ASSERT_EQ(a->error("email_code_signin",
                     {{"email", typed}, {"code", " " + codeFor(*server, kAnn) + "\n"}}),
            "");
  std::string account = expectSignedIn(*a, "email", kAnn)["account"].value("id", "");

  ASSERT_EQ(a->error("sign_out"), "");
  EXPECT_TRUE(eventually([&] { return signedOut(a->snapshot()); }, 30s, kLookEvery))
      << a->snapshot().dump();

  // A reset sets the password and signs in to the same account.
  ASSERT_EQ(a->error("email_code", {{"email", kAnn}, {"purpose", "reset"}}), "");
  ASSERT_EQ(a->error("email_reset",
                     {{"email", kAnn}, {"code", codeFor(*server, kAnn)}, {"password", kPassword}}),
            "");
  EXPECT_EQ(expectSignedIn(*a, "email", kAnn)["account"].value("id", ""), account);
  ASSERT_EQ(a->error("sign_out"), "");
  EXPECT_TRUE(eventually([&] { return signedOut(a->snapshot()); }, 30s, kLookEvery));

  // The account service's own sentence for a wrong password; nothing changes.
  EXPECT_EQ(a->error("email_login", {{"email", kAnn}, {"password", "wrong horse"}}),
            "The e-mail address or password is not right.");
  EXPECT_TRUE(signedOut(a->snapshot()));
  ASSERT_EQ(a->error("email_login", {{"email", kAnn}, {"password", kPassword}}), "");
  EXPECT_EQ(expectSignedIn(*a, "email", kAnn)["account"].value("id", ""), account);

  // A second computer signing in to the same account: each learns the other from the
  // service's device list.
  auto b = core();
  ASSERT_EQ(b->error("email_login", {{"email", " ANN@example.com"}, {"password", kPassword}}), "");
  EXPECT_EQ(expectSignedIn(*b, "email", kAnn)["account"].value("id", ""), account);
  auto lists = [&](SignInCore& c, const std::string& other) {
    auto p = c.peers();
    return std::find(p.begin(), p.end(), other) != p.end();
  };
  EXPECT_TRUE(eventually([&] { return lists(*a, b->id); }, 30s, kLookEvery)) << a->id;
  EXPECT_TRUE(eventually([&] { return lists(*b, a->id); }, 30s, kLookEvery)) << b->id;
}

// ---- the app's own token sign-ins ------------------------------------------------------------

struct TokenCase {
  std::string name;
  std::string method;
  std::string aud;   // the client the token was made for
  std::string code;  // the authorization code that came with it
  std::string provider;
};

void PrintTo(const TokenCase& c, std::ostream* os) { *os << c.name; }

class TokenSignIn : public SignIn, public ::testing::WithParamInterface<TokenCase> {};

TEST_P(TokenSignIn, EndsSignedInConnectedWithATokenHandedOver) {
  const auto& p = GetParam();
  auto c = core();
  json args = {{"token", idTokenFor(*c, "bob-sub", "bob@example.com", p.aud)}};
  if (!p.code.empty()) args["code"] = p.code;
  ASSERT_EQ(c->error(p.method, args), "");
  expectSignedIn(*c, p.provider, "bob@example.com");
  EXPECT_EQ(c->logCount("signed in: account "), 1u);
  auto records = signInsForTest(*server);
  ASSERT_TRUE(records && !records->empty());
  EXPECT_EQ(records->back().appleCode, p.code);
  // Not through the browser: the code is the app's own.
  EXPECT_EQ(records->back().appleRedirect, "");
}

INSTANTIATE_TEST_SUITE_P(Methods, TokenSignIn,
                         ::testing::Values(TokenCase{"AppleSignIn", "apple_sign_in", kRelayClient,
                                                     "apple-code-1", "apple"},
                                           TokenCase{"TestSignIn", "test_sign_in", kPkceClient, "",
                                                     "test"}),
                         [](const auto& info) { return info.param.name; });

// ---- the ways out ----------------------------------------------------------------------------

TEST_F(SignIn, SignOutAndDeleteAccountEndSignedOutNotRemoved) {
  auto c = core();
  testSignIn(*c, "ann-sub", kAnn);
  std::string account = expectSignedIn(*c, "test", kAnn)["account"].value("id", "");

  ASSERT_EQ(c->error("sign_out"), "");
  EXPECT_TRUE(eventually([&] { return signedOut(c->snapshot()); }, 30s, kLookEvery))
      << c->snapshot().dump();
  // The coordination service forgot the device.
  EXPECT_TRUE(eventually(
      [&] {
        auto list = devicesForTest(*server, account);
        return list && list->empty();
      },
      30s, kLookEvery));

  // Back in to the same account, then delete it.
  testSignIn(*c, "ann-sub", kAnn);
  EXPECT_EQ(expectSignedIn(*c, "test", kAnn)["account"].value("id", ""), account);
  ASSERT_EQ(c->error("delete_account"), "");
  EXPECT_TRUE(eventually([&] { return signedOut(c->snapshot()); }, 30s, kLookEvery))
      << c->snapshot().dump();
  EXPECT_EQ(c->logCount("account deleted"), 1u);

  // The account is gone at the account service: the same person now gets a new one.
  testSignIn(*c, "ann-sub", kAnn);
  EXPECT_NE(expectSignedIn(*c, "test", kAnn)["account"].value("id", ""), account);
}

// ---- the device name -------------------------------------------------------------------------

// The names in the snapshot's status rows, by device ID.
std::map<std::string, std::string> rowNames(const json& snapshot) {
  std::map<std::string, std::string> out;
  if (!snapshot["devices"].is_array()) return out;
  for (const auto& row : snapshot["devices"]) out[row.value("id", "")] = row.value("name", "");
  return out;
}

// A name given right after signing in, while the new service connection is not up yet,
// reaches the service once it is and, from it, the rows of both devices.
TEST_F(SignIn, ARenameRightAfterSignInReachesBothDevicesRows) {
  auto a = core();
  auto b = core();
  auto signInAndRename = [&](SignInCore& c, const std::string& name) {
    // The service refuses this device's sessions until the rename is done: on loopback the
    // connection would otherwise be up before the rename, as it rarely is over the internet.
    svc::Faults notYet;
    notYet.device = c.id;
    notYet.refuseAuth = "not yet";
    setFaultsForTest(*server, notYet);
    testSignIn(c, "ann-sub", kAnn);
    ASSERT_EQ(c.error("rename_device", {{"name", name}}), "");
    EXPECT_FALSE(c.snapshot()["service"].value("connected", true));
    setFaultsForTest(*server, {});
  };
  signInAndRename(*a, "Ann's desk");
  signInAndRename(*b, "Ann's laptop");
  for (SignInCore* c : {a.get(), b.get()}) {
    json s;
    EXPECT_TRUE(eventually(
        [&] {
          s = c->snapshot();
          auto names = rowNames(s);
          return names[a->id] == "Ann's desk" && names[b->id] == "Ann's laptop";
        },
        30s, kLookEvery))
        << c->id << ": " << s.dump();
    EXPECT_EQ(s.value("device_name", ""), c == a.get() ? "Ann's desk" : "Ann's laptop");
  }
}

// ---- answers lacking what the call needs -----------------------------------------------------

struct LackingCase {
  std::string name;
  std::string path;
  std::string error;
};

void PrintTo(const LackingCase& c, std::ostream* os) { *os << c.name; }

class LackingAnswer : public SignIn, public ::testing::WithParamInterface<LackingCase> {};

// A 200 answer without its value is a failure, and the core stays as it was: signed out, with
// no token cached (a later sign-out sends the account service nothing to act on).
TEST_P(LackingAnswer, FailsTheSignInAndStoresNothing) {
  const auto& p = GetParam();
  auto c = core();
  setHttpFaultsForTest(*server, {svc::HttpFault::lacking(p.path)});
  EXPECT_EQ(c->error("test_sign_in", {{"token", idTokenFor(*c, "ann-sub", kAnn)}}), p.error);
  auto s = c->snapshot();
  EXPECT_FALSE(s.value("signed_in", true)) << s.dump();
  EXPECT_FALSE(s.contains("account")) << s.dump();
  EXPECT_FALSE(s["service"].value("connected", true));
}

INSTANTIATE_TEST_SUITE_P(Paths, LackingAnswer,
                         ::testing::Values(LackingCase{"AccountToken", "/v1/app/signin",
                                                       "the account service sent no token"},
                                           LackingCase{"JoinAccount", "/v1/join",
                                                       "the service sent no account"}),
                         [](const auto& info) { return info.param.name; });

// ---- the token loop after a restart ----------------------------------------------------------

struct LoopCase {
  std::string name;
  std::vector<svc::HttpFault> http;
  bool refuseTokenRequest;  // the coordination service refuses "token" with "signed out"
  std::string logLine;
  bool removed;
};

void PrintTo(const LoopCase& c, std::ostream* os) { *os << c.name; }

class TokenLoopAtStart : public SignIn, public ::testing::WithParamInterface<LoopCase> {};

// Reopened, the core has no cached token: its first hand-over asks the account service for
// one. Only the account service's own "signed out" ends the device's part in the account.
TEST_P(TokenLoopAtStart, HandlesTheAccountServicesAnswer) {
  const auto& p = GetParam();
  auto c = core();
  testSignIn(*c, "ann-sub", kAnn);
  std::string account = expectSignedIn(*c, "test", kAnn)["account"].value("id", "");
  EXPECT_EQ(WEXITSTATUS(c->close()), 0);

  setHttpFaultsForTest(*server, p.http);
  if (p.refuseTokenRequest) {
    svc::Faults f;
    f.requests = svc::RequestFault::Refuse;
    f.refuseText = "signed out";
    setFaultsForTest(*server, f);
  }
  c->open();
  ASSERT_TRUE(eventually([&] { return c->logCount(p.logLine) > 0; }, 40s, kLookEvery)) << c->log();
  if (p.removed) {
    // Marked removed, and the coordination service connection is closed too.
    EXPECT_TRUE(eventually(
        [&] {
          auto s = c->snapshot();
          return s.value("removed", false) && !s["service"].value("connected", true);
        },
        30s, kLookEvery))
        << c->snapshot().dump();
    EXPECT_TRUE(waitOnlineForTest(*server, account, c->id, false, 20s));
    auto s = c->snapshot();
    EXPECT_EQ(s["account"].value("id", ""), account);  // the record itself stays
    EXPECT_EQ(c->logCount(p.logLine), 1u);
  } else {
    auto s = c->snapshot();
    EXPECT_FALSE(s.value("removed", true)) << s.dump();
    EXPECT_TRUE(s.value("signed_in", false)) << s.dump();
    EXPECT_TRUE(waitOnlineForTest(*server, account, c->id, true, 20s));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, TokenLoopAtStart,
    ::testing::Values(
        LoopCase{"SignedOutByTheAccountService",
                 {svc::HttpFault::signedOut("/v1/app/token/challenge")},
                 false,
                 "account: this computer was signed out on the Varnel account",
                 true},
        LoopCase{
            "SignedOutFromTheCoordinationService", {}, true, "account token: signed out", false},
        LoopCase{"NoChallenge",
                 {svc::HttpFault::lacking("/v1/app/token/challenge")},
                 false,
                 "account token: the account service sent no challenge",
                 false},
        LoopCase{"NoToken",
                 {svc::HttpFault::lacking("/v1/app/token")},
                 false,
                 "account token: the account service sent no token",
                 false}),
    [](const auto& info) { return info.param.name; });

// ---- a failed sign-in leaves the token of the account it is in ------------------------------

// The join names another device, so the sign-in to Bob's account fails after the account
// service issued a token for it. Deleting the account afterwards must delete Ann's, the one
// this computer is signed in to, and leave Bob's alone.
TEST_F(SignIn, FailedSignInLeavesTheCurrentAccountsToken) {
  auto c = core();
  testSignIn(*c, "ann-sub", kAnn);
  std::string ann = expectSignedIn(*c, "test", kAnn)["account"].value("id", "");

  std::string bob = halfFailedSignInToBob(*c);
  ASSERT_FALSE(bob.empty());
  ASSERT_NE(bob, ann);
  auto s = c->snapshot();
  EXPECT_EQ(s["account"].value("id", ""), ann) << s.dump();

  ASSERT_EQ(c->error("delete_account"), "");
  EXPECT_TRUE(eventually([&] { return signedOut(c->snapshot()); }, 30s, kLookEvery));

  // Bob's account is still there; Ann's is gone.
  auto other = core();
  testSignIn(*other, "bob-sub", "bob@example.com");
  EXPECT_EQ(expectSignedIn(*other, "test", "bob@example.com")["account"].value("id", ""), bob);
  testSignIn(*c, "ann-sub", kAnn);
  EXPECT_NE(expectSignedIn(*c, "test", kAnn)["account"].value("id", ""), ann);
}

// The same, with the core reopened (an empty token cache) before the deletion. The half-done
// sign-in never proved this device's key at Bob's account, so the account service still names
// the device under Ann's: the fresh token is Ann's and the deletion takes Ann's account, never
// Bob's. A service that named the device under another account would have its token refused
// rather than used to delete that account.
TEST_F(SignIn, AfterAFailedSignInAndAReopenTheOtherAccountIsNeverDeleted) {
  auto c = core();
  testSignIn(*c, "ann-sub", kAnn);
  std::string ann = expectSignedIn(*c, "test", kAnn)["account"].value("id", "");
  std::string bob = halfFailedSignInToBob(*c);
  ASSERT_FALSE(bob.empty());
  svc::HttpFault bobsToken;
  bobsToken.path = "/v1/app/token";
  bobsToken.status = 200;
  bobsToken.body = R"({"account":")" + bob + R"(","token":")" + std::string(43, 'B') + R"("})";
  setHttpFaultsForTest(*server, {bobsToken});
  c->close();
  c->open();
  ASSERT_TRUE(eventually([&] { return c->snapshot()["service"].value("connected", false); }, 30s,
                         kLookEvery));
  EXPECT_EQ(c->error("delete_account"), "the account service issued a token for another account");

  // The service's own answer: once the token loop has handed Ann's token over (so that it
  // does not ask again while the account goes), the deletion takes Ann's account.
  setHttpFaultsForTest(*server, {});
  ASSERT_TRUE(waitTokensForTest(*server, c->id, 2, 40s));
  ASSERT_EQ(c->error("delete_account"), "");
  EXPECT_TRUE(eventually([&] { return signedOut(c->snapshot()); }, 30s, kLookEvery));
  auto other = core();
  testSignIn(*other, "bob-sub", "bob@example.com");
  EXPECT_EQ(expectSignedIn(*other, "test", "bob@example.com")["account"].value("id", ""), bob)
      << "Bob's account was deleted";
  testSignIn(*c, "ann-sub", kAnn);
  EXPECT_NE(expectSignedIn(*c, "test", kAnn)["account"].value("id", ""), ann);
}

// ---- pending browser sign-ins ----------------------------------------------------------------

TEST_F(SignIn, CancelledSignInShowsNothingPending) {
  auto c = core();
  EXPECT_EQ(c->error("cancel_sign_in"), "");  // nothing pending: nothing happens
  ASSERT_EQ(c->error("sign_in", {{"provider", "google"}}), "");
  ASSERT_EQ(c->snapshot().value("signing_in", ""), "Google");
  ASSERT_EQ(c->error("cancel_sign_in"), "");
  json s;
  EXPECT_TRUE(eventually(
      [&] {
        s = c->snapshot();
        return !s.contains("signing_in");
      },
      30s, kLookEvery))
      << s.dump();
  EXPECT_FALSE(s.contains("sign_in_error")) << s.dump();

  // A new sign-in starts afresh and completes.
  std::string url = c->result("sign_in", {{"provider", "google"}}).value("url", "");
  EXPECT_EQ(c->snapshot().value("signing_in", ""), "Google");
  ScriptedBrowser browser;
  auto page = browser.open(url);
  ASSERT_TRUE(page) << page.error().text();
  expectSignedIn(*c, "google", kAnn);
}

TEST_F(SignIn, ASecondSignInReplacesThePendingOne) {
  auto c = core();
  std::string first = c->result("sign_in", {{"provider", "google"}}).value("url", "");
  std::string second = c->result("sign_in", {{"provider", "apple"}}).value("url", "");
  auto s = c->snapshot();
  EXPECT_EQ(s.value("signing_in", ""), "Apple");
  EXPECT_FALSE(s.contains("sign_in_error"));

  // Whatever the first flow's page still does, it signs nothing in.
  ScriptedBrowser old;
  (void)old.open(first);
  ScriptedBrowser browser;
  auto page = browser.open(second);
  ASSERT_TRUE(page) << page.error().text();
  expectSignedIn(*c, "apple", kAnn);
}

TEST_F(SignIn, ProviderErrorLandsInTheSnapshot) {
  struct Case {
    std::string error, description, shown;
  };
  const Case cases[] = {
      {"access_denied", "", "access_denied"},
      {"access_denied", "The user said no.", "The user said no."},
  };
  auto c = core();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.shown);
    setOidcErrorForTest(*server, {k.error, k.description});
    std::string url = c->result("sign_in", {{"provider", "google"}}).value("url", "");
    ScriptedBrowser browser;
    auto page = browser.open(url);
    ASSERT_TRUE(page) << page.error().text();
    EXPECT_NE(page->body.find("Not signed in"), std::string::npos) << page->body;
    json s;
    EXPECT_TRUE(eventually(
        [&] {
          s = c->snapshot();
          return s.value("sign_in_error", "") == k.shown && !s.contains("signing_in");
        },
        30s, kLookEvery))
        << s.dump();
    EXPECT_FALSE(s.value("signed_in", true));
  }
}

// The provider's token endpoint failing: its error, or the status line of an answer that is
// not its own, reaches the page and the snapshot.
TEST_F(SignIn, TokenEndpointErrorsLandInTheSnapshot) {
  struct Case {
    svc::HttpFault fault;
    std::string shown;
  };
  const Case cases[] = {
      {svc::HttpFault::invalidGrant(), "invalid_grant"},
      {svc::HttpFault::badGateway("/oidc/token"), "token request failed: 502 Bad Gateway"},
  };
  auto c = core();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.shown);
    setHttpFaultsForTest(*server, {k.fault});
    std::string url = c->result("sign_in", {{"provider", "google"}}).value("url", "");
    ScriptedBrowser browser;
    auto page = browser.open(url);
    ASSERT_TRUE(page) << page.error().text();
    EXPECT_NE(page->body.find(k.shown), std::string::npos) << page->body;
    json s;
    EXPECT_TRUE(eventually(
        [&] {
          s = c->snapshot();
          return s.value("sign_in_error", "") == k.shown;
        },
        30s, kLookEvery))
        << s.dump();
  }
}

// ---- the loopback port ------------------------------------------------------------------------

// Another program holds [::1] at the port the flow tries first: browsers try ::1 first for
// "localhost", so the flow must move to a port whose both addresses are its own.
TEST_F(SignIn, AnIpv6PortClashMovesTheFlowToAnotherPort) {
  Fd squatter(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(squatter);
  int one = 1;
  ::setsockopt(squatter.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  sockaddr_in6 a6{};
  a6.sin6_family = AF_INET6;
  a6.sin6_addr = in6addr_loopback;
  ASSERT_EQ(::bind(squatter.get(), reinterpret_cast<sockaddr*>(&a6), sizeof a6), 0);
  ASSERT_EQ(::listen(squatter.get(), 8), 0);
  socklen_t len = sizeof a6;
  ASSERT_EQ(::getsockname(squatter.get(), reinterpret_cast<sockaddr*>(&a6), &len), 0);
  uint16_t port = ntohs(a6.sin6_port);

  auto c = core({"--first-port", std::to_string(port)});
  std::string url = c->result("sign_in", {{"provider", "microsoft"}}).value("url", "");
  EXPECT_EQ(url.find("localhost%3A" + std::to_string(port) + "%2F"), std::string::npos) << url;
  ScriptedBrowser browser(LocalhostOver::V6);
  auto page = browser.open(url);
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_EQ(page->primaryIp, "::1");
  expectSignedIn(*c, "microsoft", kAnn);
  pollfd p{squatter.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "the browser reached the other program";
}

// ---- closing -----------------------------------------------------------------------------------

// Closing a core with its token loop running and a browser sign-in waiting ends both: the
// close returns promptly and the process ends cleanly, with nothing left running into it.
TEST_F(SignIn, CloseEndsTheTokenLoopAndThePendingSignIn) {
  auto c = core();
  testSignIn(*c, "ann-sub", kAnn);
  expectSignedIn(*c, "test", kAnn);
  std::string url = c->result("sign_in", {{"provider", "google"}}).value("url", "");
  ASSERT_FALSE(url.empty());
  auto started = std::chrono::steady_clock::now();
  int status = c->close();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// ---- the waiter's deadline, on a fake clock ---------------------------------------------------

// A browser sign-in left alone for 600 s ends with the deadline's error in the snapshot. The
// App is opened in this process (the C interface runs on the real clock).
TEST_F(SignIn, ABrowserSignInLeftAloneEndsAfter600Seconds) {
  setProvidersForTest(testProviders(*server).get<std::vector<Provider>>());
  struct Restore {
    ~Restore() { setProvidersForTest(std::nullopt); }
  } restore;
  TempDir dir;
  FakeClock clock;
  AppOptions o;
  o.Service = server->url();
  o.Engine.LANPort = o.Engine.BeaconPort = o.Engine.UDPPort = -1;
  auto app = OpenApp(dir.path(), o, clock);
  ASSERT_TRUE(app) << app.error().text();
  // The engine's tasks end shortly after Stop and wait on the clock until then: they must be
  // over before the clock goes.
  struct Stop {
    std::shared_ptr<App> app;
    ~Stop() {
      auto tasks = app->engine().tasks();
      app->Stop();
      EXPECT_TRUE(tasks->waitIdle(20s));
    }
  } stop{*app};
  ASSERT_TRUE((*app)->Start());
  auto url = call(**app, "sign_in", {{"provider", "google"}});
  ASSERT_TRUE(url) << url.error().text();
  EXPECT_EQ((*app)->Snapshot().signingIn, "Google");
  clock.advance(599s);
  EXPECT_EQ((*app)->Snapshot().signingIn, "Google");
  // The waiter's wait may not have begun before the first step: step on until it ends.
  EXPECT_TRUE(eventually(
      [&] {
        clock.advance(1s);
        return (*app)->Snapshot().signInError == "context deadline exceeded";
      },
      30s, kLookEvery));
  EXPECT_EQ((*app)->Snapshot().signingIn, "");
}

}  // namespace
}  // namespace qmr
