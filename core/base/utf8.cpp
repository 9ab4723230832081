/*
 * Decodes, encodes, checks, repairs and cuts text that may hold malformed UTF-8. utf8SeqLen holds
 * the rules for a valid sequence, and the functions that read text step through it by that length.
 * A length of 0 ends validUtf8 and counts as a single byte elsewhere, so decoding, repairing and
 * cutting see the same units.
 */
#include "core/base/utf8.h"

#include <cstdint>

namespace qmr {

size_t utf8SeqLen(std::string_view s, size_t pos) {
  // Past the end this reads 0, which is no continuation byte, so a sequence cut short fails cont()
  // without a length check. At pos == s.size() the result would be 1, so callers test pos first.
  auto at = [&](size_t i) { return pos + i < s.size() ? uint8_t(s[pos + i]) : uint8_t(0); };
  auto cont = [](uint8_t b) { return (b & 0xC0) == 0x80; };
  uint8_t b0 = at(0);
  if (b0 < 0x80) return 1;
  if (b0 < 0xC2) return 0;  // a continuation byte, or the start of an overlong pair
  if (b0 < 0xE0) return cont(at(1)) ? 2 : 0;
  if (b0 < 0xF0) {
    uint8_t b1 = at(1);
    if (b0 == 0xE0 && b1 < 0xA0) return 0;   // overlong
    if (b0 == 0xED && b1 >= 0xA0) return 0;  // surrogate
    return cont(b1) && cont(at(2)) ? 3 : 0;
  }
  if (b0 < 0xF5) {
    uint8_t b1 = at(1);
    if (b0 == 0xF0 && b1 < 0x90) return 0;   // overlong
    if (b0 == 0xF4 && b1 >= 0x90) return 0;  // above U+10FFFF
    return cont(b1) && cont(at(2)) && cont(at(3)) ? 4 : 0;
  }
  return 0;
}

char32_t nextChar(std::string_view s, size_t& pos) {
  size_t n = utf8SeqLen(s, pos);
  auto b = [&](size_t i) { return char32_t(uint8_t(s[pos + i])); };
  char32_t c;
  switch (n) {
    case 1:
      c = b(0);
      break;
    case 2:
      c = (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
      break;
    case 3:
      // E2 82 AC gives 0x2000 | 0x80 | 0x2C = 0x20AC.
      c = (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
      break;
    case 4:
      c = (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
      break;
    default:
      pos += 1;
      return kReplacementChar;
  }
  pos += n;
  return c;
}

void appendChar(std::string& out, char32_t c) {
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacementChar;
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

bool validUtf8(std::string_view s) {
  for (size_t pos = 0; pos < s.size();) {
    size_t n = utf8SeqLen(s, pos);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

std::string toValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t pos = 0; pos < s.size();) {
    size_t n = utf8SeqLen(s, pos);
    if (n == 0) {
      appendChar(out, kReplacementChar);
      pos += 1;
    } else {
      out.append(s.substr(pos, n));
      pos += n;
    }
  }
  return out;
}

std::string_view cutUtf8(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  size_t end = 0;
  for (size_t pos = 0; pos < s.size();) {
    size_t n = utf8SeqLen(s, pos);
    if (n == 0) n = 1;
    if (pos + n > maxBytes) break;
    pos += n;
    end = pos;
  }
  return s.substr(0, end);
}

std::string shortenUtf8(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return std::string(s);
  std::string out(cutUtf8(s, maxBytes - kCutMark.size()));
  out += kCutMark;
  return out;
}

std::string shortenMiddleUtf8(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return std::string(s);
  const size_t room = maxBytes - kCutMark.size();
  const std::string_view head = cutUtf8(s, room / 2);
  // Bytes the head left unused go to the tail. For the 12 bytes of "ab€cd€ef" and maxBytes 10,
  // room is 7, head is "ab" and from is 7, where the second euro sign starts.
  const size_t from = s.size() - (room - head.size());
  // The tail starts at the first character boundary at or after `from`.
  size_t pos = head.size();
  // Stepping on from the head keeps to the same units; passing `from` only shortens the tail.
  while (pos < from) {
    const size_t n = utf8SeqLen(s, pos);
    pos += n == 0 ? 1 : n;
  }
  std::string out(head);
  out += kCutMark;
  out += s.substr(pos);
  return out;
}

std::string oneShortLine(std::string_view text, size_t maxBytes) {
  // One byte over the limit is enough to make shortenUtf8 cut and mark it.
  std::string s(text.substr(0, maxBytes + 1));
  for (char& c : s) {
    // Without the cast, where char is signed, bytes from 0x80 up would be negative and become
    // blanks.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  // If the copy above split a character, its stray bytes start at maxBytes - 2 or later, beyond
  // the maxBytes - 3 bytes that shortenUtf8 keeps.
  return shortenUtf8(s, maxBytes);
}

}  // namespace qmr
