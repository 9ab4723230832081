// sign_in_flow.h: one browser sign-in in progress (OpenID Connect). StartSignIn opens a loopback
// HTTP server and builds the provider's authorization URL; the app opens the URL in the
// browser; the answer comes back to the server, either as an authorization code that the flow
// exchanges for an ID token itself (PKCE), or, for a relay provider, as an ID token and code
// forwarded by the account service's relay page. The flow ends exactly once: with an ID token,
// with the provider's or the exchange's error, by Cancel, or when a Wait's context ends.
// Requests with the wrong state (forged or stray) never end it. The server stops 500 ms after
// the end, so that the result page still reaches the browser.
//
// Shared-owned: App keeps the pending flow, its waiter task keeps it while waiting; the server's
// request threads hold it only weakly. finish/Cancel/Wait may race from any thread (the waiter,
// a request, a bridge call under App.mu); the first result wins. The flow's own lock is a leaf:
// it may be taken under App.mu and nothing is taken under it; no network I/O happens under it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/account/identity.h"
#include "core/account/loopback_server.h"
#include "core/account/providers.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/mutex.h"

namespace qmr {

// "sign-in cancelled" (Code::Cancelled): Cancel's error; a waiter shows no error for it.
extern const Error errSignInCancelled;

struct SignInResult {
  std::string idToken;
  std::string code;  // authorization code of a relay answer (possibly empty); "" otherwise
};

class SignInFlow : public std::enable_shared_from_this<SignInFlow> {
 public:
  // An unfinished flow stops its server at once; a finished one leaves it to close on its
  // delayed schedule (on a short-lived thread of its own), so the result page still arrives.
  ~SignInFlow();

  const Provider& provider() const { return prov; }
  const std::string& URL() const { return url; }
  const std::string& redirect() const { return redirectURL; }
  uint16_t port() const;
  bool listensOnIpv6() const;

  // Blocks until the flow has its result, or until `ctx` is done: that finishes the flow with
  // ctx's error ("context deadline exceeded", "context canceled") and returns it. Any number of
  // calls return the same result.
  Result<SignInResult> Wait(const std::shared_ptr<Context>& ctx);
  // finish(errSignInCancelled).
  void Cancel();
  // Records the result the first time only, wakes Wait and closes the server 500 ms later.
  // Later calls do nothing. Never blocks.
  void finish(Result<std::string> idToken);
  bool finished() const;

  struct Private {
    explicit Private() = default;
  };
  SignInFlow(Private, Provider provider);

 private:
  friend Result<std::shared_ptr<SignInFlow>> StartSignIn(const Provider&, const PubKey&,
                                                         const std::string&);
  LoopbackAnswer handle(const LoopbackRequest& req, const std::shared_ptr<Context>& gone);
  // Records the result and the relay code together, the first time only: true when this call did.
  bool settle(Result<std::string> idToken, std::string relayCode);
  // settle(), then `answer` when this call ended the flow, else the page of the result that did.
  LoopbackAnswer conclude(Result<std::string> idToken, std::string relayCode,
                          LoopbackAnswer answer);
  LoopbackAnswer recordedPage() const;  // the flow has ended

  const Provider prov;
  std::string url;                      // set before the flow is shared
  std::string state;                    // anti-forgery value expected back
  std::string verifier;                 // PKCE code verifier; unused by a relay flow
  std::string redirectURL;              // the redirect address given to the provider
  std::unique_ptr<LoopbackServer> srv;  // set before the flow is shared

  mutable Mutex mu{"leaf"};
  CondVar doneCv;                                                // `result` set
  std::optional<Result<std::string>> result QMR_GUARDED_BY(mu);  // the ID token or the error
  std::string code QMR_GUARDED_BY(mu);  // relay answer's code, recorded with `result`
};

// Opens the loopback server and builds the URL. `pub` is the device key (its DeviceNonce binds
// the ID token to this device); `relayReturn` is the account service's base address followed by
// "/v1/app/apple/return", used by relay providers. Fails with the system's error when the
// loopback port cannot be opened; nothing is left running then.
Result<std::shared_ptr<SignInFlow>> StartSignIn(const Provider& provider, const PubKey& pub,
                                                const std::string& relayReturn);

// The port StartSignIn tries first (0: the system's choice), so a test can make a port clash.
void setFirstPortForTest(uint16_t port);

}  // namespace qmr
