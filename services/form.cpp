/*
 * Decodes form text in one pass, splitting at "&" and "=" before unescaping, so an encoded
 * separator stays part of its key or value. The query helpers cut the target at its first "?" and
 * hand the rest to the same parser.
 */
#include "services/form.h"

namespace qmr::svc {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string formUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 &&
               hexValue(s[i + 2]) >= 0) {
      // "%2F" gives 2 * 16 + 15 = 47, a "/". The bound above needs both digits inside the text, so
      // a final "%4" is copied unchanged.
      out += char(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::map<std::string, std::string> parseForm(std::string_view s) {
  std::map<std::string, std::string> out;
  while (!s.empty()) {
    auto amp = s.find('&');
    std::string_view pair = s.substr(0, amp);
    // Without another "&" the rest becomes empty, which ends the loop after this pair.
    s = amp == std::string_view::npos ? std::string_view() : s.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string key = formUnescape(pair.substr(0, eq));
    std::string value =
        eq == std::string_view::npos ? std::string() : formUnescape(pair.substr(eq + 1));
    out.emplace(std::move(key), std::move(value));  // keeps the first
  }
  return out;
}

std::map<std::string, std::string> queryOf(std::string_view target) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  return parseForm(target.substr(q + 1));
}

std::string queryValue(std::string_view target, std::string_view key) {
  auto fields = queryOf(target);
  auto it = fields.find(std::string(key));
  return it == fields.end() ? std::string() : it->second;
}

std::string_view pathOf(std::string_view target) { return target.substr(0, target.find('?')); }

}  // namespace qmr::svc
