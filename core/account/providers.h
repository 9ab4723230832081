// providers.h: the browser sign-in providers built into this program. The list is a small JSON
// array embedded in the binary and decoded at every call, so a test can swap it and nothing
// caches a stale copy. The endpoint paths are fixed here; the client IDs and the one client
// secret come from the build (CMake cache variables QMR_GOOGLE_CLIENT_ID,
// QMR_GOOGLE_CLIENT_SECRET, QMR_APPLE_CLIENT_ID, QMR_MICROSOFT_CLIENT_ID), empty by default, and
// an entry without a client ID is left out: a build without them offers no browser sign-in.
// Any thread; the test override is guarded by a private leaf lock.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/base/json.h"

namespace qmr {

struct Provider {
  std::string ID;        // "id": sent with the method "sign_in"; stored as the account's provider
  std::string Name;      // "name": display name
  std::string AuthURL;   // "auth_url": authorization endpoint
  std::string TokenURL;  // "token_url": token endpoint; empty for a relay provider
  std::string ClientID;  // "client_id"
  std::string ClientSecret;         // "client_secret", omitted when empty
  std::vector<std::string> Scopes;  // "scopes"
  std::string Loopback;             // "loopback": "127.0.0.1" or "localhost"
  bool Relay = false;               // "relay", omitted when false: answers through the relay page
};

void to_json(ordered_json& j, const Provider& p);
void from_json(const json& j, Provider& p);

// The built-in providers that have a client ID, in list order (google, apple, microsoft), or
// the test list when one is set. A copy each time.
std::vector<Provider> Providers();

// Replaces the list Providers() returns (entries without a client ID are still left out);
// nullopt goes back to the built-in list. Tests point the providers at the local test provider.
void setProvidersForTest(std::optional<std::vector<Provider>> providers);

// The embedded JSON array, exactly as built into the program (client IDs included).
std::string_view builtInProvidersJson();

}  // namespace qmr
