// timer_queue.h: the ordered set of pending afterFunc timers shared by RealClock and
// FakeClock. Guarded by its own std::mutex, which is below every other lock (see clock.h).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "core/base/clock.h"

namespace qmr {

class TimerQueue {
 public:
  Timer add(Time at, std::function<void()> fn);
  // Takes the earliest timer due at or before `limit`, marking it fired; null when none.
  std::shared_ptr<Timer::State> popDue(Time limit);
  // The time of the earliest pending timer, or kNoDeadline.
  Time earliest();
  bool stop(Timer::State& s);
  bool pending(const Timer::State& s);

  // Like earliest(), for a caller that already holds `m`.
  Time earliestLocked() const;
  // Called (under m) when a timer earlier than all others is added: the runner's wake-up.
  void setOnEarlier(std::function<void()> fn) { onEarlier = std::move(fn); }

  std::mutex m;  // also held by RealClock's timer thread while it waits for the next timer

 private:
  std::map<std::pair<Time, uint64_t>, std::shared_ptr<Timer::State>> timers;
  uint64_t nextSeq = 0;
  std::function<void()> onEarlier;
};

}  // namespace qmr
