// name_chars.h: which characters a name a person reads may hold. Device names and folder labels
// come from users, host names, hand-edited files and peers, and show in lists, menus, status
// lines and log lines on every device of the account. A control, format or separator
// character shows as nothing or as something else (U+202E turns the text after it backwards,
// U+2028 starts a new line), so a name holding one can pass for another or break the line it
// is shown in. One rule for every name: each place refuses or drops the same characters.
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qmr {

// True for a control character (Unicode general category Cc: U+0000-U+001F, U+007F-U+009F), a
// format character (Cf: the bidirectional marks, overrides and isolates, zero-width space,
// soft hyphen, byte-order mark, tag characters, ...) and the line and paragraph separators
// (Zl U+2028, Zp U+2029). The zero-width non-joiner and joiner (U+200C, U+200D) are kept:
// Persian and Indic words and emoji sequences need them, and they act only inside a word.
bool hiddenChar(char32_t c);

// `s` read as UTF-8 (an invalid byte counts as U+FFFD) with every hiddenChar left out.
std::string withoutHiddenChars(std::string_view s);

// withoutHiddenChars of `s`, cut to at most `maxBytes` at a character boundary: a name from
// outside, fit to store and show.
std::string cleanName(std::string_view s, size_t maxBytes);

}  // namespace qmr
