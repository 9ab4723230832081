/*
 * Converts between key/value maps and form-encoded text. Encoding escapes keys and values before
 * joining them, so a "&" or "=" in the output that is not part of an escape is a separator.
 * Decoding therefore splits on the raw text first and unescapes the pieces afterwards; the other
 * order would split inside values.
 */
#include "core/base/form_encoding.h"

namespace qmr {
namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// False on a malformed escape.
bool unescape(std::string_view s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // The count includes the "%" itself: "%4" leaves 2 and is refused, "%41" leaves 3 and gives
      // 'A'.
      if (s.size() - i < 3) return false;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return true;
}

}  // namespace

std::string formEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Unsigned, so that bytes above 127 shift down to an index of 0 to 15: 0xC3 gives "%C3".
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string formEncode(const std::map<std::string, std::string>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    // Once a pair is written, out holds at least its "=", so this works even when the first key is
    // empty.
    if (!out.empty()) out += '&';
    out += formEscape(k);
    out += '=';
    out += formEscape(v);
  }
  return out;
}

std::map<std::string, std::string> formDecode(std::string_view query) {
  std::map<std::string, std::string> out;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // A ";" separator is ambiguous between parsers (a proxy may split where we do not), so
    // such a pair counts for nothing.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    std::string key, value;
    // Without a "=", eq is npos and the whole pair is the key: "flag" gets an empty value.
    if (!unescape(pair.substr(0, eq), key)) continue;
    if (eq != std::string_view::npos && !unescape(pair.substr(eq + 1), value)) continue;
    // Leaves an existing key as it is. A pair skipped above has not claimed its key, so
    // "a=%zz&a=2" yields a=2.
    out.try_emplace(std::move(key), std::move(value));
  }
  return out;
}

}  // namespace qmr
