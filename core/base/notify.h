// notify.h: a one-slot notification. notify() puts a token in the slot without ever blocking
// (a token that finds the slot full is dropped), so it may be called from any thread under any
// lock. Waiters take the token. Used for "the state changed" (App.changed) and "kick this
// loop" signals, where a burst of notifications must collapse into one wake-up.
#pragma once

#include "core/base/clock.h"
#include "core/base/mutex.h"

namespace qmr {

class Notify {
 public:
  // `clock` times the waits and must outlive this object.
  explicit Notify(Clock& clock = realClock()) : clock(clock) {}

  void notify();
  // Takes a pending token without waiting.
  bool tryTake();
  // Waits until a token can be taken (true) or the clock reaches `deadline` (false). A token
  // that is ready at the deadline is taken.
  bool waitUntil(Time deadline);
  bool waitFor(Duration d) { return waitUntil(clock.now() + d); }

 private:
  Clock& clock;
  Mutex mu{"leaf"};
  CondVar cv;
  bool token QMR_GUARDED_BY(mu) = false;
};

}  // namespace qmr
