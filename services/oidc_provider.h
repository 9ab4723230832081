// oidc_provider.h: the test OpenID Connect provider inside qmr-service ("/oidc/authorize",
// "/oidc/token", "/oidc/keys"; see account_api.h for what each answers). It approves at once
// the one user a test names, for the clients a test registers, so that the core's browser
// sign-in (loopback with PKCE, and the relay flow) can run end to end on loopback.
// Owned by the server. Not thread-safe: loop thread only, like the hub.
#pragma once

#include <map>
#include <string>

#include "core/base/clock.h"
#include "core/base/error.h"
#include "services/account_api.h"
#include "services/account_store.h"
#include "services/hub.h"
#include "services/id_token.h"

namespace qmr::svc {

class OidcProvider {
 public:
  // `store` and `clock` are kept by reference. `baseUrl` is the server's url().
  OidcProvider(AccountStore& store, Clock& clock, std::string baseUrl);
  // Loads (or makes) the signing key. The store's errors.
  Result<> init();

  // Requests whose path starts with "/oidc/".
  HttpAnswer http(const HttpRequest& req);

  const std::string& issuer() const { return iss; }
  const IdTokenKey& key() const { return signingKey; }
  bool knowsClient(const std::string& id) const { return clients.contains(id); }

  void setClient(OidcClient c) { clients[c.id] = std::move(c); }
  void setUser(OidcUser u) { user = std::move(u); }
  void setError(OidcError e) { refusal = std::move(e); }
  // A token signed with the provider's key (defaults in IdTokenClaims).
  std::string mint(const IdTokenClaims& claims) const;

 private:
  HttpAnswer authorize(const HttpRequest& req);
  HttpAnswer token(const HttpRequest& req);

  AccountStore& store;  // kept alive by the server
  Clock& clock;         // kept alive by the server
  std::string base;
  std::string iss;
  IdTokenKey signingKey;
  std::map<std::string, OidcClient> clients;
  OidcUser user;
  OidcError refusal;
};

// Whether `uri` is "http://" + 127.0.0.1, localhost or [::1] + ":" + a port 1-65535 + a path
// starting with "/", without spaces or control characters.
bool isLoopbackRedirect(std::string_view uri);

// Characters of `s` that HTML gives meaning to (& < > " ') as entities.
std::string htmlEscape(std::string_view s);

}  // namespace qmr::svc
