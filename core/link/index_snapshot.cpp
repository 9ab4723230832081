#include "core/link/index_snapshot.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>

namespace qmr {

namespace {

// Records go into blocks of this size (one larger for a record that does not fit), so the
// copy grows without copying itself and wastes at most a block's tail.
constexpr size_t kBlock = 64 * 1024;
// The most a record needs besides its path bytes: five numbers of up to 10 bytes, a flag byte.
constexpr size_t kRecordMax = 5 * 10 + 1;

constexpr std::string_view kHead = R"({"t":"index","files":{)";
constexpr std::string_view kTail = "}}";
constexpr std::string_view kEmpty = R"({"t":"index"})";

enum : uint8_t { kDeleted = 1, kDir = 2, kOrigin = 4, kBase = 8 };

uint64_t zigzag(int64_t v) { return (uint64_t(v) << 1) ^ uint64_t(v >> 63); }
int64_t unzigzag(uint64_t v) { return int64_t(v >> 1) ^ -int64_t(v & 1); }
// Differences wrap around, as unsigned arithmetic does: any two times have one.
int64_t minus(int64_t a, int64_t b) { return int64_t(uint64_t(a) - uint64_t(b)); }
int64_t plus(int64_t a, int64_t b) { return int64_t(uint64_t(a) + uint64_t(b)); }

// Whether appendJSONString writes `s` as it is between two quotes: printable ASCII with
// nothing to escape, which every path of an ordinary folder is.
bool plainText(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) return false;
  }
  return true;
}

// Decimal digits of `v` with its sign, as std::to_chars writes it.
size_t intLength(int64_t v) {
  uint64_t u = v < 0 ? 0 - uint64_t(v) : uint64_t(v);
  size_t n = v < 0 ? 2 : 1;
  while (u >= 10) {
    u /= 10;
    n++;
  }
  return n;
}

constexpr std::string_view kSizeKey = R"({"s":)";
constexpr std::string_view kMTimeKey = R"(,"m":)";
constexpr std::string_view kDeletedKey = R"(,"d":true)";
constexpr std::string_view kDirKey = R"(,"dir":true)";
constexpr std::string_view kOriginKey = R"(,"o":)";
constexpr std::string_view kBaseKey = R"(,"b":)";
// The most an entry's text takes besides its path's and its origin's: the keys above, three
// numbers of up to 20 characters, the colon, the comma before it and the closing brace.
constexpr size_t kEntryTextMax = kSizeKey.size() + kMTimeKey.size() + kDeletedKey.size() +
                                 kDirKey.size() + kOriginKey.size() + kBaseKey.size() + 3 * 20 + 3;

char* copyText(char* p, std::string_view s) {
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

char* putInt(char* p, int64_t v) { return std::to_chars(p, p + 20, v).ptr; }

// appendEntry's text (msg.h), the origin's already quoted.
size_t entryLength(const Entry& e, size_t originText) {
  size_t n = kSizeKey.size() + intLength(e.Size) + kMTimeKey.size() + intLength(e.MTime) + 1;
  if (e.Deleted) n += kDeletedKey.size();
  if (e.Dir) n += kDirKey.size();
  if (!e.Origin.empty()) n += kOriginKey.size() + originText;
  if (e.Base != 0) n += kBaseKey.size() + intLength(e.Base);
  return n;
}

char* putEntry(char* p, const Entry& e, std::string_view originText) {
  p = copyText(p, kSizeKey);
  p = putInt(p, e.Size);
  p = copyText(p, kMTimeKey);
  p = putInt(p, e.MTime);
  if (e.Deleted) p = copyText(p, kDeletedKey);
  if (e.Dir) p = copyText(p, kDirKey);
  if (!e.Origin.empty()) {
    p = copyText(p, kOriginKey);
    p = copyText(p, originText);
  }
  if (e.Base != 0) {
    p = copyText(p, kBaseKey);
    p = putInt(p, e.Base);
  }
  *p++ = '}';
  return p;
}

size_t shared(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  while (i < n && a[i] == b[i]) i++;
  return i;
}

}  // namespace

void IndexSnapshot::put(uint64_t v) {
  std::string& b = blocks.back();
  while (v >= 0x80) {
    b += char(uint8_t(v) | 0x80);
    v >>= 7;
  }
  b += char(uint8_t(v));
}

uint64_t IndexSnapshot::take() {
  const std::string& b = blocks[block];
  uint64_t v = 0;
  for (int shift = 0;; shift += 7) {
    uint8_t c = uint8_t(b[at++]);
    v |= uint64_t(c & 0x7f) << shift;
    if (c < 0x80) return v;
  }
}

