// form_encoding.h: URL form encoding (application/x-www-form-urlencoded) of query strings and
// form-post bodies, written by the core's sign-in and by qmr-service alike. Pure functions; any
// thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace qmr {

// One form-encoded value: A-Z a-z 0-9 - _ . ~ kept, space as "+", every other byte as %XX
// (upper-case hex).
std::string formEscape(std::string_view s);
// key=value pairs joined by "&", keys in byte order (the map's order).
std::string formEncode(const std::map<std::string, std::string>& fields);
// A query string decoded: "+" is a space, %XX a byte; the first value of a repeated key wins;
// a pair with a malformed escape, or containing ";", is skipped. Never fails.
std::map<std::string, std::string> formDecode(std::string_view query);

}  // namespace qmr
