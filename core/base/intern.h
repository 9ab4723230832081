// intern.h: a process-wide pool of short immutable strings, for values that repeat across
// very many records (the origin device ID of every index entry). An Interned is one pointer
// into the pool: 8 bytes where a std::string would take 32 and, for a 16-character device ID,
// a heap block of its own. Equal texts share one pooled copy, so equality is pointer equality.
// The pool is never freed (an Interned stays valid for the life of the process, also during
// exit); to keep a peer from growing it without end it holds at most kMaxInterned values of
// at most kMaxInternedLength bytes.
// Thread-safe: intern() takes the pool's leaf lock unless the calling thread interned the same
// text just before; reading an Interned takes no lock.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace qmr {

inline constexpr size_t kMaxInterned = 65536;
inline constexpr size_t kMaxInternedLength = 64;

class Interned {
 public:
  Interned() = default;  // the empty text

  std::string_view view() const { return p ? std::string_view(*p) : std::string_view(); }
  const std::string& str() const;
  bool empty() const { return p == nullptr; }

  friend bool operator==(Interned a, Interned b) { return a.p == b.p; }
  friend bool operator==(Interned a, std::string_view b) { return a.view() == b; }

 private:
  friend Result<Interned> intern(std::string_view text);
  explicit Interned(const std::string* p) : p(p) {}
  const std::string* p = nullptr;  // into the pool; null for ""
};

// The pooled handle of `text`. Fails (Code::Invalid) for a text longer than
// kMaxInternedLength, or a new text when the pool already holds kMaxInterned values:
// "too many distinct values" / "value too long to pool".
Result<Interned> intern(std::string_view text);

// Number of values in the pool, and a lower cap than kMaxInterned (tests).
size_t internedCountForTest();
void setMaxInternedForTest(size_t cap);

}  // namespace qmr
