// mutex.h: the named, order-checked mutex every shared field is guarded by, its scoped Lock,
// and a condition variable that waits on a Clock (so tests drive timeouts with FakeClock).
// A Mutex's name must be one of core/base/lock_order.h's names, or "leaf" for the private
// lock of a small primitive. With QMR_LOCK_CHECK each acquisition is checked against the
// table; a violation calls the handler (default: print both names and abort).
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

// Clang thread-safety annotations; empty under g++ but they document the guard anyway.
#if defined(__clang__)
#define QMR_CAPABILITY(x) __attribute__((capability(x)))
#define QMR_GUARDED_BY(x) __attribute__((guarded_by(x)))
#define QMR_REQUIRES(...) __attribute__((requires_capability(__VA_ARGS__)))
#define QMR_ACQUIRE(...) __attribute__((acquire_capability(__VA_ARGS__)))
#define QMR_RELEASE(...) __attribute__((release_capability(__VA_ARGS__)))
#define QMR_SCOPED_CAPABILITY __attribute__((scoped_lockable))
#else
#define QMR_CAPABILITY(x)
#define QMR_GUARDED_BY(x)
#define QMR_REQUIRES(...)
#define QMR_ACQUIRE(...)
#define QMR_RELEASE(...)
#define QMR_SCOPED_CAPABILITY
#endif

namespace qmr {

class QMR_CAPABILITY("mutex") Mutex {
 public:
  // `name` must be a name of lock_order.h; an unknown name is a programming error (abort).
  explicit Mutex(std::string_view name);
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() QMR_ACQUIRE();
  void unlock() QMR_RELEASE();
  std::string_view name() const;

  // Replaces what happens on an order violation (tests record it instead of aborting).
  // Returns the previous handler. Not thread-safe: set it before starting threads.
  using ViolationHandler = std::function<void(std::string_view held, std::string_view taken)>;
  static ViolationHandler setViolationHandlerForTest(ViolationHandler handler);

 private:
  friend class Lock;
  std::mutex m;
  int rank;  // index into the checker's table
};

// Scoped holder of a Mutex; may be released and taken again (CondVar waits do so).
class QMR_SCOPED_CAPABILITY Lock {
 public:
  explicit Lock(Mutex& mu) QMR_ACQUIRE(mu);
  ~Lock() QMR_RELEASE();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  void unlock() QMR_RELEASE();
  void lock() QMR_ACQUIRE();
  Mutex& mutex() { return mu; }
  // For Clock implementations only: the underlying lock, to wait on and to try from outside.
  std::unique_lock<std::mutex>& nativeForClock() { return ul; }

 private:
  Mutex& mu;
  std::unique_lock<std::mutex> ul;
};

// A condition variable bound to Locks of any Mutex. Deadline waits go through a Clock
// (Clock::waitUntil) so that a FakeClock can wake them.
class CondVar {
 public:
  void wait(Lock& lock);
  void notifyOne() { cv.notify_one(); }
  void notifyAll() { cv.notify_all(); }
  // For Clock implementations only.
  std::condition_variable& nativeForClock() { return cv; }

 private:
  std::condition_variable cv;
};

}  // namespace qmr
