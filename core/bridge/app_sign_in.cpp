// App's sign-in and account lifecycle: the browser sign-in with its waiter, the sign-in with an
// ID token, registering the device with the coordination service, and deleting the account.
#include <chrono>

#include "core/account/token_display.h"
#include "core/base/log.h"
#include "core/bridge/app.h"

namespace qmr {
namespace {

using namespace std::chrono_literals;

constexpr auto kBrowserSignInLimit = 600s;  // the user's time in the browser, and the rest
constexpr auto kTokenSignInLimit = 30s;     // "apple_sign_in", "test_sign_in"
constexpr auto kDeleteRequestLimit = 15s;
constexpr auto kServiceEndLimit = 5s;  // for the closed connection's task to finish

constexpr std::string_view kRelayReturnPath = "/v1/app/apple/return";

}  // namespace

Result<std::string> App::BeginSignIn(const std::string& providerID) {
  std::optional<Provider> provider;
  for (auto& p : Providers()) {
    if (p.ID == providerID) {
      provider = std::move(p);
      break;
    }
  }
  if (!provider) {
    return fail(Code::NotFound, "sign-in with " + providerID + " is not set up in this build");
  }
  auto started =
      StartSignIn(*provider, id->pub, accountBase(opt.Service) + std::string(kRelayReturnPath));
  if (!started) return started.error();
  std::shared_ptr<SignInFlow> f = *started;

  std::shared_ptr<SignInFlow> old;
  bool refused = false;
  {
    Lock l(mu);
    if (stopped) {
      refused = true;
    } else {
      old = std::exchange(flow, f);
      signing = provider->Name;
      signErr.clear();
    }
  }
  if (refused) {
    f->Cancel();
    return errSignInCancelled;
  }
  if (old) old->Cancel();  // its waiter sees it is no longer the pending one and stays quiet
  notify();
  // The 600 s run from now, not from whenever the waiter's thread gets going.
  auto ctx = Context::withTimeout(life, kBrowserSignInLimit);
  if (!spawn("sign-in waiter",
             [self = shared_from_this(), f, ctx] { self->signInWaiter(f, ctx); })) {
    // Without a waiter nobody would ever finish the flow or clear the pending state.
    {
      Lock l(mu);
      if (flow == f) {
        flow.reset();
        signing.clear();
      }
    }
    f->Cancel();
    notify();
    return fail(Code::Unavailable, "cannot start the sign-in: no thread");
  }
  return f->URL();
}

void App::signInWaiter(std::shared_ptr<SignInFlow> f, std::shared_ptr<Context> ctx) {
  std::optional<Error> failed;
  auto result = f->Wait(ctx);
  if (!result) {
    failed = result.error();
  } else if (auto r = accountSignIn(ctx, f->provider().ID, result->idToken, result->code, true);
             !r) {
    failed = r.error();
  }
  {
    Lock l(mu);
    if (flow == f) {
      flow.reset();
      signing.clear();
      if (failed && !failed->is(errSignInCancelled)) signErr = failed->text();
    }
  }
  notify();
}

void App::CancelSignIn() {
  std::shared_ptr<SignInFlow> f;
  {
    // Clearing the pending state here, not in the waiter, is what makes the next snapshot show
    // nothing pending: the waiter only touches a flow that is still the pending one.
    Lock l(mu);
    f = std::move(flow);
    signing.clear();
  }
  if (!f) return;
  f->Cancel();
  notify();
}

Result<> App::accountSignIn(const std::shared_ptr<Context>& ctx, const std::string& provider,
                            const std::string& idToken, const std::string& code, bool browser) {
  AccountBody body{
      {"app", "quillmere"},
      {"id_token", idToken},
      {"name", eng->withConfig([](Config& c) { return c.name; })},
      {"platform", platformName()},
      {"pub", PubText(id->pub)},
  };
  if (!code.empty()) {
    body["apple_code"] = code;
    if (browser) body["apple_redirect"] = "browser";
  }
  auto answer = accountCall(ctx, "POST", "/v1/app/signin", body, "");
  if (!answer) return answer.error();
  if (answer->token.empty()) return fail(Code::Protocol, "the account service sent no token");
  return joinMesh(ctx, answer->token, provider, tokenDisplay(idToken));
}

Result<> App::signInWith(const std::string& provider, const std::string& idToken,
                         const std::string& code) {
  auto ctx = Context::withTimeout(life, kTokenSignInLimit);
  return accountSignIn(ctx, provider, idToken, code, false);
}

Result<> App::joinMesh(const std::shared_ptr<Context>& ctx, const std::string& token,
                       const std::string& provider, const std::string& display) {
  JoinFields fields;
  fields.name = eng->withConfig([](Config& c) { return c.name; });
  fields.platform = platformName();
  fields.pub = PubText(id->pub);
  fields.token = token;
  auto joined = joinRequest(ctx, opt.Service, fields);
  if (!joined) return joined.error();
  if (auto done = completeSignIn(*joined, provider, display); !done) return done.error();
  // Only now does the token belong to the stored account: cached earlier, a failed sign-in
  // would leave another account's token for a later sign-out or deletion to use.
  setAccountToken(token);
  eng->withConfig([](Config& c) {
    if (!c.account) return;
    c.account->varnel = true;
    (void)c.save();  // kept in memory; the next save writes it
  });
  startTokenLoop();
  notify();
  return {};
}

Result<> App::completeSignIn(const RegisterResult& r, const std::string& provider,
                             const std::string& display) {
  if (r.Device != id->id) return fail(Code::Protocol, "the service registered a different device");
  {
    Lock l(mu);
    if (stopped) return errSignInCancelled;
  }
  auto saved = eng->withConfig([&](Config& c) -> Result<> {
    std::optional<Account> oldAccount = c.account;
    bool oldRemoved = c.removed;
    c.account = Account{r.Account, provider, display, false};
    c.removed = false;
    if (auto s = c.save(); !s) {
      // A sign-in that failed must not look signed in: put the record back as it was.
      c.account = std::move(oldAccount);
      c.removed = oldRemoved;
      return s.error();
    }
    return {};
  });
  if (!saved) return saved.error();
  eng->SetDevices(r.Devices);
  startService();
  logf("signed in: account {}, device {}", r.Account, r.Device);
  return {};
}

Result<> App::DeleteAccount() {
  auto conn = service();
  if (!conn) return conn.error();
  if (!(*conn)->Connected().connected) {
    return fail(Code::Unavailable,
                "Not connected to the Quillmere service. Check the internet connection and try "
                "again.");
  }
  if (AccountSignedIn()) {
    if (auto r = accountDelete(); !r) return r.error();
    // The account service no longer knows the account: should the coordination service refuse
    // below, a retry must not ask the account service again (it would refuse the revoked
    // token for ever) but go straight to the coordination service.
    eng->withConfig([](Config& c) {
      if (!c.account) return;
      c.account->varnel = false;
      (void)c.save();
    });
    setAccountToken("");
  }
  auto ctx = Context::withTimeout(life, kDeleteRequestLimit);
  svcMsg m;
  m.t = "delete_account";
  if (auto r = (*conn)->Request(*ctx, std::move(m)); !r) return r.error();

  {
    Lock l(mu);
    if (svc == *conn) svc.reset();
    acctToken.clear();  // the account it belonged to is gone
    ++acctEpoch;
  }
  (*conn)->close();
  (void)(*conn)->done()->waitUntil(clock.now() + kServiceEndLimit);
  eng->markRemoved();
  forgetAccount();
  logLine("account deleted");
  notify();
  return {};
}

}  // namespace qmr
