#include "core/base/intern.h"

#include <unordered_set>

#include "core/base/mutex.h"

namespace qmr {
namespace {

struct Hash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

struct Pool {
  Mutex mu{"leaf"};
  // Node-based: a pooled string never moves, so handles stay valid as the set grows.
  std::unordered_set<std::string, Hash, std::equal_to<>> values QMR_GUARDED_BY(mu);
  size_t cap QMR_GUARDED_BY(mu) = kMaxInterned;
};

Pool& pool() {
  static Pool* p = new Pool();  // never destroyed: handles are read during exit
  return *p;
}

const std::string kEmpty;

// The last value this thread interned: decoding an index interns the same origin over and over.
thread_local const std::string* lastInterned = nullptr;

}  // namespace

const std::string& Interned::str() const { return p ? *p : kEmpty; }

Result<Interned> intern(std::string_view text) {
  if (text.empty()) return Interned();
  if (lastInterned != nullptr && *lastInterned == text) return Interned(lastInterned);
  if (text.size() > kMaxInternedLength) return fail(Code::Invalid, "value too long to pool");
  Pool& pl = pool();
  Lock l(pl.mu);
  auto it = pl.values.find(text);
  if (it == pl.values.end()) {
    if (pl.values.size() >= pl.cap) return fail(Code::Invalid, "too many distinct values");
    it = pl.values.emplace(text).first;
  }
  lastInterned = &*it;
  return Interned(lastInterned);
}

size_t internedCountForTest() {
  Pool& pl = pool();
  Lock l(pl.mu);
  return pl.values.size();
}

void setMaxInternedForTest(size_t cap) {
  Pool& pl = pool();
  Lock l(pl.mu);
  pl.cap = cap;
}

}  // namespace qmr
