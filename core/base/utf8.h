// utf8.h: reading text that should be UTF-8 but may not be. Names, labels and paths reach the
// core from host names, peers and hand-edited files; every byte that is not part of a valid
// sequence counts as one replacement character U+FFFD, so two readers of the same bytes agree.
// Valid means RFC 3629: shortest form, no surrogates, nothing above U+10FFFF.
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qmr {

constexpr char32_t kReplacementChar = 0xFFFD;

// The length of the valid sequence starting at s[pos] (1 for ASCII), or 0 when the byte there
// starts none, or its sequence is cut short by the end of `s`.
size_t utf8SeqLen(std::string_view s, size_t pos);

// Decodes the character at s[pos] and moves pos past it. An invalid byte gives
// kReplacementChar and moves pos by one. Precondition: pos < s.size().
char32_t nextChar(std::string_view s, size_t& pos);

// Appends `c` as UTF-8; a surrogate or a value above U+10FFFF appends U+FFFD.
void appendChar(std::string& out, char32_t c);

bool validUtf8(std::string_view s);

// `s` with every invalid byte replaced by U+FFFD (EF BF BD).
std::string toValidUtf8(std::string_view s);

// The longest prefix of `s` of at most `maxBytes` bytes that does not end inside a valid
// multi-byte character (an invalid byte is a unit of its own).
std::string_view cutUtf8(std::string_view s, size_t maxBytes);

// "…" (U+2026, 3 bytes): the mark at the end of a text that was cut.
constexpr std::string_view kCutMark = "\xE2\x80\xA6";

// `s` itself when it fits in `maxBytes`; else its cutUtf8 prefix that leaves room for kCutMark,
// followed by kCutMark, so the result is at most `maxBytes` bytes and shows that it was cut.
// Precondition: maxBytes >= kCutMark.size().
std::string shortenUtf8(std::string_view s, size_t maxBytes);
// `s` itself when it fits in `maxBytes`; else cut in the middle: a head of whole characters
// (half the room left beside kCutMark, or less), kCutMark, and the longest tail of whole
// characters that fits in the rest. For texts whose end says why (an error after a long path):
// the cut falls in the path. Precondition: maxBytes >= kCutMark.size().
std::string shortenMiddleUtf8(std::string_view s, size_t maxBytes);

// A text from a peer or the network as one short log line: every control character below
// U+0020 and DEL (CR, LF and tab among them) becomes a blank, and the result is shortenUtf8 of
// it to `maxBytes`. Only the first maxBytes + 1 bytes are read, so a text of megabytes costs no
// more than a short one. Precondition: maxBytes >= kCutMark.size().
std::string oneShortLine(std::string_view text, size_t maxBytes);

}  // namespace qmr
