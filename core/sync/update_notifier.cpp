// The notifier of state changes (update_notifier.h).
#include "core/sync/update_notifier.h"

#include <utility>

#include "core/base/clock.h"

namespace qmr {

UpdateNotifier::UpdateNotifier(std::function<void()> fn) : fn(std::move(fn)) {}

void UpdateNotifier::start(TaskSet& tasks) {
  bool startNotifier = false;
  {
    Lock l(mu);
    if (fn && !closed && !running) running = startNotifier = true;
  }
  if (startNotifier && !tasks.spawn("notifier", [self = shared_from_this()] { self->loop(); })) {
    Lock l(mu);
    running = false;
  }
}

void UpdateNotifier::notify() {
  bool wake = false;
  {
    Lock l(mu);
    if (closed || !fn) return;
    pending++;
    wake = std::exchange(idle, false);
  }
  if (wake) cv.notifyAll();
}

void UpdateNotifier::loop() {
  for (;;) {
    uint64_t n = 0;
    {
      Lock l(mu);
      while (pending == 0 && !closed) {
        idle = true;
        cv.wait(l);
      }
      idle = false;
      if (closed) return;
      n = pending;
      pending = 0;
    }
    for (uint64_t i = 0; i < n; i++) fn();
    // Calls made during the pause only count; they run together after it. Waking this task
    // for each call would cost the caller a system call and this task a switch every time.
    Lock l(mu);
    const Time until = realClock().now() + kUpdatePause;
    while (!closed && realClock().waitUntil(cv, l, until)) {
    }
  }
}

void UpdateNotifier::close() {
  {
    Lock l(mu);
    closed = true;
  }
  cv.notifyAll();
}

}  // namespace qmr
