#include "core/base/mutex.h"

#include <array>
#include <cstdio>
#include <cstdlib>

#include "core/base/lock_order.h"

namespace qmr {
namespace {

constexpr int kNamed = static_cast<int>(std::size(lockorder::kLockNames));
constexpr int kLeafRank = kNamed;  // all leaf names share one rank
constexpr int kBridgeRank = 0;
static_assert(lockorder::kLockNames[0] == "bridge");

int rankOf(std::string_view name) {
  for (int i = 0; i < kNamed; i++) {
    if (lockorder::kLockNames[i] == name) return i;
  }
  for (auto leaf : lockorder::kLeafLocks) {
    if (leaf == name) return kLeafRank;
  }
  std::fprintf(stderr, "lock order: unknown lock name \"%.*s\"\n", int(name.size()), name.data());
  std::abort();
}

// allowed[a][b]: b may be taken while a is held. Transitive closure of kLockOrder.
struct Table {
  std::array<std::array<bool, kNamed + 1>, kNamed + 1> allowed{};
  Table() {
    for (auto [held, taken] : lockorder::kLockOrder) allowed[rankOf(held)][rankOf(taken)] = true;
    for (int b = 1; b <= kNamed; b++) allowed[kBridgeRank][b] = true;
    for (int a = 0; a < kNamed; a++) allowed[a][kLeafRank] = true;
    for (int k = 0; k < kNamed; k++)
      for (int i = 0; i < kNamed; i++)
        for (int j = 0; j <= kNamed; j++)
          if (allowed[i][k] && allowed[k][j]) allowed[i][j] = true;
  }
};

const Table& table() {
  static const Table* t = new Table();  // never destroyed: locks are taken during exit
  return *t;
}

std::string_view nameOf(int rank) {
  return rank == kLeafRank ? std::string_view("leaf") : lockorder::kLockNames[rank];
}

Mutex::ViolationHandler& handler() {
  static auto* h = new Mutex::ViolationHandler();
  return *h;
}

#if QMR_LOCK_CHECK
// Locks this thread holds, innermost last. Plain arrays: no destructor runs at thread exit, so
// locks taken during process exit still have somewhere to be recorded.
constexpr int kMaxHeld = 32;
thread_local int held[kMaxHeld];
thread_local int heldCount = 0;

void checkAcquire(int rank) {
  for (int i = 0; i < heldCount; i++) {
    int h = held[i];
    if (!table().allowed[h][rank]) {
      auto& fn = handler();
      if (fn) {
        fn(nameOf(h), nameOf(rank));
      } else {
        std::fprintf(stderr, "lock order violation: \"%.*s\" taken while \"%.*s\" is held\n",
                     int(nameOf(rank).size()), nameOf(rank).data(), int(nameOf(h).size()),
                     nameOf(h).data());
        std::abort();
      }
      break;
    }
  }
  if (heldCount == kMaxHeld) {
    std::fprintf(stderr, "lock order: more than %d locks held by one thread\n", kMaxHeld);
    std::abort();
  }
  held[heldCount++] = rank;
}

void noteRelease(int rank) {
  for (int i = heldCount - 1; i >= 0; i--) {
    if (held[i] == rank) {
      for (int j = i; j + 1 < heldCount; j++) held[j] = held[j + 1];
      heldCount--;
      return;
    }
  }
}
#else
void checkAcquire(int) {}
void noteRelease(int) {}
#endif

}  // namespace

Mutex::Mutex(std::string_view name) : rank(rankOf(name)) { (void)table(); }

void Mutex::lock() {
  checkAcquire(rank);
  m.lock();
}

// The rank is read before unlocking: once unlocked, another thread may destroy the mutex.
void Mutex::unlock() {
  int r = rank;
  m.unlock();
  noteRelease(r);
}

std::string_view Mutex::name() const { return nameOf(rank); }

Mutex::ViolationHandler Mutex::setViolationHandlerForTest(ViolationHandler h) {
  auto old = std::move(handler());
  handler() = std::move(h);
  return old;
}

Lock::Lock(Mutex& m) : mu(m), ul(m.m, std::defer_lock) {
  checkAcquire(mu.rank);
  ul.lock();
}

Lock::~Lock() {
  if (ul.owns_lock()) unlock();
}

void Lock::unlock() {
  int r = mu.rank;
  ul.unlock();
  noteRelease(r);
}

void Lock::lock() {
  checkAcquire(mu.rank);
  ul.lock();
}

// A wait releases and retakes the same mutex; the held-list entry stays, which is what the
// order check wants (the thread logically holds the lock again when the wait returns).
void CondVar::wait(Lock& lock) { cv.wait(lock.nativeForClock()); }

}  // namespace qmr
