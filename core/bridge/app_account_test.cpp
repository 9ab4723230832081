// The App's account side against qmr-service in the same process: the sign-ins, the token
// cache and the token loop on a FakeClock, the browser sign-in's pending state, sign-out and
// deletion, and the service's broken answers.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "core/account/encoding.h"
#include "core/account/http_client.h"
#include "core/base/log.h"
#include "core/base/state_file.h"
#include "core/bridge/app.h"
#include "core/bridge/dispatcher.h"
#include "services/server.h"
#include "services/server_testing.h"
#include "tests/support/await.h"
#include "tests/support/fails_with.h"
#include "tests/support/fake_clock.h"
#include "tests/support/local_service.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace qmr {
namespace {

using namespace std::chrono_literals;
using qmr::testing::FailsWith;

constexpr const char* kClient = "quillmere-test";

// Many looks read the log file: one a millisecond is enough.
constexpr auto kLookEvery = 1ms;

class AppAccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = server.start();
    ASSERT_TRUE(s) << s.error().text();
    setOidcClientForTest(*server, {kClient, ""});
    // Every account request of these tests goes to the in-process service.
    env.emplace(std::vector<std::pair<std::string, std::optional<std::string>>>{
        {"QMR_ACCOUNT", server->url() + "/"}});
    open();
  }
  void TearDown() override {
    close();
    setProvidersForTest(std::nullopt);
    setDebugEnabled(false);
  }

  // Opens and starts the App; `prepare` edits the configuration first (and saves it).
  void open(const std::function<void(Config&)>& prepare = nullptr) {
    AppOptions o;
    o.Engine.LANPort = o.Engine.BeaconPort = o.Engine.UDPPort = -1;
    o.Service = server->url();
    o.serviceForTest.limits.close = 2s;
    o.accountRequestForTest = [this](const std::shared_ptr<Context>& ctx, std::string_view method,
                                     const std::string& base, std::string_view path,
                                     const std::optional<AccountBody>& body,
                                     std::string_view token) {
      {
        std::lock_guard l(requestsMu);
        requests.push_back(std::string(method) + " " + std::string(path));
        std::string whole =
            std::string(method) + " " + base + std::string(path) + " " + std::string(token);
        for (const auto& [k, v] : body.value_or(AccountBody{})) whole += " " + k + "=" + v;
        sent.push_back(std::move(whole));
      }
      if (beforeRequest) beforeRequest(path);
      auto r = accountRequest(ctx, method, base, path, body, token);
      if (afterRequest) afterRequest(path, r);
      return r;
    };
    auto a = OpenApp(dir.path(), o, clock);
    ASSERT_TRUE(a) << a.error().text();
    app = *a;
    if (prepare) {
      app->engine().withConfig([&](Config& c) {
        prepare(c);
        ASSERT_TRUE(c.save());
      });
    }
    ASSERT_TRUE(app->Start());
  }
  void close() {
    if (!app) return;
    auto tasks = app->engine().tasks();
    std::weak_ptr<App> gone = app;
    app->Stop();
    app.reset();
    // The token loop and the sign-in waiters ended with Stop: nothing keeps the App.
    EXPECT_TRUE(gone.expired());
    EXPECT_TRUE(tasks->waitIdle(20s));
  }

  // The account-service requests made since the last call, "METHOD /path" each.
  std::vector<std::string> takeRequests() {
    std::lock_guard l(requestsMu);
    return std::exchange(requests, {});
  }

  std::string mint(const std::string& sub, const std::string& email) {
    svc::IdTokenClaims c;
    c.aud = kClient;
    c.sub = sub;
    c.email = email;
    c.nonce = DeviceNonce(app->identity().pub);
    auto t = mintIdTokenForTest(*server, c);
    EXPECT_TRUE(t) << t.error().text();
    return t ? *t : "";
  }

  MethodResult testSignIn(const std::string& sub = "ann",
                          const std::string& email = "ann@example.com") {
    return call(*app, "test_sign_in", {{"token", mint(sub, email)}});
  }

  std::optional<Account> account() {
    return app->engine().withConfig([](Config& c) { return c.account; });
  }
  bool removed() {
    return app->engine().withConfig([](Config& c) { return c.removed; });
  }
  bool connected() { return app->Snapshot().service.connected; }

  // The token loop is in its 15 s wait after a pass.
  bool loopWaiting() {
    auto want = clock.now() + 15s;
    for (auto d : clock.waiterDeadlines()) {
      if (d == want) return true;
    }
    return false;
  }
  // Hand-overs the coordination service has answered.
  int handOvers() { return log.count("debug: service <- reply"); }
  // Moves to the loop's next pass and waits until it is over.
  void nextPass() {
    ASSERT_TRUE(eventually([&] { return loopWaiting(); }, 20s, kLookEvery));
    clock.advance(15s);
    ASSERT_TRUE(eventually([&] { return loopWaiting(); }, 20s, kLookEvery));
  }
  // Signs Ann in (debug lines on, for handOvers) and waits until the token loop has handed the
  // connection its first token and waits for its next pass. The first pass may have found the
  // connection not ready yet; the next one hands over.
  void signInAndAwaitFirstHandOver() {
    setDebugEnabled(true);
    ASSERT_TRUE(testSignIn());
    ASSERT_TRUE(eventually([&] { return connected(); }, 20s, kLookEvery));
    ASSERT_TRUE(eventually([&] { return loopWaiting(); }, 20s, kLookEvery));
    if (handOvers() == 0) nextPass();
    ASSERT_TRUE(eventually([&] { return handOvers() == 1 && loopWaiting(); }, 20s, kLookEvery));
  }

  // Ends the token loop (its next pass finds the account not registered), so a test can move
  // the clock without the loop's own requests.
  void endLoop() {
    app->engine().withConfig([](Config& c) { c.account->varnel = false; });
    ASSERT_TRUE(eventually([&] { return loopWaiting() || !app->tokenLoopRunningForTest(); }, 20s,
                           kLookEvery));
    clock.advance(15s);
    ASSERT_TRUE(eventually([&] { return !app->tokenLoopRunningForTest(); }, 20s, kLookEvery));
    app->engine().withConfig([](Config& c) { c.account->varnel = true; });
    takeRequests();
  }

  // The token the App would use now, made without a request when it is cached.
  std::string cachedToken() {
    takeRequests();
    auto t = app->accountToken(Context::withTimeout(Context::root(), 10s));
    EXPECT_TRUE(t) << t.error().text();
    EXPECT_EQ(takeRequests(), std::vector<std::string>{}) << "the token was not cached";
    return t ? *t : "";
  }

  LogCapture log;
  FakeClock clock;
  TempDir dir;
  LocalService server;
  std::optional<ScopedEnv> env;
  std::mutex requestsMu;
  std::vector<std::string> requests;
  std::vector<std::string> sent;  // every request whole: method, address, token, body
  std::shared_ptr<App> app;
  std::function<void(std::string_view, const Result<AccountAnswer>&)> afterRequest;
  std::function<void(std::string_view)> beforeRequest;
};

