// form.h: URL form encoding as qmr-service reads it: query strings and form-post bodies. It
// writes with core/base/form_encoding.h. Pure functions; any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace qmr::svc {

// One value: "%XX" and "+" for a space decoded. A broken escape is kept as it is.
std::string formUnescape(std::string_view s);
// "k=v&k2=v2" decoded; the first value of a key wins; a pair without "=" has an empty value.
std::map<std::string, std::string> parseForm(std::string_view s);
// The first value of `key` in the query of `target` ("/path?query"); "" when absent.
std::string queryValue(std::string_view target, std::string_view key);
// The query of `target` decoded (parseForm of what follows the first "?").
std::map<std::string, std::string> queryOf(std::string_view target);
// `target` up to its "?".
std::string_view pathOf(std::string_view target);

}  // namespace qmr::svc
