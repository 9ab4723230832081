/*
 * Plays a small OpenID Connect provider for tests. authorize() turns a browser request into a
 * stored one-time code, or a refusal, and sends it to the redirect address; token() lets the
 * client swap that code for an ID token; /oidc/keys publishes the key to check it with. The two
 * steps are linked through the AccountStore, where the code carries the client, redirect address,
 * challenge, nonce and user. init() must succeed before requests are served, because it loads the
 * signing key.
 */
#include "services/oidc_provider.h"
#include "core/base/form_encoding.h"

#include <fmt/format.h>
#include <nettle/sha2.h>

#include <array>
#include <charconv>

#include "core/account/encoding.h"
#include "core/account/secure_random.h"
#include "core/base/log.h"
#include "services/form.h"

namespace qmr::svc {

namespace {

// Codes are timed in milliseconds like the clock, ID tokens in seconds as JWT times are.
constexpr int64_t kCodeLifeMs = 5 * 60 * 1000;
constexpr int64_t kIdTokenLifeS = 600;

HttpAnswer plain(int status, std::string text) {
  HttpAnswer a;
  a.status = status;
  a.body = std::move(text) + "\n";
  a.contentType = "text/plain; charset=utf-8";
  return a;
}

HttpAnswer jsonAnswer(int status, const json& j) {
  HttpAnswer a;
  a.status = status;
  a.body = dumpJson(j);
  return a;
}

HttpAnswer oauthError(int status, const std::string& error, const std::string& description = "") {
  json j = {{"error", error}};
  if (!description.empty()) j["error_description"] = description;
  return jsonAnswer(status, j);
}

// `bytes` must not exceed the 64-byte buffer. 32 bytes give 43 characters of text.
std::string randomText(size_t bytes) {
  std::array<uint8_t, 64> raw{};
  if (!secureRandom(std::span(raw.data(), bytes))) return {};
  return base64UrlNoPad(std::span(raw.data(), bytes));
}

// The PKCE S256 transform: the verifier's SHA-256 digest in unpadded base64url, the same form in
// which the client sent its challenge, so the two compare as text.
std::string s256(std::string_view verifier) {
  sha256_ctx ctx;
  nettle_sha256_init(&ctx);
  nettle_sha256_update(&ctx, verifier.size(), reinterpret_cast<const uint8_t*>(verifier.data()));
  std::array<uint8_t, 32> digest;
  nettle_sha256_digest(&ctx, digest.size(), digest.data());
  return base64UrlNoPad(digest);
}

std::string fieldOf(const std::map<std::string, std::string>& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

}  // namespace

bool isLoopbackRedirect(std::string_view uri) {
  // It becomes a Location header and a form's action: no spaces or control characters.
  for (unsigned char c : uri) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  for (std::string_view host : {"http://127.0.0.1:", "http://localhost:", "http://[::1]:"}) {
    if (!uri.starts_with(host)) continue;
    std::string_view rest = uri.substr(host.size());
    auto slash = rest.find('/');
    if (slash == std::string_view::npos || slash == 0) return false;
    std::string_view port = rest.substr(0, slash);
    unsigned n = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    return ec == std::errc() && end == port.data() + port.size() && n >= 1 && n <= 65535;
  }
  return false;
}

// Both kinds of quote are escaped, so the result also fits inside a quoted attribute. Going
// character by character keeps the "&" of an entity just written from being escaped again.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// iss is built from the member base because baseUrl has been moved from, so the class must declare
// base before iss.
OidcProvider::OidcProvider(AccountStore& store, Clock& clock, std::string baseUrl)
    : store(store), clock(clock), base(std::move(baseUrl)), iss(base + "/oidc") {}

Result<> OidcProvider::init() {
  auto seed = store.oidcSeed();
  if (!seed) return seed.error();
  signingKey = idTokenKeyFromSeed(*seed);
  return {};
}

// An empty iss and an exp of 0 mean the defaults: this provider and ten minutes from now. At
// second 1000 the token would expire at 1600.
std::string OidcProvider::mint(const IdTokenClaims& c) const {
  int64_t now = clock.wallMillis() / 1000;
  json claims = {{"aud", c.aud},
                 {"email", c.email},
                 {"email_verified", true},
                 {"exp", c.exp ? c.exp : now + kIdTokenLifeS},
                 {"iat", now},
                 {"iss", c.iss.empty() ? iss : c.iss},
                 {"nonce", c.nonce},
                 {"sub", c.sub}};
  if (!c.preferredUsername.empty()) claims["preferred_username"] = c.preferredUsername;
  return mintIdToken(signingKey, claims);
}

HttpAnswer OidcProvider::http(const HttpRequest& req) {
  auto path = pathOf(req.target);
  if (path == "/oidc/authorize") {
    if (req.method != "GET" && req.method != "POST") return plain(405, "Use GET for this address.");
    return authorize(req);
  }
  if (path == "/oidc/token") {
    if (req.method != "POST") return oauthError(405, "invalid_request", "Use POST.");
    return token(req);
  }
  if (path == "/oidc/keys") {
    HttpAnswer a;
    a.body = keySetJson(signingKey);
    return a;
  }
  return plain(404, "404 page not found");
}

HttpAnswer OidcProvider::authorize(const HttpRequest& req) {
  auto q = queryOf(req.target);
  std::string clientId = fieldOf(q, "client_id");
  std::string redirect = fieldOf(q, "redirect_uri");
  std::string responseType = fieldOf(q, "response_type");
  // The relay address is accepted only as an exact match; anything else has to be a loopback
  // address.
  bool relay = redirect == base + kRelayPath;
  // Never send the browser anywhere unchecked: these refusals stay on the provider's page.
  if (!clients.contains(clientId)) return plain(400, "unknown client");
  if (!relay && !isLoopbackRedirect(redirect)) return plain(400, "redirect_uri is not allowed");
  if (responseType != "code" && responseType != "code id_token") {
    return plain(400, "unsupported response_type");
  }

  // From here on the redirect address has been checked, so refusals travel to the client as answer
  // members too.
  std::map<std::string, std::string> answer;
  // A configured refusal wins over a signed-in user.
  if (!refusal.error.empty()) {
    answer["error"] = refusal.error;
    if (!refusal.description.empty()) answer["error_description"] = refusal.description;
  } else if (user.sub.empty()) {
    answer["error"] = "access_denied";
    // Only the plain code flow must bring a challenge. A "code id_token" request may leave it out,
    // and token() then skips the verifier check.
    answer["error_description"] = "No user is signed in at the test provider.";
  } else if (responseType == "code" && (fieldOf(q, "code_challenge").empty() ||
                                        fieldOf(q, "code_challenge_method") != "S256")) {
    answer["error"] = "invalid_request";
    answer["error_description"] = "code_challenge with code_challenge_method S256 is required.";
  } else {
    int64_t now = clock.wallMillis();
    OidcCode c{randomText(32),      clientId, redirect,         fieldOf(q, "code_challenge"),
               fieldOf(q, "nonce"), user,     now + kCodeLifeMs};
    // The code is stored before it is put in the answer, so a failed store yields server_error and
    // no code the token step would not know.
    if (auto r = store.putOidcCode(c, now); !r) {
      logf("qmr-service: oidc authorize: {}", r.error().text());
      answer["error"] = "server_error";
    } else {
      answer["code"] = c.code;
      if (responseType == "code id_token") {
        answer["id_token"] = mint(
            IdTokenClaims{"", clientId, user.sub, user.email, user.preferredUsername, c.nonce, 0});
      }
    }
  }
  // state goes back with refusals as well, so the client can match either outcome to its request.
  if (std::string state = fieldOf(q, "state"); !state.empty()) answer["state"] = state;

  // The page posts the answer to the redirect address as soon as it loads; the button serves
  // browsers without scripts.
  if (fieldOf(q, "response_mode") == "form_post") {
    std::string page =
        "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>Signing in</title></head>\n"
        "<body onload=\"document.forms[0].submit()\">\n<form method=\"post\" action=\"" +
        htmlEscape(redirect) + "\">\n";
    for (const auto& [k, v] : answer) {
      page += "<input type=\"hidden\" name=\"" + htmlEscape(k) + "\" value=\"" + htmlEscape(v) +
              "\">\n";
    }
    page +=
        "<noscript><button type=\"submit\">Continue</button></noscript>\n</form>\n"
        "</body></html>\n";
    HttpAnswer a;
    a.body = std::move(page);
    a.contentType = "text/html; charset=utf-8";
    return a;
  }
  HttpAnswer a;
  // 303 makes the browser fetch the next address with GET, even when it came here with POST.
  a.status = 303;
  // An address that already has a query is extended: "/cb?a=1" gets "&code=…", "/cb" gets
  // "?code=…".
  a.location =
      redirect + (redirect.find('?') == std::string::npos ? "?" : "&") + formEncode(answer);
  a.contentType = "text/plain; charset=utf-8";
  return a;
}

HttpAnswer OidcProvider::token(const HttpRequest& req) {
  auto form = parseForm(req.body);
  if (fieldOf(form, "grant_type") != "authorization_code") {
    return oauthError(400, "unsupported_grant_type");
  }
  // The client has to prove itself before the code is looked up, so a wrong secret never reaches
  // takeOidcCode.
  auto client = clients.find(fieldOf(form, "client_id"));
  if (client == clients.end() || fieldOf(form, "client_secret") != client->second.secret) {
    return oauthError(401, "invalid_client");
  }
  auto taken = store.takeOidcCode(fieldOf(form, "code"));
  // Two kinds of failure: an error from the store is a 500, while an empty result means the code
  // is not known and is the client's 400.
  if (!taken) {
    logf("qmr-service: oidc token: {}", taken.error().text());
    return oauthError(500, "server_error");
  }
  if (!*taken) return oauthError(400, "invalid_grant", "The code is not valid.");
  const OidcCode& c = **taken;
  // The end of the life is exclusive: a code issued at 0 ms still works at 299999 and is refused
  // at 300000.
  if (c.expires <= clock.wallMillis()) {
    return oauthError(400, "invalid_grant", "The code has expired.");
  }
  // The code is bound to the request that created it, so client, redirect address and verifier
  // must all agree with what authorize() stored.
  if (c.clientId != client->first) {
    return oauthError(400, "invalid_grant", "The code was issued to another client.");
  }
  if (c.redirectUri != fieldOf(form, "redirect_uri")) {
    return oauthError(400, "invalid_grant", "redirect_uri does not match.");
  }
  if (!c.challenge.empty() && s256(fieldOf(form, "code_verifier")) != c.challenge) {
    return oauthError(400, "invalid_grant", "The code_verifier does not match.");
  }
  // The user's identity is in the id_token, which repeats the nonce from the authorize request;
  // the access token is just fresh random text.
  json j = {{"access_token", randomText(32)},
            {"expires_in", 3600},
            {"id_token", mint(IdTokenClaims{"", c.clientId, c.user.sub, c.user.email,
                                            c.user.preferredUsername, c.nonce, 0})},
            {"token_type", "Bearer"}};
  return jsonAnswer(200, j);
}

}  // namespace qmr::svc