// The loop's "signed out" verdict arriving after SignOut finished speaks of an account the
// device has left: it must not mark the signed-out device removed.
TEST_F(AppAccountTest, ALateSignedOutVerdictAfterSignOutChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(signInAndAwaitFirstHandOver());
  std::mutex m;
  std::condition_variable cv;
  bool held = false, release = false;
  beforeRequest = [&](std::string_view path) {
    if (path != "/v1/app/token/challenge") return;
    std::unique_lock l(m);
    if (held) return;
    held = true;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
  };
  clock.advance(600s);
  {
    std::unique_lock l(m);
    ASSERT_TRUE(cv.wait_for(l, 20s, [&] { return held; }));
  }
  ASSERT_TRUE(app->SignOut());
  EXPECT_FALSE(account());
  EXPECT_FALSE(removed());
  {
    std::lock_guard l(m);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(eventually([&] { return !app->tokenLoopRunningForTest(); }, 20s, kLookEvery));
  beforeRequest = nullptr;
  EXPECT_FALSE(removed()) << "signed out, yet marked removed";
  EXPECT_FALSE(app->Snapshot().removed);
}

// A token-loop fetch that ends after a sign-in to another account must not replace the new
// account's cached token with the old account's.
TEST_F(AppAccountTest, ALateLoopFetchKeepsTheNewAccountsToken) {
  ASSERT_NO_FATAL_FAILURE(signInAndAwaitFirstHandOver());
  std::mutex m;
  std::condition_variable cv;
  bool held = false, release = false;
  std::string lateToken;
  afterRequest = [&](std::string_view path, const Result<AccountAnswer>& r) {
    if (path != "/v1/app/token") return;
    std::unique_lock l(m);
    if (held) return;
    held = true;
    lateToken = r ? r->token : "";
    cv.notify_all();
    cv.wait(l, [&] { return release; });
  };
  clock.advance(600s);  // cache stale, hand-over due: the loop fetches
  {
    std::unique_lock l(m);
    ASSERT_TRUE(cv.wait_for(l, 20s, [&] { return held; }));
  }
  ASSERT_FALSE(lateToken.empty());
  ASSERT_TRUE(testSignIn("bob", "bob@example.com"));
  std::string bobAccount = account()->id;
  {
    std::lock_guard l(m);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(eventually([&] { return loopWaiting(); }, 20s, kLookEvery));
  afterRequest = nullptr;
  EXPECT_NE(cachedToken(), lateToken) << "the cache holds the token fetched for the account "
                                         "signed in before, while the configuration names "
                                      << bobAccount;
}

TEST_F(AppAccountTest, TokenSignInRegistersConnectsAndCachesTheToken) {
  auto r =
      call(*app, "apple_sign_in", {{"token", mint("ann", "ann@example.com")}, {"code", "c0de"}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->is_null());
  auto acct = account();
  ASSERT_TRUE(acct);
  EXPECT_EQ(acct->provider, "apple");
  EXPECT_EQ(acct->display, "ann@example.com");
  EXPECT_TRUE(acct->varnel);
  EXPECT_FALSE(removed());
  EXPECT_EQ(takeRequests(), std::vector<std::string>{"POST /v1/app/signin"});
  // Not through the browser: the code goes along, the browser mark does not.
  auto ins = signInsForTest(*server);
  ASSERT_TRUE(ins);
  ASSERT_EQ(ins->size(), 1u);
  EXPECT_EQ(ins->back().appleCode, "c0de");
  EXPECT_EQ(ins->back().appleRedirect, "");
  EXPECT_EQ(log.count("signed in: account " + acct->id + ", device " + app->identity().id), 1);
  EXPECT_TRUE(eventually([&] { return connected(); }, 20s, kLookEvery));
  auto saved = readRegularFile(dir.file("config.json"));
  ASSERT_TRUE(saved);
  EXPECT_NE(saved->find("\"varnel\": true"), std::string::npos) << *saved;
  // The sign-in's own token is what the next caller gets.
  EXPECT_EQ(cachedToken().size(), 43u);
}

TEST_F(AppAccountTest, EmailCodeSignInThenSignOut) {
  ASSERT_TRUE(call(*app, "email_code", {{"email", " Ann@Example.COM "}, {"purpose", "x"}}));
  auto code = emailCodeForTest(*server, "ann@example.com");
  ASSERT_TRUE(code) << code.error().text();
  auto wrong = call(*app, "email_code_signin", {{"email", "ann@example.com"}, {"code", "000000"}});
  if (*code != "000000") {
    ASSERT_FALSE(wrong);
    EXPECT_THAT(
        wrong, FailsWith(Code::Invalid, "That code is not right. Check the e-mail and try again."));
    EXPECT_FALSE(account());
  }
  auto in =
      call(*app, "email_code_signin", {{"email", "ANN@example.com"}, {"code", " " + *code + " "}});
  ASSERT_TRUE(in) << in.error().text();
  auto acct = account();
  ASSERT_TRUE(acct);
  EXPECT_EQ(acct->provider, "email");
  EXPECT_EQ(acct->display, "ann@example.com");
  EXPECT_TRUE(acct->varnel);
  ASSERT_TRUE(eventually([&] { return connected(); }, 20s, kLookEvery));
  takeRequests();

  auto out = call(*app, "sign_out", {});
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_FALSE(account());
  EXPECT_FALSE(removed());
  EXPECT_FALSE(connected());
  // The cached token was used to sign the device out at the account service, which now
  // answers "signed out" for it.
  EXPECT_EQ(takeRequests(), std::vector<std::string>{"DELETE /v1/app/device"});
  auto after = app->accountToken(Context::withTimeout(Context::root(), 10s));
  ASSERT_FALSE(after);
  EXPECT_EQ(serviceErrorText(after.error()), "signed out");
  EXPECT_EQ(takeRequests(), std::vector<std::string>{"POST /v1/app/token/challenge"});
}

// Only the verifier made on the device goes out: no request of the sign-up, the sign-in by
// password or the reset carries the password, plain or in the encodings a slip would use.
TEST_F(AppAccountTest, ThePasswordNeverLeavesTheDevice) {
  const std::string first = "Tr0ub4dor & 3 horses", second = "pässwörd ist geheim";
  auto leaks = [&](const std::string& password) {
    std::vector<std::string> forms = {password};
    const std::vector<uint8_t> bytes(password.begin(), password.end());
    forms.push_back(base64Std(bytes));
    forms.push_back(base64UrlNoPad(bytes));
    std::vector<std::string> found;
    std::lock_guard l(requestsMu);
    for (const auto& r : sent)
      for (const auto& f : forms)
        if (r.find(f) != std::string::npos) found.push_back(r);
    return found;
  };
  auto codeFor = [&] {
    EXPECT_TRUE(call(*app, "email_code", {{"email", "ann@example.com"}}));
    auto code = emailCodeForTest(*server, "ann@example.com");
    EXPECT_TRUE(code) << code.error().text();
    return code ? *code : "";
  };

  auto up = call(*app, "email_signup",
                 {{"email", "ann@example.com"}, {"code", codeFor()}, {"password", first}});
  ASSERT_TRUE(up) << up.error().text();
  ASSERT_TRUE(call(*app, "sign_out", {}));
  auto in = call(*app, "email_login", {{"email", "ann@example.com"}, {"password", first}});
  ASSERT_TRUE(in) << in.error().text();
  ASSERT_TRUE(call(*app, "sign_out", {}));
  auto reset = call(*app, "email_reset",
                    {{"email", "ann@example.com"}, {"code", codeFor()}, {"password", second}});
  ASSERT_TRUE(reset) << reset.error().text();
  auto wrong = call(*app, "email_login", {{"email", "ann@example.com"}, {"password", first}});
  EXPECT_FALSE(wrong);

  {
    std::lock_guard l(requestsMu);
    EXPECT_GE(sent.size(), 6u);  // the codes, the three sign-ins, the sign-out, the wrong one
  }
  EXPECT_EQ(leaks(first), std::vector<std::string>{});
  EXPECT_EQ(leaks(second), std::vector<std::string>{});
  // What did go out is the verifier of each password.
  auto v = passwordVerifier("ann@example.com", second);
  ASSERT_TRUE(v);
  std::lock_guard l(requestsMu);
  EXPECT_TRUE(std::any_of(sent.begin(), sent.end(),
                          [&](const std::string& r) { return r.find(*v) != std::string::npos; }));
}

TEST_F(AppAccountTest, SignOutWhileOfflineStillSignsOutAndForgetsTheToken) {
  ASSERT_TRUE(testSignIn());
  ASSERT_TRUE(eventually([&] { return connected(); }, 20s, kLookEvery));
  server->stop();
  ASSERT_TRUE(eventually([&] { return !connected(); }, 20s, kLookEvery));
  auto out = call(*app, "sign_out", {});
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_FALSE(account());
  EXPECT_FALSE(removed());
  EXPECT_THAT(app->service(), FailsWith(Code::Unavailable, "Not signed in."));
  takeRequests();
  auto t = app->accountToken(Context::withTimeout(Context::root(), 10s));
  ASSERT_FALSE(t);
  EXPECT_THAT(t, FailsWith(Code::Unavailable, "No connection. Try again when you're online."));
  EXPECT_EQ(takeRequests(), std::vector<std::string>{"POST /v1/app/token/challenge"});
}

// A 200 answer that lacks the one value the call needs is a failure, and nothing is kept.
TEST_F(AppAccountTest, AnswersLackingTheirValueFail) {
  struct Case {
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {"/v1/app/signin", "the account service sent no token"},
      {"/v1/join", "the service sent no account"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    setHttpFaultsForTest(*server, {svc::HttpFault::lacking(c.path)});
    auto r = testSignIn();
    ASSERT_FALSE(r);
    EXPECT_THAT(r, FailsWith(Code::Protocol, c.want));
    EXPECT_FALSE(account());
    EXPECT_THAT(app->service(), FailsWith(Code::Unavailable, "Not signed in."));
    EXPECT_EQ(log.count("signed in:"), 0);
  }

  setHttpFaultsForTest(*server, {});
  ASSERT_TRUE(testSignIn());
  endLoop();
  std::string token = cachedToken();
  clock.advance(600s);  // the cached token is now too old
  const Case tokenCases[] = {
      {"/v1/app/token/challenge", "the account service sent no challenge"},
      {"/v1/app/token", "the account service sent no token"},
  };
  for (const auto& c : tokenCases) {
    SCOPED_TRACE(c.path);
    setHttpFaultsForTest(*server, {svc::HttpFault::lacking(c.path)});
    auto t = app->accountToken(Context::withTimeout(Context::root(), 10s));
    ASSERT_FALSE(t);
    EXPECT_THAT(t, FailsWith(Code::Protocol, c.want));
  }
  setHttpFaultsForTest(*server, {svc::HttpFault::serverErrorText("/v1/app/token/challenge")});
  auto t = app->accountToken(Context::withTimeout(Context::root(), 10s));
  ASSERT_FALSE(t);
  EXPECT_THAT(t, FailsWith(Code::Unavailable, "500 Internal Server Error"));
  EXPECT_TRUE(isServiceError(t.error()));

  // None of them touched the cache: the next call still fetches, exactly once.
  setHttpFaultsForTest(*server, {});
  takeRequests();
  auto fresh = app->accountToken(Context::withTimeout(Context::root(), 10s));
  ASSERT_TRUE(fresh) << fresh.error().text();
  EXPECT_NE(*fresh, token);
  EXPECT_EQ(takeRequests(),
            (std::vector<std::string>{"POST /v1/app/token/challenge", "POST /v1/app/token"}));
  EXPECT_EQ(cachedToken(), *fresh);
}

TEST_F(AppAccountTest, TokenCacheLastsSixHundredSeconds) {
  ASSERT_TRUE(testSignIn());
  endLoop();
  app->setAccountToken("");
  auto fetched = app->accountToken(Context::withTimeout(Context::root(), 10s));
  ASSERT_TRUE(fetched) << fetched.error().text();
  std::string first = cachedToken();
  EXPECT_EQ(first, *fetched);
  clock.advance(599s);
  EXPECT_EQ(cachedToken(), first);
  clock.advance(1s);
  takeRequests();
  auto renewed = app->accountToken(Context::withTimeout(Context::root(), 10s));
  ASSERT_TRUE(renewed) << renewed.error().text();
  EXPECT_NE(*renewed, first);
  EXPECT_EQ(takeRequests(),
            (std::vector<std::string>{"POST /v1/app/token/challenge", "POST /v1/app/token"}));
  EXPECT_EQ(cachedToken(), *renewed);
  app->setAccountToken("");
  auto again = app->accountToken(Context::withTimeout(Context::root(), 10s));
  ASSERT_TRUE(again);
  EXPECT_EQ(takeRequests().size(), 2u);
}

// A sign-in that fails after the account service gave a token leaves the earlier account and
// its token in place: a later sign-out or deletion must not act on the other account.
TEST_F(AppAccountTest, FailedSignInKeepsTheEarlierAccountAndToken) {
  ASSERT_TRUE(testSignIn("ann", "ann@example.com"));
  auto ann = account();
  ASSERT_TRUE(ann);
  std::string annToken = cachedToken();

  svc::HttpFault other;
  other.path = "/v1/join";
  other.status = 200;
  other.body = R"({"account":"someone","device":"AAAAAAAAAAAAAAAA","devices":null})";
  setHttpFaultsForTest(*server, {other});
  auto r = testSignIn("bob", "bob@example.com");
  ASSERT_FALSE(r);
  EXPECT_THAT(r, FailsWith(Code::Protocol, "the service registered a different device"));
  EXPECT_EQ(account()->id, ann->id);
  EXPECT_EQ(cachedToken(), annToken);

  // A configuration that cannot be saved fails the sign-in and keeps the earlier record.
  setHttpFaultsForTest(*server, {});
  ASSERT_EQ(::mkdir(dir.file("config.json.tmp").c_str(), 0700), 0);
  auto unsaved = testSignIn("bob", "bob@example.com");
  ASSERT_FALSE(unsaved);
  EXPECT_NE(unsaved.error().text(), "");
  EXPECT_EQ(account()->id, ann->id);
  EXPECT_EQ(account()->display, "ann@example.com");
  EXPECT_EQ(cachedToken(), annToken);
  ASSERT_EQ(::rmdir(dir.file("config.json.tmp").c_str()), 0);
}

TEST_F(AppAccountTest, TokenLoopHandsOverOnceThenEvery600sAndOnANewConnection) {
  ASSERT_NO_FATAL_FAILURE(signInAndAwaitFirstHandOver());
  takeRequests();
  for (int i = 0; i < 38; i++) nextPass();  // 570 s more: nothing is due
  EXPECT_EQ(handOvers(), 1);
  EXPECT_EQ(takeRequests(), std::vector<std::string>{});
  nextPass();
  nextPass();  // 600 s after the hand-over at the latest: a new token, handed over
  EXPECT_TRUE(eventually([&] { return handOvers() == 2; }, 20s, kLookEvery));
  EXPECT_EQ(takeRequests(),
            (std::vector<std::string>{"POST /v1/app/token/challenge", "POST /v1/app/token"}));

  // A new connection gets a token at the loop's next pass, from the cache.
  app->startService();
  ASSERT_TRUE(eventually([&] { return connected(); }, 20s, kLookEvery));
  nextPass();
  EXPECT_TRUE(eventually([&] { return handOvers() == 3; }, 20s, kLookEvery));
  EXPECT_EQ(takeRequests(), std::vector<std::string>{});
  nextPass();
  EXPECT_EQ(handOvers(), 3);
}

TEST_F(AppAccountTest, TokenLoopHandsOverAgainWhenTheSameConnectionReconnects) {
  ASSERT_NO_FATAL_FAILURE(signInAndAwaitFirstHandOver());

  // The service restarts on the same address: the connection comes back with a new session.
  server->stop();
  ASSERT_TRUE(eventually([&] { return !connected(); }, 20s, kLookEvery));
  auto again = server.start();
  ASSERT_TRUE(again) << again.error().text();
  ASSERT_TRUE(eventually(
      [&] {
        for (auto d : clock.waiterDeadlines()) {
          if (d == clock.now() + 1s) return true;  // the connection's first back-off
        }
        return false;
      },
      20s, kLookEvery));
  clock.advance(1s);
  ASSERT_TRUE(eventually([&] { return connected(); }, 20s, kLookEvery));
  EXPECT_EQ(handOvers(), 1);
  clock.advance(14s);  // the loop's next pass
  EXPECT_TRUE(eventually([&] { return handOvers() == 2; }, 20s, kLookEvery));
  ASSERT_TRUE(eventually([&] { return loopWaiting(); }, 20s, kLookEvery));
  nextPass();
  EXPECT_EQ(handOvers(), 2);
}

TEST_F(AppAccountTest, TokenLoopSignedOutByTheAccountServiceMarksRemoved) {
  ASSERT_TRUE(testSignIn());
  ASSERT_TRUE(eventually([&] { return connected(); }, 20s, kLookEvery));
  ASSERT_TRUE(eventually([&] { return loopWaiting(); }, 20s, kLookEvery));
  // The same words from the coordination service are only a failed hand-over.
  svc::Faults refuse;
  refuse.requests = svc::RequestFault::Refuse;
  refuse.refuseText = "signed out";
  setFaultsForTest(*server, refuse);
  clock.advance(600s);
  nextPass();
  ASSERT_TRUE(
      eventually([&] { return log.count("account token: signed out") >= 1; }, 20s, kLookEvery));
  EXPECT_FALSE(removed());
  EXPECT_TRUE(connected());
  setFaultsForTest(*server, {});

  setHttpFaultsForTest(*server, {svc::HttpFault::signedOut("/v1/app/token/challenge")});
  app->setAccountToken("");
  ASSERT_TRUE(eventually([&] { return loopWaiting(); }, 20s, kLookEvery));
  clock.advance(15s);
  ASSERT_TRUE(eventually([&] { return !app->tokenLoopRunningForTest(); }, 20s, kLookEvery));
  EXPECT_TRUE(removed());
  EXPECT_FALSE(app->service().has_value());
  EXPECT_EQ(log.count("account: this computer was signed out on the Varnel account"), 1);
  EXPECT_TRUE(account());  // the record stays; only the mark is set
  auto snap = app->Snapshot();
  EXPECT_FALSE(snap.signedIn);
  EXPECT_TRUE(snap.removed);
  EXPECT_FALSE(snap.service.connected);
  EXPECT_TRUE(eventually([&] { return app->engine().getHub() == nullptr; }, 20s, kLookEvery));
  // The loop has ended: no pass asks for tokens any more.
  takeRequests();
  clock.advance(15s);
  clock.advance(600s);
  EXPECT_FALSE(loopWaiting());
  EXPECT_EQ(takeRequests(), std::vector<std::string>{});
  EXPECT_EQ(log.count("account: this computer was signed out on the Varnel account"), 1);
}

TEST_F(AppAccountTest, DeleteAccount) {
  auto notSignedIn = call(*app, "delete_account", {});
  ASSERT_FALSE(notSignedIn);
  EXPECT_THAT(notSignedIn, FailsWith(Code::Unavailable, "Not signed in."));

  ASSERT_TRUE(testSignIn());
  ASSERT_TRUE(eventually([&] { return connected(); }, 20s, kLookEvery));
  std::string id = account()->id;

  // The coordination service refuses after the account service deleted the account: the
  // refusal is the answer and the device stays signed in here.
  svc::Faults refuse;
  refuse.requests = svc::RequestFault::Refuse;
  refuse.refuseText = "not today";
  setFaultsForTest(*server, refuse);
  takeRequests();
  auto refused = call(*app, "delete_account", {});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused, FailsWith(Code::Invalid, "not today"));
  EXPECT_EQ(takeRequests(), std::vector<std::string>{"DELETE /v1/app/me"});
  EXPECT_EQ(account()->id, id);
  EXPECT_FALSE(account()->varnel);
  EXPECT_TRUE(connected());
  setFaultsForTest(*server, {});

  // The retry goes to the coordination service alone: the account service already forgot
  // the account and would refuse its revoked token.
  auto deleted = call(*app, "delete_account", {});
  ASSERT_TRUE(deleted) << deleted.error().text();
  EXPECT_EQ(takeRequests(), std::vector<std::string>{});
  EXPECT_FALSE(account());
  EXPECT_FALSE(removed());
  EXPECT_THAT(app->service(), FailsWith(Code::Unavailable, "Not signed in."));
  EXPECT_TRUE(app->engine().Devices().empty());
  EXPECT_EQ(log.count("account deleted"), 1);
  EXPECT_FALSE(devicesForTest(*server, id) && !devicesForTest(*server, id)->empty());
}

TEST_F(AppAccountTest, DeleteAccountNeedsAConnectedService) {
  ASSERT_TRUE(testSignIn());
  ASSERT_TRUE(eventually([&] { return connected(); }, 20s, kLookEvery));
  std::string id = account()->id;
  server->stop();
  ASSERT_TRUE(eventually([&] { return !connected(); }, 20s, kLookEvery));
  auto r = call(*app, "delete_account", {});
  ASSERT_FALSE(r);
  EXPECT_THAT(
      r,
      FailsWith(
          Code::Unavailable,
          "Not connected to the Quillmere service. Check the internet connection and try again."));
  EXPECT_EQ(account()->id, id);
  EXPECT_TRUE(app->service().has_value());
}

TEST_F(AppAccountTest, DeleteAccountAtBothServices) {
  ASSERT_TRUE(testSignIn());
  ASSERT_TRUE(eventually([&] { return connected(); }, 20s, kLookEvery));
  std::string id = account()->id;
  takeRequests();
  auto deleted = call(*app, "delete_account", {});
  ASSERT_TRUE(deleted) << deleted.error().text();
  EXPECT_EQ(takeRequests(), std::vector<std::string>{"DELETE /v1/app/me"});
  EXPECT_FALSE(account());
  EXPECT_FALSE(removed());
  // Signed in again with the same provider user: a new account.
  ASSERT_TRUE(testSignIn());
  EXPECT_NE(account()->id, id);
}

// A relay provider whose answer the test brings to the loopback server itself, as the
// account service's relay page would send the browser.
class BrowserSignInTest : public AppAccountTest {
 protected:
  void SetUp() override {
    AppAccountTest::SetUp();
    Provider p;
    p.ID = "relayed";
    p.Name = "Relayed";
    p.AuthURL = server->oidcIssuer() + "/authorize";
    p.ClientID = kClient;
    p.Scopes = {"email"};
    p.Loopback = "127.0.0.1";
    p.Relay = true;
    setProvidersForTest(std::vector<Provider>{p});
  }

  static std::string queryValue(const std::string& url, const std::string& key) {
    auto at = url.find("&" + key + "=");
    if (at == std::string::npos) at = url.find("?" + key + "=");
    if (at == std::string::npos) return "";
    at += key.size() + 2;
    return url.substr(at, url.find('&', at) - at);
  }

  // What the relay page would send the browser to.
  Result<HttpResponse> answer(const std::string& url, const std::string& query) {
    std::string state = queryValue(url, "state");
    std::string port = state.substr(0, state.find('.'));
    HttpRequest req;
    req.method = "GET";
    req.url = "http://127.0.0.1:" + port + "/?" + query + "&state=" + state;
    return httpExchange(Context::withTimeout(Context::root(), 10s), req, 1 << 20);
  }

  std::string pending() { return app->Snapshot().signingIn; }
  std::string signErr() { return app->Snapshot().signInError; }
};

TEST_F(BrowserSignInTest, UnknownProviderChangesNothing) {
  auto r = call(*app, "sign_in", {{"provider", "google"}});
  ASSERT_FALSE(r);
  EXPECT_THAT(r, FailsWith(Code::NotFound, "sign-in with google is not set up in this build"));
  EXPECT_EQ(pending(), "");
  auto snap = encodeSnapshot(app->Snapshot());
  EXPECT_EQ(snap["providers"].dump(), R"([{"id":"relayed","name":"Relayed"}])");
  EXPECT_FALSE(snap.contains("signing_in"));
}

TEST_F(BrowserSignInTest, RelayedAnswerSignsIn) {
  auto r = call(*app, "sign_in", {{"provider", "relayed"}});
  ASSERT_TRUE(r) << r.error().text();
  std::string url = (*r)["url"];
  EXPECT_EQ(url.rfind(server->oidcIssuer() + "/authorize?", 0), 0u) << url;
  EXPECT_EQ(pending(), "Relayed");
  EXPECT_EQ(encodeSnapshot(app->Snapshot())["signing_in"], "Relayed");

  auto page = answer(url, "code=relay-code&id_token=" + mint("cat", "cat@example.com"));
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_EQ(page->status, 200);
  ASSERT_TRUE(eventually([&] { return pending().empty(); }, 20s, kLookEvery));
  EXPECT_EQ(signErr(), "");
  auto acct = account();
  ASSERT_TRUE(acct);
  EXPECT_EQ(acct->provider, "relayed");
  EXPECT_EQ(acct->display, "cat@example.com");
  EXPECT_TRUE(acct->varnel);
  auto ins = signInsForTest(*server);
  ASSERT_TRUE(ins);
  ASSERT_FALSE(ins->empty());
  EXPECT_EQ(ins->back().appleCode, "relay-code");
  EXPECT_EQ(ins->back().appleRedirect, "browser");
}

TEST_F(BrowserSignInTest, RefusedSignInShowsItsError) {
  auto r = call(*app, "sign_in", {{"provider", "relayed"}});
  ASSERT_TRUE(r) << r.error().text();
  // A token minted for another device.
  svc::IdTokenClaims c;
  c.aud = kClient;
  c.sub = "dan";
  c.nonce = "not-this-device";
  auto token = mintIdTokenForTest(*server, c);
  ASSERT_TRUE(token);
  ASSERT_TRUE(answer((*r)["url"], "id_token=" + *token));
  ASSERT_TRUE(eventually([&] { return pending().empty(); }, 20s, kLookEvery));
  EXPECT_EQ(signErr(), "The sign-in token was made for another device.");
  EXPECT_FALSE(account());
  // A new sign-in clears the shown error.
  ASSERT_TRUE(call(*app, "sign_in", {{"provider", "relayed"}}));
  EXPECT_EQ(signErr(), "");
  EXPECT_EQ(pending(), "Relayed");
}

TEST_F(BrowserSignInTest, CancelShowsNothingPendingAtOnce) {
  ASSERT_TRUE(call(*app, "cancel_sign_in", {}));  // nothing pending: nothing changes
  EXPECT_EQ(pending(), "");
  auto r = call(*app, "sign_in", {{"provider", "relayed"}});
  ASSERT_TRUE(r);
  ASSERT_EQ(pending(), "Relayed");
  auto c = call(*app, "cancel_sign_in", {});
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->is_null());
  EXPECT_EQ(pending(), "");
  EXPECT_EQ(signErr(), "");
  // The flow is over: its answer no longer signs anyone in.
  (void)answer((*r)["url"], "id_token=" + mint("eve", "eve@example.com"));
  EXPECT_EQ(signErr(), "");
  EXPECT_FALSE(account());
}

TEST_F(BrowserSignInTest, SecondSignInReplacesTheFirstQuietly) {
  auto first = call(*app, "sign_in", {{"provider", "relayed"}});
  ASSERT_TRUE(first);
  auto second = call(*app, "sign_in", {{"provider", "relayed"}});
  ASSERT_TRUE(second);
  EXPECT_NE((*first)["url"], (*second)["url"]);
  EXPECT_EQ(pending(), "Relayed");
  EXPECT_EQ(signErr(), "");
  // The first flow's answer changes nothing; the second one signs in.
  (void)answer((*first)["url"], "id_token=" + mint("fay", "fay@example.com"));
  EXPECT_FALSE(account());
  EXPECT_EQ(pending(), "Relayed");
  auto page = answer((*second)["url"], "id_token=" + mint("gus", "gus@example.com"));
  ASSERT_TRUE(page) << page.error().text();
  ASSERT_TRUE(eventually([&] { return pending().empty(); }, 20s, kLookEvery));
  EXPECT_EQ(signErr(), "");
  ASSERT_TRUE(account());
  EXPECT_EQ(account()->display, "gus@example.com");
}

TEST_F(BrowserSignInTest, LeftAloneFor600sEndsWithTheDeadline) {
  ASSERT_TRUE(call(*app, "sign_in", {{"provider", "relayed"}}));
  clock.advance(599s);
  EXPECT_EQ(pending(), "Relayed");
  clock.advance(1s);
  ASSERT_TRUE(eventually([&] { return pending().empty(); }, 20s, kLookEvery));
  EXPECT_EQ(signErr(), "context deadline exceeded");
}

TEST_F(BrowserSignInTest, StopEndsTheWaiterAndTheLoop) {
  ASSERT_TRUE(testSignIn());  // the token loop runs
  auto r = call(*app, "sign_in", {{"provider", "relayed"}});
  ASSERT_TRUE(r);
  std::string url = (*r)["url"];
  close();  // checks that nothing keeps the App alive after Stop
  // The flow ended with the App: its server is gone.
  auto late = answer(url, "id_token=x");
  EXPECT_FALSE(late && late->status == 200);
}

TEST_F(AppAccountTest, StartRunsTheLoopOnlyForARegisteredAccount) {
  auto acct = createAccountForTest(*server);
  ASSERT_TRUE(acct);
  struct Case {
    std::string name;
    bool account, varnel, removed;
    bool service, loop;
  };
  const Case cases[] = {
      {"signed out", false, false, false, false, false},
      {"registered", true, true, false, true, true},
      {"not registered at the account service", true, false, false, true, false},
      {"marked removed", true, true, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    close();
    open([&](Config& cfg) {
      if (c.account) cfg.account = Account{*acct, "test", "", c.varnel};
      cfg.removed = c.removed;
    });
    EXPECT_EQ(app->service().has_value(), c.service);
    EXPECT_EQ(app->tokenLoopRunningForTest(), c.loop);
  }
}

TEST_F(AppAccountTest, StoppedAppOpensNoConnection) {
  ASSERT_TRUE(testSignIn());
  app->Stop();
  app->startService();
  EXPECT_THAT(app->service(), FailsWith(Code::Unavailable, "Not signed in."));
  app->startTokenLoop();
  auto r = testSignIn("hal", "hal@example.com");
  ASSERT_FALSE(r);
  EXPECT_THAT(app->service(), FailsWith(Code::Unavailable, "Not signed in."));
}

}  // namespace
}  // namespace qmr
