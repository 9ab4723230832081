// clock.h: time as the core's logic sees it. Every timeout, debounce, back-off and deadline
// reads an injected Clock, so tests drive time with FakeClock (tests/support) instead of
// sleeping. Monotonic time (Time) is for waiting; wall time is only for what is stored or sent.
// A Clock also runs one-shot timers (afterFunc): RealClock on one process-wide timer thread,
// FakeClock inside advance(). Callbacks run with no lock held and must not block for long:
// anything slow goes to a task of its own.
// The clocks' own locks are below every other lock: they are taken briefly inside these calls,
// from any thread and under any lock, and nothing else is taken under them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace qmr {

class CondVar;
class Lock;

using Time = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;
using WallTime = std::chrono::system_clock::time_point;
inline constexpr Time kNoDeadline = Time::max();

// Handle of a pending afterFunc. Copies refer to the same timer.
class Timer {
 public:
  Timer() = default;
  // Prevents the run if it has not started: true when this call stopped it (Go's Stop).
  bool stop();
  bool pending() const;

  struct State;
  explicit Timer(std::shared_ptr<State> s) : state(std::move(s)) {}

 private:
  std::shared_ptr<State> state;
};

class Clock {
 public:
  virtual ~Clock() = default;

  virtual Time now() const = 0;
  virtual WallTime wallNow() const = 0;
  int64_t wallNanos() const;   // ns since 1970
  int64_t wallMillis() const;  // ms since 1970

  // Waits on `cv` (with `lock` held, released while waiting) until notified or the clock
  // reaches `deadline`. Spurious returns are allowed: callers re-check their condition.
  // Returns false once the deadline has passed.
  virtual bool waitUntil(CondVar& cv, Lock& lock, Time deadline) = 0;

  // Runs `fn` once when the clock reaches `at` (at once, on the timer thread, if already past).
  virtual Timer afterFunc(Time at, std::function<void()> fn) = 0;

  // Blocks the calling thread until now() >= deadline.
  void sleepUntil(Time deadline);
  void sleepFor(Duration d) { sleepUntil(now() + d); }
};

// The system's steady and wall clocks. One instance, never destroyed (tasks may still use it
// while the process exits).
Clock& realClock();

// Shared timer state, used by both clock implementations.
struct Timer::State {
  std::function<void()> fn;
  Time at{};
  uint64_t seq = 0;
  // 0 pending, 1 fired, 2 stopped; changed under the owning clock's lock.
  int status = 0;
  class TimerQueue* queue = nullptr;
};

}  // namespace qmr
