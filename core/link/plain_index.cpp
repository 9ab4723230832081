#include "core/link/plain_index.h"

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "core/base/utf8.h"

namespace qmr {

namespace {

constexpr std::string_view kHead = R"({"t":"index","files":{)";

// The text as one buffer that grows at its end from the source and loses what was read at
// its front now and then, so that it holds about a piece of the source at a time.
class Cursor {
 public:
  explicit Cursor(TextSource& src) : src(src) {}

  // Whether `n` bytes from the read position are in the buffer, reading the source as needed.
  bool has(size_t n) {
    while (buf.size() - at < n) {
      std::string_view piece = src.next();
      if (piece.empty()) return false;
      buf.append(piece);
    }
    return true;
  }
  // The byte at the read position, or -1 at the end of the text.
  int peek() { return has(1) ? static_cast<unsigned char>(buf[at]) : -1; }
  bool take(char c) {
    if (peek() != static_cast<unsigned char>(c)) return false;
    at++;
    return true;
  }
  bool take(std::string_view s) {
    if (!has(s.size()) || std::string_view(buf).substr(at, s.size()) != s) return false;
    at += s.size();
    return true;
  }
  // Lets go of what was read, once that is a good part of the buffer.
  void compact() {
    if (at < kKeep) return;
    buf.erase(0, at);
    at = 0;
  }

  std::string buf;
  size_t at = 0;  // the read position in `buf`

 private:
  static constexpr size_t kKeep = 64 * 1024;
  TextSource& src;
};

// The value of four hex digits at the read position, or -1.
int readHex4(Cursor& c) {
  if (!c.has(4)) return -1;
  int v = 0;
  for (int k = 0; k < 4; k++) {
    const char h = c.buf[c.at++];
    v <<= 4;
    if (h >= '0' && h <= '9') {
      v |= h - '0';
    } else if (h >= 'a' && h <= 'f') {
      v |= h - 'a' + 10;
    } else if (h >= 'A' && h <= 'F') {
      v |= h - 'A' + 10;
    } else {
      return -1;
    }
  }
  return v;
}

// The escape after a backslash, decoded onto `out` as the parser decodes it: a \u escape of a
// surrogate must be a high one followed by a \u escape of a low one, which make one code
// point; a lone surrogate or an unknown escape is refused, as the parser refuses it.
bool readEscape(Cursor& c, std::string& out) {
  const int e = c.peek();
  if (e < 0) return false;
  c.at++;
  switch (e) {
    case '"':
      out += '"';
      return true;
    case '\\':
      out += '\\';
      return true;
    case '/':
      out += '/';
      return true;
    case 'b':
      out += '\b';
      return true;
    case 'f':
      out += '\f';
      return true;
    case 'n':
      out += '\n';
      return true;
    case 'r':
      out += '\r';
      return true;
    case 't':
      out += '\t';
      return true;
    case 'u':
      break;
    default:
      return false;
  }
  const int hi = readHex4(c);
  if (hi < 0 || (hi >= 0xdc00 && hi <= 0xdfff)) return false;
  uint32_t cp = uint32_t(hi);
  if (hi >= 0xd800 && hi <= 0xdbff) {
    if (!c.take(std::string_view("\\u"))) return false;
    const int lo = readHex4(c);
    if (lo < 0xdc00 || lo > 0xdfff) return false;
    cp = 0x10000 + ((uint32_t(hi) - 0xd800) << 10) + (uint32_t(lo) - 0xdc00);
  }
  appendChar(out, cp);
  return true;
}

// A string: its bytes, quotes removed and escapes decoded, into `out`. Names needing escapes
// (a quote, a backslash, a control character) are rare but legal, and refusing them would
// make every pull of such a folder fetch the index twice.
bool readString(Cursor& c, std::string& out) {
  if (!c.take('"')) return false;
  out.clear();
  size_t from = c.at;
  for (size_t i = from;;) {
    if (i == c.buf.size()) {
      if (!c.has(i - c.at + 1)) return false;
      continue;
    }
    const auto b = static_cast<unsigned char>(c.buf[i]);
    if (b == '"') {
      out.append(c.buf, from, i - from);
      c.at = i + 1;
      return true;
    }
    if (b < 0x20) return false;
    if (b == '\\') {
      out.append(c.buf, from, i - from);
      c.at = i + 1;
      if (!readEscape(c, out)) return false;
      from = i = c.at;
      continue;
    }
    if (b < 0x80) {
      i++;
      continue;
    }
    // A sequence may end past the buffer: read on until it is there, or the text ends.
    c.has(i - c.at + 4);
    const size_t n = utf8SeqLen(c.buf, i);
    if (n == 0) return false;
    i += n;
  }
}

// An integer as the parser reads one into an int64_t: an optional minus, then 0 or a digit
// 1-9 and more digits, no fraction or exponent, in range. "-0" is left to the parser.
bool readInt(Cursor& c, int64_t& out) {
  const bool negative = c.take('-');
  int d = c.peek();
  if (d < '0' || d > '9') return false;
  uint64_t v = 0;
  int digits = 0;
  while (d >= '0' && d <= '9') {
    if (++digits > 19) return false;
    v = v * 10 + uint64_t(d - '0');
    c.at++;
    d = c.peek();
    if (digits == 1 && v == 0) break;  // a leading 0 stands alone
  }
  if (d == '.' || d == 'e' || d == 'E' || (d >= '0' && d <= '9')) return false;
  constexpr uint64_t kMax = uint64_t(std::numeric_limits<int64_t>::max());
  if (negative) {
    if (v == 0 || v > kMax + 1) return false;
    out = int64_t(0 - v);
  } else {
    if (v > kMax) return false;
    out = int64_t(v);
  }
  return true;
}

bool readBool(Cursor& c, bool& out) {
  if (c.take(std::string_view("true"))) return out = true, true;
  if (c.take(std::string_view("false"))) return out = false, true;
  return false;
}

// One entry's object, its key already read.
bool readEntry(Cursor& c, Entry& e, std::string& key, std::string& text) {
  e = Entry{};
  if (!c.take('{')) return false;
  if (c.take('}')) return true;
  for (;;) {
    if (!readString(c, key) || !c.take(':')) return false;
    bool ok = false;
    if (key == "s") {
      ok = readInt(c, e.Size);
    } else if (key == "m") {
      ok = readInt(c, e.MTime);
    } else if (key == "b") {
      ok = readInt(c, e.Base);
    } else if (key == "d") {
      ok = readBool(c, e.Deleted);
    } else if (key == "dir") {
      ok = readBool(c, e.Dir);
    } else if (key == "o") {
      if (readString(c, text)) {
        auto o = intern(text);
        ok = bool(o);
        if (ok) e.Origin = *o;
      }
    }
    if (!ok) return false;
    if (c.take('}')) return true;
    if (!c.take(',')) return false;
  }
}

}  // namespace

bool decodePlainIndexFrom(TextSource& text, EntrySink& files) {
  Cursor c(text);
  if (!c.take(kHead)) return false;
  std::string path, key, scratch;
  Entry e;
  if (!c.take('}')) {
    for (;;) {
      c.compact();
      if (!readString(c, path) || !c.take(':') || !readEntry(c, e, key, scratch)) return false;
      files.entry(std::move(path), e);
      path.clear();
      if (c.take('}')) break;
      if (!c.take(',')) return false;
    }
  }
  // The message ends here, and so does the text.
  return c.take('}') && c.peek() == -1;
}

}  // namespace qmr
