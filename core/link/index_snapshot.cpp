#include "core/link/index_snapshot.h"

#include <algorithm>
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
  std::string text;  // one entry's text, to count it
  std::string_view prev;
  int64_t prevMTime = 0;
  for (const auto& [p, e] : files) {
    text.clear();
    appendJSONString(text, p);
    text += ':';
    appendEntry(text, e);
    size += text.size();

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
        put(origins.size() - 1);
      } else {
        put(uint64_t(origins.rend() - it - 1));
      }
    }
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
    if (flags & kOrigin) e.Origin = origins[size_t(take())];
    if (flags & kBase) e.Base = plus(e.MTime, unzigzag(take()));
    mtime = e.MTime;

    if (given > 0) out += ',';
    appendJSONString(out, path);
    out += ':';
    appendEntry(out, e);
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
  return n;
}

}  // namespace qmr