void IndexSnapshot::append(const uint8_t* p, size_t n) {
  blocks.back().append(reinterpret_cast<const char*>(p), n);
}

IndexSnapshot::IndexSnapshot(const Index& files) {
  if (files.empty()) {
    size = kEmpty.size();
    return;
  }
  size = kHead.size() + kTail.size() + files.size() - 1;  // the commas between entries
  std::string text;  // a path's text when it is not plain, to count it
  std::string_view prev;
  int64_t prevMTime = 0;
  size_t origin = 0;  // the entry's origin's number
  for (const auto& [p, e] : files) {
    if (plainText(p)) {
      size += p.size() + 2;
    } else {
      text.clear();
      appendJSONString(text, p);
      size += text.size();
    }

    const size_t need = kRecordMax + p.size();
    if (blocks.empty() || blocks.back().capacity() - blocks.back().size() < need) {
      blocks.emplace_back().reserve(std::max(kBlock, need));
    }
    const size_t common = shared(prev, p);
    put(common);
    put(p.size() - common);
    append(reinterpret_cast<const uint8_t*>(p.data()) + common, p.size() - common);
    uint8_t flags = (e.Deleted ? kDeleted : 0) | (e.Dir ? kDir : 0) |
                    (e.Origin.empty() ? 0 : kOrigin) | (e.Base != 0 ? kBase : 0);
    blocks.back() += char(flags);
    put(zigzag(e.Size));
    put(zigzag(minus(e.MTime, prevMTime)));
    if (!e.Origin.empty()) {
      // Most indexes hold a few origins: the last one matches almost always.
      auto it = std::find(origins.rbegin(), origins.rend(), e.Origin);
      if (it == origins.rend()) {
        origins.push_back(e.Origin);
        appendJSONString(originTexts.emplace_back(), e.Origin.view());
        origin = origins.size() - 1;
      } else {
        origin = size_t(origins.rend() - it - 1);
      }
      put(origin);
    }
    size += 1 + entryLength(e, e.Origin.empty() ? 0 : originTexts[origin].size());
    if (e.Base != 0) put(zigzag(minus(e.Base, e.MTime)));
    prev = p;
    prevMTime = e.MTime;
    count++;
  }
}

bool IndexSnapshot::nextText(std::string& out, size_t atLeast) {
  if (step == Step::Done) return false;
  if (step == Step::Start) {
    if (count == 0) {
      out += kEmpty;
      step = Step::Done;
      return true;
    }
    out += kHead;
    step = Step::Entries;
  }
  while (given < count && out.size() < atLeast) {
    if (at == blocks[block].size()) {
      // A block read to its end is let go: the copy shrinks while its text is written, which
      // may take a while when the peer reads slowly.
      std::string().swap(blocks[block]);
      block++;
      at = 0;
    }
    const std::string& b = blocks[block];
    const size_t common = size_t(take());
    const size_t rest = size_t(take());
    path.resize(common);
    path.append(b, at, rest);
    at += rest;
    const uint8_t flags = uint8_t(b[at++]);
    Entry e;
    e.Deleted = flags & kDeleted;
    e.Dir = flags & kDir;
    e.Size = unzigzag(take());
    e.MTime = plus(mtime, unzigzag(take()));
    std::string_view originText;
    if (flags & kOrigin) {
      const size_t o = size_t(take());
      e.Origin = origins[o];
      originText = originTexts[o];
    }
    if (flags & kBase) e.Base = plus(e.MTime, unzigzag(take()));
    mtime = e.MTime;

    if (given > 0) out += ',';
    if (plainText(path)) {
      out += '"';
      out += path;
      out += '"';
    } else {
      appendJSONString(out, path);
    }
    // Written in place: the usual appends cost more than the text itself.
    const size_t from = out.size();
    out.resize(from + kEntryTextMax + originText.size());
    char* p = out.data() + from;
    *p++ = ':';
    p = putEntry(p, e, originText);
    out.resize(size_t(p - out.data()));
    given++;
  }
  if (given == count) {
    out += kTail;
    step = Step::Done;
    blocks.clear();
    blocks.shrink_to_fit();
  }
  return true;
}

size_t IndexSnapshot::bytesHeld() const {
  size_t n = blocks.capacity() * sizeof(std::string) + origins.capacity() * sizeof(Interned);
  for (const auto& b : blocks) n += b.capacity();
  for (const auto& t : originTexts) n += sizeof(std::string) + t.capacity();
  return n;
}

}  // namespace qmr
