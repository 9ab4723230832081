/*
 * Passes punch signals from the thread that delivers them to a task waiting for one kind. deliver
 * fills that kind's slot and wakes the waiters; the wait empties the slot, which makes room for
 * the next signal of that kind.
 */
#include "core/net/punch_entry.h"

namespace qmr {

bool PunchInbox::deliver(const sigMsg& m) {
  Lock l(mu);
  if (closed) return false;
  bool* slot = m.T == "go" ? &go : m.T == "bday" ? &bday : nullptr;
  if (m.T == "answer") {
    // An answer not yet taken is kept and the newer one refused.
    if (answer) return false;
    answer = m;
  } else if (slot) {
    if (*slot) return false;
    *slot = true;
  } else {
    return false;
  }
  cv.notifyAll();
  return true;
}

void PunchInbox::close() {
  Lock l(mu);
  closed = true;
  cv.notifyAll();
}

template <class Take>
PunchInbox::Wait PunchInbox::waitFor(const std::shared_ptr<Context>& ctx, Time deadline,
                                     Take take) {
  // Context::done takes the context's own leaf lock, which may not be taken under ours: the
  // callback records it instead.
  bool cancelled = false;
  // Subscribed before mu is locked, since the callback locks it. Being declared before `l`, `sub`
  // is also destroyed after mu is released.
  auto sub = ctx->onDone([&] {
    Lock l(mu);
    cancelled = true;
    cv.notifyAll();
  });
  Lock l(mu);
  for (;;) {
    // Checked first, so a signal already delivered wins over close and cancellation.
    if (take()) return Wait::Got;
    if (closed || cancelled) return Wait::Ended;
    if (!clock.waitUntil(cv, l, deadline)) {
      return take() ? Wait::Got : Wait::TimedOut;
    }
  }
}

PunchInbox::Wait PunchInbox::waitAnswer(const std::shared_ptr<Context>& ctx, Time deadline,
                                        sigMsg& out) {
  return waitFor(ctx, deadline, [&]() QMR_REQUIRES(mu) {
    if (!answer) return false;
    out = std::move(*answer);
    answer.reset();
    return true;
  });
}

PunchInbox::Wait PunchInbox::waitGo(const std::shared_ptr<Context>& ctx, Time deadline) {
  return waitFor(ctx, deadline, [&]() QMR_REQUIRES(mu) { return std::exchange(go, false); });
}

PunchInbox::Wait PunchInbox::waitBday(const std::shared_ptr<Context>& ctx, Time deadline) {
  return waitFor(ctx, deadline, [&]() QMR_REQUIRES(mu) { return std::exchange(bday, false); });
}

}  // namespace qmr
