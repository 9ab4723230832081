/*
 * Keeps one-shot timers ordered by due time and then by sequence number, and drives them for the
 * real clock from one detached thread. afterFunc adds to the queue; the thread's loop pops what is
 * due, runs it with no lock held, and otherwise sleeps until the earliest time. A timer's status
 * leaves 0 once, under the queue's lock, which settles a race between firing and stopping.
 */
#include "core/base/clock.h"

#include <condition_variable>
#include <thread>

#include "core/base/mutex.h"
#include "core/base/timer_queue.h"

namespace qmr {

bool Timer::stop() {
  if (!state || state->queue == nullptr) return false;
  return state->queue->stop(*state);
}

bool Timer::pending() const {
  if (!state || state->queue == nullptr) return false;
  return state->queue->pending(*state);
}

Timer TimerQueue::add(Time at, std::function<void()> fn) {
  auto s = std::make_shared<Timer::State>();
  s->fn = std::move(fn);
  s->at = at;
  s->queue = this;
  std::lock_guard g(m);
  s->seq = nextSeq++;
  // Worked out before the insert, while begin() is still the old first timer. With one due at 5 s,
  // adding 3 s wakes the thread; adding 5 s or 7 s does not.
  bool earlier = timers.empty() || at < timers.begin()->first.first;
  timers.emplace(std::make_pair(at, s->seq), s);
  if (earlier && onEarlier) onEarlier();
  return Timer(s);
}

std::shared_ptr<Timer::State> TimerQueue::popDue(Time limit) {
  std::lock_guard g(m);
  if (timers.empty() || timers.begin()->first.first > limit) return nullptr;
  auto s = std::move(timers.begin()->second);
  timers.erase(timers.begin());
  // Set under the lock, so from here stop() returns false even if the callback has not begun.
  s->status = 1;
  return s;
}

Time TimerQueue::earliest() {
  std::lock_guard g(m);
  return earliestLocked();
}

Time TimerQueue::earliestLocked() const {
  return timers.empty() ? kNoDeadline : timers.begin()->first.first;
}

bool TimerQueue::stop(Timer::State& s) {
  std::function<void()> drop;  // destroyed after the lock: it may own the timer's owner
  std::lock_guard g(m);
  if (s.status != 0) return false;
  s.status = 2;
  drop = std::move(s.fn);
  timers.erase(std::make_pair(s.at, s.seq));
  return true;
}

bool TimerQueue::pending(const Timer::State& s) {
  std::lock_guard g(m);
  return s.status == 0;
}

int64_t Clock::wallNanos() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(wallNow().time_since_epoch()).count();
}

int64_t Clock::wallMillis() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(wallNow().time_since_epoch())
      .count();
}

void Clock::sleepUntil(Time deadline) {
  Mutex mu("leaf");
  CondVar cv;
  Lock l(mu);
  while (waitUntil(cv, l, deadline)) {
  }
}

namespace {

class RealClock final : public Clock {
 public:
  RealClock() {
    queue.setOnEarlier([this] { changed.notify_one(); });
    std::thread([this] { run(); }).detach();  // lives as long as the process
  }

  Time now() const override { return std::chrono::steady_clock::now(); }
  WallTime wallNow() const override { return std::chrono::system_clock::now(); }

  bool waitUntil(CondVar& cv, Lock& lock, Time deadline) override;

  Timer afterFunc(Time at, std::function<void()> fn) override {
    return queue.add(at, std::move(fn));
  }

 private:
  void run() {
    for (;;) {
      auto due = queue.popDue(now());
      if (due) {
        // Moved out so that its captures die with this iteration, not with the last Timer handle.
        auto fn = std::move(due->fn);
        fn();
        continue;
      }
      std::unique_lock g(queue.m);
      // Read under the lock that the wait releases, so a timer added since popDue() is seen. If it
      // is already due, neither branch waits and the loop pops it.
      Time next = queue.earliestLocked();
      if (next == kNoDeadline) {
        changed.wait(g);
      } else if (next > now()) {
        changed.wait_until(g, next);
      }
    }
  }

  TimerQueue queue;
  std::condition_variable changed;
};

bool RealClock::waitUntil(CondVar& cv, Lock& lock, Time deadline) {
  auto& ul = lock.nativeForClock();
  if (deadline == kNoDeadline) {
    cv.nativeForClock().wait(ul);
    return true;
  }
  cv.nativeForClock().wait_until(ul, deadline);
  // A notify that arrives at or after the deadline also gives false, so callers check their
  // condition again either way.
  return now() < deadline;
}

}  // namespace

Clock& realClock() {
  static RealClock* clock = new RealClock();  // never destroyed, see clock.h
  return *clock;
}

}  // namespace qmr
