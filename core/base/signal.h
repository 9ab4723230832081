// signal.h: a one-shot signal, fired once and then fired for ever (a closed channel in Go
// terms): "this link has ended", "the first scan finished". Waiters block on a Clock deadline
// so tests drive them with FakeClock; subscribers let a task wait for the first of several
// things (a kick, a ticker, a link's end) on one Notify.
// Thread-safe; the private lock is a leaf: subscriber callbacks run with no lock held.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "core/base/clock.h"
#include "core/base/mutex.h"

namespace qmr {

class Signal {
 public:
  // `clock` times the waits and must outlive this object.
  explicit Signal(Clock& clock = realClock()) : clock(clock) {}
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Fires the signal. Only the first call does anything: it wakes every waiter and runs the
  // subscribers on the calling thread, and returns true.
  bool fire();
  bool fired() const;
  // Waits until fired (true) or the clock reaches `deadline` (false).
  bool waitUntil(Time deadline);
  void wait() { waitUntil(kNoDeadline); }

  // Runs `fn` once when the signal fires; at once, on this thread, if it already has (then 0 is
  // returned). `fn` must not block. The id removes a subscription that is no longer wanted;
  // after unsubscribe returns, `fn` is not running and never will. Called from inside a
  // subscriber while the signal fires (e.g. a subscriber drops the last owner of an object
  // whose handle is subscribed here), it does not wait for fire() to end, which would never
  // come: `fn` then does not run if it has not yet (and if it is the subscriber making the
  // call, it is running, on this very thread, and returns to fire()).
  uint64_t subscribe(std::function<void()> fn);
  void unsubscribe(uint64_t id);

  // One subscription as a handle: subscribes on construction and unsubscribes when destroyed
  // or reset, with unsubscribe's guarantee (once that returns, `fn` is not running and never
  // will). Made after the signal fired, it runs `fn` at once and holds nothing. Movable, not
  // copyable: a moved-from handle holds nothing, and assigning over a handle unsubscribes what
  // it held first.
  // It holds the Signal by address and does not keep it alive: the Signal must outlive every
  // handle that still holds a subscription (the destructor locks the Signal). Any thread may
  // destroy or reset a handle, a subscriber of the same Signal included (see unsubscribe).
  class Subscription {
   public:
    Subscription() = default;  // holds nothing
    Subscription(Signal& signal, std::function<void()> fn);
    ~Subscription() { reset(); }
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&& other) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    // Unsubscribes now; the handle then holds nothing.
    void reset();

   private:
    Signal* signal = nullptr;
    uint64_t id = 0;  // 0: nothing to remove (`fn` ran at once, or none)
  };

 private:
  Clock& clock;
  mutable Mutex mu{"leaf"};
  CondVar cv;
  bool isFired QMR_GUARDED_BY(mu) = false;
  bool running QMR_GUARDED_BY(mu) = false;        // fire() is running the subscribers
  std::thread::id firing QMR_GUARDED_BY(mu);      // the thread running them, while it does
  std::set<uint64_t> dropped QMR_GUARDED_BY(mu);  // unsubscribed by a subscriber meanwhile
  uint64_t nextID QMR_GUARDED_BY(mu) = 1;
  std::map<uint64_t, std::function<void()>> subs QMR_GUARDED_BY(mu);
};

}  // namespace qmr
