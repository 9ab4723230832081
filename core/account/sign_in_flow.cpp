#include "core/account/sign_in_flow.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "core/account/sign_in_page.h"
#include "core/account/sign_in_url.h"
#include "core/account/token_exchange.h"

namespace qmr {

const Error errSignInCancelled = sentinel(Code::Cancelled, "sign-in cancelled");

namespace {

constexpr std::chrono::milliseconds kCloseDelay{500};  // lets the result page reach the browser
constexpr std::chrono::seconds kExchangeTimeout{20};

std::atomic<uint16_t> firstPortHint{0};

LoopbackAnswer page(std::string_view title, std::string_view message) {
  return {200, "text/html; charset=utf-8", signInPage(title, message)};
}

LoopbackAnswer signedIn() {
  return page("Signed in", "You can close this tab and go back to Quillmere.");
}
LoopbackAnswer notSignedIn(std::string_view why) { return page("Not signed in", why); }

std::string param(const LoopbackRequest& req, const char* key) {
  auto it = req.query.find(key);
  return it == req.query.end() ? std::string() : it->second;
}

}  // namespace

void setFirstPortForTest(uint16_t port) { firstPortHint = port; }

SignInFlow::SignInFlow(Private, Provider provider) : prov(std::move(provider)) {}

SignInFlow::~SignInFlow() {
  // A finished flow's result page may still be on its way to the browser: the server closes
  // kCloseDelay after the result. The last reference often goes right after the result (the
  // waiter lets go at once, or the handler that finished the flow holds the last one and its
  // answer is written only after it returns), so the server is left to close on that schedule,
  // on a thread of its own: never the io thread, and never blocking whoever drops the flow.
  if (srv && finished()) LoopbackServer::destroyAfter(std::move(srv), kCloseDelay);
}

uint16_t SignInFlow::port() const { return srv->port(); }
bool SignInFlow::listensOnIpv6() const { return srv->listensOnIpv6(); }

bool SignInFlow::finished() const {
  Lock l(mu);
  return result.has_value();
}

void SignInFlow::finish(Result<std::string> idToken) { (void)settle(std::move(idToken), ""); }

bool SignInFlow::settle(Result<std::string> idToken, std::string relayCode) {
  {
    Lock l(mu);
    if (result) return false;
    result = std::move(idToken);
    code = std::move(relayCode);
  }
  doneCv.notifyAll();
  srv->closeAfter(kCloseDelay);
  return true;
}

void SignInFlow::Cancel() { finish(errSignInCancelled); }

Result<SignInResult> SignInFlow::Wait(const std::shared_ptr<Context>& ctx) {
  // The context's own lock is a leaf too, so its state is never read under mu: the callback
  // records the end here instead.
  bool ended = false;  // guarded by mu
  // Declared before every Lock below, so destroyed after they are released: its destructor may
  // wait for a running callback, which takes mu.
  Subscription sub = ctx->onDone([this, &ended] {
    {
      Lock l(mu);
      ended = true;
    }
    doneCv.notifyAll();
  });
  {
    Lock l(mu);
    while (!result && !ended) doneCv.wait(l);
  }
  if (auto why = ctx->err()) finish(*why);  // no effect when the result came first
  Lock l(mu);
  if (!*result) return result->error();
  return SignInResult{**result, code};
}

LoopbackAnswer SignInFlow::recordedPage() const {
  Lock l(mu);
  return *result ? signedIn() : notSignedIn(result->error().text());
}

LoopbackAnswer SignInFlow::conclude(Result<std::string> idToken, std::string relayCode,
                                    LoopbackAnswer answer) {
  // Another request, a cancel or the waiter may have ended the flow meanwhile: the browser is
  // then told what the flow really ended with.
  if (!settle(std::move(idToken), std::move(relayCode))) return recordedPage();
  return answer;
}

LoopbackAnswer SignInFlow::handle(const LoopbackRequest& req,
                                  const std::shared_ptr<Context>& gone) {
  if (req.path != "/") return {404, "text/plain; charset=utf-8", "404 page not found\n"};
  // A stray or forged request must never end the flow.
  if (param(req, "state") != state) {
    return page("Sign-in did not match", "Start again from Quillmere.");
  }
  // Once ended, the result stands: a repeated answer neither changes it nor spends its code.
  if (finished()) return recordedPage();
  if (std::string error = param(req, "error"); !error.empty()) {
    std::string description = param(req, "error_description");
    std::string message = description.empty() ? error : description;
    return conclude(fail(Code::Protocol, message), "", notSignedIn(message));
  }
  if (prov.Relay) {
    std::string idToken = param(req, "id_token");
    if (idToken.empty()) {
      return conclude(fail(Code::Protocol, "no ID token"), "",
                      notSignedIn("The provider did not return a sign-in."));
    }
    return conclude(std::move(idToken), param(req, "code"), signedIn());
  }
  std::string authCode = param(req, "code");
  if (authCode.empty()) {
    return conclude(fail(Code::Protocol, "no authorisation code"), "",
                    notSignedIn("The provider did not return a code."));
  }
  auto ctx = Context::withTimeout(gone, kExchangeTimeout);
  auto token = exchangeCode(ctx, prov, {authCode, redirectURL, verifier});
  if (!token) {
    std::string message = token.error().text();
    return conclude(token.error(), "", notSignedIn(message));
  }
  return conclude(std::move(*token), "", signedIn());
}

Result<std::shared_ptr<SignInFlow>> StartSignIn(const Provider& provider, const PubKey& pub,
                                                const std::string& relayReturn) {
  auto state = randToken(24);
  if (!state) return state.error();
  auto verifier = randToken(48);
  if (!verifier) return verifier.error();

  const bool localhost = provider.Loopback == "localhost";
  LoopbackOptions options;
  options.ipv6 = localhost;
  options.firstPort = firstPortHint;
  auto srv = LoopbackServer::listen(options);
  if (!srv) return srv.error();

  auto flow = std::make_shared<SignInFlow>(SignInFlow::Private{}, provider);
  flow->srv = std::move(*srv);
  const std::string port = std::to_string(flow->srv->port());
  flow->state = std::move(*state);
  flow->verifier = std::move(*verifier);
  flow->redirectURL =
      "http://" + std::string(localhost ? "localhost" : "127.0.0.1") + ":" + port + "/";
  if (provider.Relay) {
    // The relay page finds the loopback port in the state, before its first ".".
    auto tail = randToken(24);
    if (!tail) return tail.error();
    flow->state = port + "." + *tail;
    flow->redirectURL = relayReturn;
  }
  flow->url = authorizationURL(provider,
                               {flow->state, flow->verifier, flow->redirectURL, DeviceNonce(pub)});
  flow->srv->serve([weak = std::weak_ptr<SignInFlow>(flow)](const LoopbackRequest& req,
                                                            const std::shared_ptr<Context>& gone) {
    auto self = weak.lock();
    if (!self) return LoopbackAnswer{503, "text/plain; charset=utf-8", "503 Service Unavailable"};
    return self->handle(req, gone);
  });
  return flow;
}

}  // namespace qmr
