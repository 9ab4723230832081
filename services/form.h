// form.h: URL form encoding as qmr-service reads and writes it: query strings, form-post
// bodies and the redirect addresses it builds. Pure functions; any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace qmr::svc {

// "%XX" and "+" for a space decoded. A broken escape is kept as it is.
std::string formDecode(std::string_view s);
// Only A-Z a-z 0-9 - _ . ~ kept; a space becomes "+", every other byte "%XX" (upper-case hex).
std::string formEncode(std::string_view s);
// "k=v&k2=v2" decoded; the first value of a key wins; a pair without "=" has an empty value.
std::map<std::string, std::string> parseForm(std::string_view s);
// The fields in form encoding, keys in byte order (the map's order).
std::string encodeForm(const std::map<std::string, std::string>& fields);
// The first value of `key` in the query of `target` ("/path?query"); "" when absent.
std::string queryValue(std::string_view target, std::string_view key);
// The query of `target` decoded (parseForm of what follows the first "?").
std::map<std::string, std::string> queryOf(std::string_view target);
// `target` up to its "?".
std::string_view pathOf(std::string_view target);

}  // namespace qmr::svc
