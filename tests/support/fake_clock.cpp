#include "tests/support/fake_clock.h"

#include <algorithm>
#include <thread>

#include "core/base/mutex.h"

namespace qmr {

FakeClock::FakeClock()
    : mono(Time{} + std::chrono::hours(1000)),
      // 2026-01-01 00:00:00 UTC
      wall(WallTime{} + std::chrono::seconds(1767225600)) {}

Time FakeClock::now() const {
  std::lock_guard g(m);
  return mono;
}

WallTime FakeClock::wallNow() const {
  std::lock_guard g(m);
  return wall;
}

void FakeClock::setWall(WallTime t) {
  std::lock_guard g(m);
  wall = t;
}

int FakeClock::waiters() const {
  std::lock_guard g(m);
  int n = 0;
  for (auto& w : waiting)
    if (w.deadline != kNoDeadline) n++;
  return n;
}

std::vector<Time> FakeClock::waiterDeadlines() const {
  std::vector<Time> out;
  {
    std::lock_guard g(m);
    for (auto& w : waiting)
      if (w.deadline != kNoDeadline && !w.woken) out.push_back(w.deadline);
  }
  std::sort(out.begin(), out.end());
  return out;
}

size_t FakeClock::pendingTimers() {
  std::lock_guard g(queue.m);
  return queue.earliestLocked() == kNoDeadline ? 0 : 1;
}

bool FakeClock::waitUntil(CondVar& cv, Lock& lock, Time deadline) {
  auto& ul = lock.nativeForClock();
  std::list<Waiter>::iterator me;
  {
    std::lock_guard g(m);
    if (mono >= deadline) return false;
    me = waiting.insert(waiting.end(), Waiter{&cv.nativeForClock(), ul.mutex(), deadline});
  }
  cv.nativeForClock().wait(ul);
  std::lock_guard g(m);
  waiting.erase(me);
  return mono < deadline;
}

Timer FakeClock::afterFunc(Time at, std::function<void()> fn) {
  return queue.add(at, std::move(fn));
}

// A waiter is woken by taking its mutex before notifying, so the notification cannot fall in
// the gap between its registration and its wait. The mutex is only tried: a waiter holding it
// is either about to wait (and will release it) or about to leave, so we yield and retry
// without ever blocking under our own lock.
void FakeClock::wakeDue() {
  for (;;) {
    std::unique_lock g(m);
    Waiter* due = nullptr;
    for (auto& w : waiting) {
      if (!w.woken && w.deadline <= mono) {
        due = &w;
        break;
      }
    }
    if (due == nullptr) return;
    if (due->mu->try_lock()) {
      due->cv->notify_all();
      due->mu->unlock();
      due->woken = true;
    } else {
      g.unlock();
      std::this_thread::yield();
    }
  }
}

void FakeClock::advance(Duration d) {
  Time target;
  {
    std::lock_guard g(m);
    target = mono + d;
  }
  for (;;) {
    auto due = queue.popDue(target);
    if (!due) break;
    {
      std::lock_guard g(m);
      if (due->at > mono) {
        wall += due->at - mono;
        mono = due->at;
      }
    }
    wakeDue();
    auto fn = std::move(due->fn);
    fn();
  }
  {
    std::lock_guard g(m);
    if (target > mono) {
      wall += target - mono;
      mono = target;
    }
  }
  wakeDue();
}

}  // namespace qmr
