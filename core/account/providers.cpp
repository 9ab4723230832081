/*
 * Turns a compile-time JSON text into the list of sign-in providers on offer. Providers() takes
 * the override list if one is set, otherwise it parses the embedded text and decodes each element
 * through from_json. Both paths end in withClientID, so the same filter applies to either source.
 * The override is the only state that changes at run time, and it is read and written under
 * overrideMu().
 */
#include "core/account/providers.h"

#include <mutex>

#include "core/base/mutex.h"

#ifndef QMR_GOOGLE_CLIENT_ID
// Left undefined by the build, the entry decodes with an empty ClientID, which withClientID then
// drops.
#define QMR_GOOGLE_CLIENT_ID ""
#endif
#ifndef QMR_GOOGLE_CLIENT_SECRET
#define QMR_GOOGLE_CLIENT_SECRET ""
#endif
#ifndef QMR_APPLE_CLIENT_ID
#define QMR_APPLE_CLIENT_ID ""
#endif
#ifndef QMR_MICROSOFT_CLIENT_ID
#define QMR_MICROSOFT_CLIENT_ID ""
#endif

namespace qmr {
namespace {

// The build's values are spliced in as they are: client IDs and the secret are plain
// URL-safe text, so they need no JSON escaping.
// clang-format off
constexpr std::string_view kBuiltIn = R"([
{"id":"google","name":"Google","auth_url":"https://accounts.google.com/o/oauth2/v2/auth","token_url":"https://oauth2.googleapis.com/token","client_id":")" QMR_GOOGLE_CLIENT_ID R"(","client_secret":")" QMR_GOOGLE_CLIENT_SECRET R"(","scopes":["openid","email"],"loopback":"127.0.0.1"},
{"id":"apple","name":"Apple","auth_url":"https://appleid.apple.com/auth/authorize","client_id":")" QMR_APPLE_CLIENT_ID R"(","scopes":["email"],"loopback":"127.0.0.1","relay":true},
{"id":"microsoft","name":"Microsoft","auth_url":"https://login.microsoftonline.com/common/oauth2/v2.0/authorize","token_url":"https://login.microsoftonline.com/common/oauth2/v2.0/token","client_id":")" QMR_MICROSOFT_CLIENT_ID R"(","scopes":["openid","profile","email"],"loopback":"localhost"}
])";
// clang-format on

Mutex& overrideMu() {
  static Mutex mu{"leaf"};
  return mu;
}
std::optional<std::vector<Provider>>& overrideList() {
  // Three states matter: nullopt means the built-in list, while a list that is set but empty makes
  // Providers() return nothing.
  static std::optional<std::vector<Provider>> list;
  return list;
}

// A missing key and a value of another type both read as "", so decoding a malformed entry doesn't
// throw here.
std::string text(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Works on its own copy, so filtering the override leaves the stored list whole; the order of the
// rest is kept.
std::vector<Provider> withClientID(std::vector<Provider> all) {
  std::erase_if(all, [](const Provider& p) { return p.ClientID.empty(); });
  return all;
}

}  // namespace

void to_json(ordered_json& j, const Provider& p) {
  j = ordered_json::object();
  j["id"] = p.ID;
  j["name"] = p.Name;
  j["auth_url"] = p.AuthURL;
  if (!p.TokenURL.empty()) j["token_url"] = p.TokenURL;
  j["client_id"] = p.ClientID;
  if (!p.ClientSecret.empty()) j["client_secret"] = p.ClientSecret;
  j["scopes"] = p.Scopes;
  j["loopback"] = p.Loopback;
  if (p.Relay) j["relay"] = true;
}

void from_json(const json& j, Provider& p) {
  // Clears fields left from an earlier use; a non-object thus decodes to an empty Provider, which
  // withClientID removes.
  p = Provider{};
  if (!j.is_object()) return;
  p.ID = text(j, "id");
  p.Name = text(j, "name");
  p.AuthURL = text(j, "auth_url");
  p.TokenURL = text(j, "token_url");
  p.ClientID = text(j, "client_id");
  p.ClientSecret = text(j, "client_secret");
  if (auto it = j.find("scopes"); it != j.end() && it->is_array()) {
    for (const auto& s : *it) {
      // Non-string elements are skipped singly: ["openid", 5] gives just "openid".
      if (s.is_string()) p.Scopes.push_back(s.get<std::string>());
    }
  }
  p.Loopback = text(j, "loopback");
  if (auto it = j.find("relay"); it != j.end() && it->is_boolean()) p.Relay = it->get<bool>();
}

std::string_view builtInProvidersJson() { return kBuiltIn; }

std::vector<Provider> Providers() {
  {
    Lock l(overrideMu());
    // The copy is made while the lock is held, so a concurrent setProvidersForTest can't change
    // the list midway.
    if (overrideList()) return withClientID(*overrideList());
  }
  auto parsed = parseJson(kBuiltIn);
  // The embedded text is ours and checked by the tests; a broken build value offers nothing.
  if (!parsed || !parsed->is_array()) return {};
  std::vector<Provider> all;
  for (const auto& e : *parsed) all.push_back(e.get<Provider>());
  return withClientID(std::move(all));
}

void setProvidersForTest(std::optional<std::vector<Provider>> providers) {
  Lock l(overrideMu());
  overrideList() = std::move(providers);
}

}  // namespace qmr
