// accounts.h: qmr-service's account side, apart from the network: e-mail codes and
// passwords, sign-in with a provider's ID token, account tokens for a device that proves its
// key, device sign-out, account deletion and the relay page (endpoints in account_api.h).
// Owned by the server. Not thread-safe: every call runs on the server's loop thread, like the
// hub's, and shares its Store.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

#include "core/account/identity.h"
#include "core/base/clock.h"
#include "core/base/error.h"
#include "services/account_store.h"
#include "services/hub.h"
#include "services/log_pacer.h"
#include "services/oidc_provider.h"
#include "services/store.h"
#include "services/try_limits.h"

namespace qmr::svc {

// How many guesses and requests a subject gets (try_limits.h). A six-digit code with 20 wrong
// answers a day per address leaves a guesser 1 chance in 50,000 a day; the counts per source
// network stop one sender from spreading its guesses over many addresses or accounts. A
// refusal answers 429 with the time left (account_api.h).
struct AccountLimits {
  int64_t tokenLifetimeMs = 3600 * 1000;
  int64_t codeLifetimeMs = 15 * 60 * 1000;
  int64_t challengeLifetimeMs = 60 * 1000;
  TryLimit wrongCodesPerAddress{5, 20};
  TryLimit wrongPasswordsPerAccount{5, 20};
  TryLimit wrongPerSource{10, 50};  // wrong codes and wrong passwords together
  TryLimit codesPerAddress{5, 20};
  TryLimit codesPerSource{10, 50};
};

class Accounts {
 public:
  // Every reference is kept; the server keeps them alive longer.
  Accounts(Store& store, AccountStore& rows, OidcProvider& provider, Clock& clock,
           AccountLimits limits = {});

  // Requests whose path starts with "/v1/app/".
  HttpAnswer http(const HttpRequest& req);

  // The holder of the key `pub` has signed in to `account` over the WebSocket (the hub checked
  // its signature): the key's renewals answer for that account from now on, when the key has a
  // record there that is not signed out.
  void keyProven(const std::string& account, const std::string& pub);

 private:
  // The kinds of refusal of a limit, each with its own sentence.
  enum class Refusal { CodeTries, PasswordTries, CodeRequests };

  HttpAnswer emailCode(const HttpRequest& req, const json& body);
  HttpAnswer emailSignIn(const HttpRequest& req, const json& body);
  HttpAnswer providerSignIn(const HttpRequest& req, const json& body);
  HttpAnswer challenge(const HttpRequest& req, const json& body);
  HttpAnswer token(const HttpRequest& req, const json& body);
  HttpAnswer codeSignIn(const HttpRequest& req, const json& body, const PubKey& pub,
                        const std::string& email, const std::string& code);
  HttpAnswer passwordSignIn(const HttpRequest& req, const json& body, const PubKey& pub,
                            const std::string& email, const std::string& verifier);
  // The wall time (ms) from which `subject` may try `kind` again; 0 when it may now.
  Result<int64_t> freeAt(TryKind kind, const std::string& subject, int64_t now);
  // The later of freeAt for each (kind, subject); 0 when all are free.
  Result<int64_t> freeAt(std::initializer_list<std::pair<TryKind, const std::string&>> checks,
                         int64_t now);
  Result<> count(std::initializer_list<std::pair<TryKind, const std::string&>> tries, int64_t now);
  // 429 with the refusal's sentence and the time left; one log line per source a minute.
  HttpAnswer tooMany(Refusal why, const std::string& source, const std::string& subject,
                     int64_t until, int64_t now);
  HttpAnswer signOut(const HttpRequest& req);
  HttpAnswer deleteMe(const HttpRequest& req);
  HttpAnswer relayReturn(const HttpRequest& req);
  // Registers the device for the account, issues its token and records the sign-in.
  HttpAnswer signedIn(const std::string& account, const PubKey& pub, const json& body,
                      const std::string& method, const std::string& appleCode,
                      const std::string& appleRedirect);
  HttpAnswer storeFailed(std::string_view what, const Error& e);

  TryLimit limitOf(TryKind kind) const;

  Store& store;
  AccountStore& rows;
  OidcProvider& provider;
  Clock& clock;
  AccountLimits limits;
  LogPacer refusalLog;  // keyed by source network
};

// The address with white space trimmed at both ends and ASCII letters lower-cased.
std::string normaliseEmail(std::string_view email);

}  // namespace qmr::svc
