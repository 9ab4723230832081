// accounts.h: qmr-service's account side, apart from the network: e-mail codes and
// passwords, sign-in with a provider's ID token, account tokens for a device that proves its
// key, device sign-out, account deletion and the relay page (endpoints in account_api.h).
// Owned by the server. Not thread-safe: every call runs on the server's loop thread, like the
// hub's, and shares its Store.
#pragma once

#include <cstdint>
#include <string>

#include "core/base/clock.h"
#include "core/base/error.h"
#include "services/account_store.h"
#include "services/hub.h"
#include "services/oidc_provider.h"
#include "services/store.h"

namespace qmr::svc {

struct AccountLimits {
  int64_t tokenLifetimeMs = 3600 * 1000;
  int64_t codeLifetimeMs = 10 * 60 * 1000;
  int codeTries = 5;
  int64_t challengeLifetimeMs = 60 * 1000;
};

class Accounts {
 public:
  // Every reference is kept; the server keeps them alive longer.
  Accounts(Store& store, AccountStore& rows, OidcProvider& provider, Clock& clock,
           AccountLimits limits = {});

  // Requests whose path starts with "/v1/app/".
  HttpAnswer http(const HttpRequest& req);

 private:
  HttpAnswer emailCode(const json& body);
  HttpAnswer emailSignIn(const json& body);
  HttpAnswer providerSignIn(const json& body);
  HttpAnswer challenge(const json& body);
  HttpAnswer token(const json& body);
  HttpAnswer signOut(const HttpRequest& req);
  HttpAnswer deleteMe(const HttpRequest& req);
  HttpAnswer relayReturn(const HttpRequest& req);
  // Registers the device for the account, issues its token and records the sign-in.
  HttpAnswer signedIn(const std::string& account, const PubKey& pub, const json& body,
                      const std::string& method, const std::string& appleCode,
                      const std::string& appleRedirect);
  HttpAnswer storeFailed(std::string_view what, const Error& e);

  Store& store;
  AccountStore& rows;
  OidcProvider& provider;
  Clock& clock;
  AccountLimits limits;
};

// The address with white space trimmed at both ends and ASCII letters lower-cased.
std::string normaliseEmail(std::string_view email);

}  // namespace qmr::svc
