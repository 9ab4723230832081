// App's side of the account service: the request wrapper, the account-token cache, the token
// loop that hands the coordination service a fresh token, the e-mail sign-in, and telling the
// account service that this device leaves or that the account goes.
#include <atomic>
#include <chrono>

#include "core/account/encoding.h"
#include "core/base/log.h"
#include "core/bridge/app.h"

namespace qmr {
namespace {

using namespace std::chrono_literals;

constexpr auto kTokenMaxAge = 600s;    // a cached token older than this is fetched anew
constexpr auto kTokenPassEvery = 15s;  // between the end of a pass and the next
constexpr auto kHandOverEvery = 600s;  // a connection is handed a token at least this often
constexpr auto kHandOverLimit = 30s;   // one hand-over: token and service request
constexpr auto kEmailCodeLimit = 30s;
constexpr auto kEmailSignInLimit = 60s;
constexpr auto kSignOutLimit = 10s;
constexpr auto kDeleteLimit = 30s;

constexpr std::string_view kRenewPrefix = "varnel-renew|";
// The account service's verdict on a device it has signed out.
constexpr std::string_view kSignedOut = "signed out";

// The device's name at the account service: the first 22 characters of its nonce.
std::string devName(const Identity& id) { return DeviceNonce(id.pub).substr(0, 22); }

// kTokenPassEvery unless a test program replaced it; read when a loop starts.
std::atomic<Duration::rep>& tokenPassEvery() {
  static std::atomic<Duration::rep> every{Duration(kTokenPassEvery).count()};
  return every;
}

}  // namespace

Result<AccountAnswer> App::accountCall(const std::shared_ptr<Context>& ctx, std::string_view method,
                                       std::string_view path,
                                       const std::optional<AccountBody>& body,
                                       std::string_view token) {
  std::string base = accountBase(opt.Service);
  if (opt.accountRequestForTest) {
    return opt.accountRequestForTest(ctx, method, base, path, body, token);
  }
  return accountRequest(ctx, method, base, path, body, token);
}

Result<std::string> App::accountToken(const std::shared_ptr<Context>& ctx) {
  uint64_t epoch;
  {
    Lock l(mu);
    if (!acctToken.empty() && clock.now() - acctAt < kTokenMaxAge) return acctToken;
    epoch = acctEpoch;
  }
  std::string dev = devName(*id);
  auto challenge =
      accountCall(ctx, "POST", "/v1/app/token/challenge", AccountBody{{"dev", dev}}, "");
  if (!challenge) return challenge.error();
  if (challenge->challenge.empty()) {
    return fail(Code::Protocol, "the account service sent no challenge");
  }
  std::string renew = std::string(kRenewPrefix) + challenge->challenge;
  auto sig = id->sign(std::span(reinterpret_cast<const uint8_t*>(renew.data()), renew.size()));
  auto answer = accountCall(
      ctx, "POST", "/v1/app/token",
      AccountBody{{"challenge", challenge->challenge}, {"dev", dev}, {"sig", base64UrlNoPad(sig)}},
      "");
  if (!answer) return answer.error();
  if (answer->token.empty()) return fail(Code::Protocol, "the account service sent no token");
  // The service names the account it issued the token for (when it does): after a sign-in to
  // another account that failed half-way, the device's name there points at that account, and
  // its token must never act for the account this device holds.
  if (!answer->account.empty()) {
    std::string mine = eng->withConfig(
        [](Config& c) { return c.account.has_value() ? c.account->id : std::string(); });
    if (answer->account != mine) {
      return fail(Code::Protocol, "the account service issued a token for another account");
    }
  }
  {
    Lock l(mu);
    // A sign-in or sign-out that stored or cleared the token meanwhile wins.
    if (acctEpoch == epoch) {
      acctToken = answer->token;
      acctAt = clock.now();
      ++acctEpoch;
    }
  }
  return answer->token;
}

void App::setAccountToken(const std::string& token) {
  Lock l(mu);
  acctToken = token;
  acctAt = clock.now();
  ++acctEpoch;
}

bool App::AccountSignedIn() {
  return eng->withConfig([](Config& c) { return c.account.has_value() && c.account->varnel; });
}

void App::startTokenLoop() {
  {
    Lock l(mu);
    if (tokenLoop || stopped) return;
    tokenLoop = true;
  }
  if (!spawn("token loop", [self = shared_from_this()] { self->tokenLoopRun(); })) {
    Lock l(mu);
    tokenLoop = false;
  }
}

bool App::tokenLoopRunningForTest() {
  Lock l(mu);
  return tokenLoop;
}

void App::setTokenPassEveryForTest(Duration every) { tokenPassEvery() = every.count(); }

void App::tokenLoopRun() {
  const Duration every(tokenPassEvery().load());
  HandOver last;
  while (tokenPass(last)) {
    if (life->waitUntil(clock.now() + every)) break;  // stopped
  }
  Lock l(mu);
  tokenLoop = false;  // a later sign-in starts a new loop
}

bool App::tokenPass(HandOver& last) {
  std::optional<std::string> accountID = eng->withConfig([](Config& c) {
    return c.account.has_value() && c.account->varnel && !c.removed
               ? std::optional<std::string>(c.account->id)
               : std::nullopt;
  });
  if (!accountID || life->done()) return false;
  auto conn = service();
  if (!conn) return true;  // idle until a connection exists again
  if (!(*conn)->Connected().connected) return true;
  int64_t gen = (*conn)->generation();
  bool due = last.conn.lock() != *conn || last.gen != gen || !last.at ||
             clock.now() - *last.at >= kHandOverEvery;
  if (!due) return true;

  auto ctx = Context::withTimeout(life, kHandOverLimit);
  auto token = accountToken(ctx);
  if (!token) {
    // Only the account service's own verdict counts: the same words from the coordination
    // service (a refused "token" request below) are an ordinary failure.
    if (serviceErrorText(token.error()) == kSignedOut) {
      signedOutByAccountService(*accountID);
      return false;
    }
    if (!token.error().has(Code::Cancelled)) logf("account token: {}", token.error().text());
    return true;
  }
  svcMsg m;
  m.t = "token";
  m.token = *token;
  auto reply = (*conn)->Request(*ctx, std::move(m));
  if (!reply) {
    if (!life->done()) logf("account token: {}", reply.error().text());
    return true;
  }
  // The generation read before the hand-over: a session that began meanwhile still needs one.
  last = HandOver{*conn, gen, clock.now()};
  return true;
}

void App::signedOutByAccountService(const std::string& accountID) {
  // The verdict took a network round trip: a device that signed out or signed in to another
  // account meanwhile is not the one it speaks of.
  bool still = eng->withConfig([&](Config& c) {
    return c.account.has_value() && c.account->id == accountID && c.account->varnel && !c.removed;
  });
  if (!still) return;
  logf("account: this computer was signed out on the Varnel account");
  // Marking the device removed also closes its links, so nothing syncs any more, and the
  // connection goes too: a device signed out of its account talks to nobody.
  eng->markRemoved();
  std::shared_ptr<Service> conn;
  {
    Lock l(mu);
    conn = std::move(svc);
    acctToken.clear();
    ++acctEpoch;
  }
  if (conn) conn->close();
  notify();
}

Result<> App::AccountEmailCode(const std::string& email) {
  auto ctx = Context::withTimeout(life, kEmailCodeLimit);
  auto r = accountCall(ctx, "POST", "/v1/app/email/code", emailCodeBody(email), "");
  if (!r) return r.error();
  return {};
}

Result<> App::AccountEmailSignIn(const std::string& email, const std::string& code,
                                 const std::string& password) {
  DeviceFields device;
  device.pub = PubText(id->pub);
  device.name = eng->withConfig([](Config& c) { return c.name; });
  device.platform = platformName();
  // The verifier costs about a second; it is computed before the deadline starts.
  auto body = emailSignInBody(device, email, code, password);
  if (!body) return body.error();
  auto ctx = Context::withTimeout(life, kEmailSignInLimit);
  auto answer = accountCall(ctx, "POST", "/v1/app/email/signin", *body, "");
  if (!answer) return answer.error();
  if (answer->token.empty()) return fail(Code::Protocol, "the account service sent no token");
  return joinMesh(ctx, answer->token, "email", NormaliseEmail(email));
}

Result<> App::EmailSignIn(const std::string& email, const std::string& password) {
  if (password.empty()) return fail(Code::Invalid, "Enter your password.");
  return AccountEmailSignIn(email, "", password);
}

void App::accountSignOut() {
  auto ctx = Context::withTimeout(life, kSignOutLimit);
  if (auto token = accountToken(ctx)) {
    // An unreachable service learns of it when the device next asks for a token.
    (void)accountCall(ctx, "DELETE", "/v1/app/device", std::nullopt, *token);
  }
  setAccountToken("");
}

Result<> App::accountDelete() {
  auto ctx = Context::withTimeout(life, kDeleteLimit);
  auto token = accountToken(ctx);
  if (!token) return token.error();
  auto r = accountCall(ctx, "DELETE", "/v1/app/me", std::nullopt, *token);
  if (!r) return r.error();
  return {};
}

}  // namespace qmr
