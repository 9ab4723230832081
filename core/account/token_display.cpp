/*
 * Gets a label from an ID token by cutting out its middle part, decoding it and reading up to two
 * claims; a step that fails gives an empty string.
 */
#include "core/account/token_display.h"

#include <string>

#include "core/account/encoding.h"
#include "core/base/json.h"

namespace qmr {

std::string tokenDisplay(std::string_view idToken) {
  auto first = idToken.find('.');
  if (first == std::string_view::npos) return "";
  auto second = idToken.find('.', first + 1);
  if (second == std::string_view::npos || idToken.find('.', second + 1) != std::string_view::npos) {
    return "";
  }
  // For "h.p.s" first is 1 and second is 3, so one character is taken from index 2.
  auto payload = decodeBase64UrlNoPad(idToken.substr(first + 1, second - first - 1));
  if (!payload) return "";
  auto claims =
      parseJson(std::string_view(reinterpret_cast<const char*>(payload->data()), payload->size()));
  if (!claims || !claims->is_object()) return "";
  // A claim of another type counts as absent, so a numeric email falls through to the second
  // claim.
  auto claim = [&](const char* key) {
    auto it = claims->find(key);
    return it != claims->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string email = claim("email");
  return email.empty() ? claim("preferred_username") : email;
}

}  // namespace qmr
