// token_exchange.h: trading an authorization code for an ID token at the provider's token
// endpoint (OpenID Connect authorization-code flow with PKCE), over libcurl.
// Blocks the calling thread for at most the context's deadline; cancelling the context aborts
// the transfer. Takes no lock. Any thread.
#pragma once

#include <memory>
#include <string>

#include "core/account/providers.h"
#include "core/base/context.h"
#include "core/base/error.h"

namespace qmr {

struct CodeExchange {
  std::string code;
  std::string redirect;  // the redirect address given to the provider
  std::string verifier;  // the PKCE code verifier
};

// POSTs grant_type=authorization_code, code, redirect_uri, client_id, code_verifier and
// client_secret (when the provider has one) as a form, with Accept "application/json"; reads at
// most 1 MiB of the answer. Returns the ID token of a 200 answer carrying one. Otherwise:
// - the answer's "error_description", else its "error" (Protocol);
// - "token request failed: 502 Bad Gateway", with the status text (Protocol);
// - httpExchange's errors as they are: a malformed endpoint (Invalid), the context's error,
//   a transport failure (Unavailable).
Result<std::string> exchangeCode(const std::shared_ptr<Context>& ctx, const Provider& provider,
                                 const CodeExchange& exchange);

}  // namespace qmr
