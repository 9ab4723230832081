/*
 * Counts held places in a State shared by the owner, its Slots and the context callbacks. take()
 * raises the count under the lock, and Slot::reset() lowers it and wakes the waiters.
 */
#include "core/net/wait_slots.h"

#include <atomic>

namespace qmr {

struct WaitSlots::Slot::State {
  State(Clock& clock, int n) : clock(clock), n(n) {}
  Clock& clock;
  const int n;
  Mutex mu{"leaf"};
  CondVar cv;
  int held QMR_GUARDED_BY(mu) = 0;
};

WaitSlots::Slot& WaitSlots::Slot::operator=(Slot&& o) noexcept {
  if (this != &o) {
    reset();
    state = std::move(o.state);
  }
  return *this;
}

WaitSlots::Slot::~Slot() { reset(); }

void WaitSlots::Slot::reset() {
  // Emptying the member first makes a second reset do nothing. The local pointer outlives the lock
  // below, so the mutex is unlocked before State can be freed.
  auto s = std::move(state);
  state = nullptr;
  if (!s) return;
  Lock l(s->mu);
  s->held--;
  s->cv.notifyAll();
}

WaitSlots::WaitSlots(Clock& clock, int n) : state(std::make_shared<Slot::State>(clock, n)) {}

std::optional<WaitSlots::Slot> WaitSlots::take(Context& ctx) {
  // The context's own lock may not be taken under ours: its end is recorded by the callback.
  auto fired = std::make_shared<std::atomic<bool>>(false);
  // Sets the flag under the same lock the loop checks it with, so a context ending just before the
  // wait is not missed.
  Subscription sub = ctx.onDone([s = state, fired] {
    Lock l(s->mu);
    fired->store(true);
    s->cv.notifyAll();
  });
  Lock l(state->mu);
  for (;;) {
    if (fired->load()) return std::nullopt;
    if (state->held < state->n) {
      state->held++;
      return Slot(state);
    }
    state->clock.waitUntil(state->cv, l, kNoDeadline);
  }
}

int WaitSlots::held() const {
  Lock l(state->mu);
  return state->held;
}

}  // namespace qmr
