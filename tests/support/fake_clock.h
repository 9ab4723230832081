// fake_clock.h: a Clock that moves only when a test calls advance(). Timers due on the way
// run inside advance(), on the test's thread, in time order; waiters whose deadline passed
// are woken. Must outlive everything that uses it (timers keep a pointer to its queue).
#pragma once

#include <condition_variable>
#include <list>
#include <mutex>
#include <vector>

#include "core/base/clock.h"
#include "core/base/timer_queue.h"

namespace qmr {

class FakeClock final : public Clock {
 public:
  FakeClock();

  Time now() const override;
  WallTime wallNow() const override;
  bool waitUntil(CondVar& cv, Lock& lock, Time deadline) override;
  Timer afterFunc(Time at, std::function<void()> fn) override;

  // Moves both clocks forward by `d`, running due timers and waking due waiters on the way.
  void advance(Duration d);
  void setWall(WallTime t);
  // Number of threads currently blocked in waitUntil with a finite deadline: lets a test wait
  // until a task has armed its timeout before advancing.
  int waiters() const;
  // The finite deadlines of those waiters, earliest first: tells a test which wait a task is
  // in (a 150 ms pause, a 30 s tick) before it advances.
  std::vector<Time> waiterDeadlines() const;
  size_t pendingTimers();

 private:
  struct Waiter {
    std::condition_variable* cv;
    std::mutex* mu;
    Time deadline;
    bool woken = false;
  };
  void wakeDue();

  mutable std::mutex m;  // below every other lock, like the real clock's
  Time mono;
  WallTime wall;
  std::list<Waiter> waiting;
  TimerQueue queue;
};

}  // namespace qmr
