/*
 * Sends the authorization code to the token endpoint as a form and reduces the answer to an ID
 * token or one error. Transport errors return before the body is looked at; after that, the body's
 * fields and the HTTP status together decide the result.
 */
#include "core/account/token_exchange.h"

#include <map>

#include "core/account/http_client.h"
#include "core/base/form_encoding.h"
#include "core/base/json.h"

namespace qmr {
namespace {

constexpr size_t kMaxAnswer = 1 << 20;  // bytes of the answer read; the rest is dropped

// A missing member and one that is not a string both give "", so callers need only test for empty.
std::string member(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Result<std::string> exchangeCode(const std::shared_ptr<Context>& ctx, const Provider& provider,
                                 const CodeExchange& exchange) {
  std::map<std::string, std::string> fields{
      {"grant_type", "authorization_code"}, {"code", exchange.code},
      {"redirect_uri", exchange.redirect},  {"client_id", provider.ClientID},
      {"code_verifier", exchange.verifier},
  };
  // Without a secret the field is left out altogether, not sent empty.
  if (!provider.ClientSecret.empty()) fields["client_secret"] = provider.ClientSecret;
  HttpRequest req{
      .method = "POST",
      .url = provider.TokenURL,
      .headers = {"Content-Type: application/x-www-form-urlencoded", "Accept: application/json"},
      .body = formEncode(fields),
  };
  auto res = httpExchange(ctx, req, kMaxAnswer);
  if (!res) return res.error();

  std::string idToken, error, description;
  // A body that is not JSON (an HTML error page) leaves all three empty.
  if (auto answer = parseJson(res->body); answer && answer->is_object()) {
    idToken = member(*answer, "id_token");
    error = member(*answer, "error");
    description = member(*answer, "error_description");
  }
  // Both conditions are needed: a 200 without a token goes on to the error texts below, and so
  // does a token under another status. A 400 carrying only "error":"invalid_grant" ends as
  // "invalid_grant".
  if (res->status == 200 && !idToken.empty()) return idToken;
  if (!description.empty()) return fail(Code::Protocol, description);
  if (!error.empty()) return fail(Code::Protocol, error);
  return fail(Code::Protocol, "token request failed: " + httpStatusText(res->status));
}

}  // namespace qmr
