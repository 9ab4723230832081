/*
 * Filters text by Unicode general category, one decoded character at a time. cleanName drops
 * hidden characters before it cuts, so they use up none of the byte limit.
 */
#include "core/base/name_chars.h"

#include <unicode/uchar.h>

#include "core/base/utf8.h"

namespace qmr {

bool hiddenChar(char32_t c) {
  // Both are format characters, so they must leave before the switch would hide them.
  if (c == 0x200C || c == 0x200D) return false;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return true;
    default:
      return false;
  }
}

std::string withoutHiddenChars(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t pos = 0; pos < s.size();) {
    char32_t c = nextChar(s, pos);
    if (!hiddenChar(c)) appendChar(out, c);
  }
  return out;
}

std::string cleanName(std::string_view s, size_t maxBytes) {
  return std::string(cutUtf8(withoutHiddenChars(s), maxBytes));
}

}  // namespace qmr
