#include "core/base/signal.h"

#include <utility>

namespace qmr {

bool Signal::fire() {
  std::map<uint64_t, std::function<void()>> run;
  {
    Lock l(mu);
    if (isFired) return false;
    isFired = true;
    running = true;
    firing = std::this_thread::get_id();
    run.swap(subs);
    cv.notifyAll();
  }
  for (auto& [id, fn] : run) {
    {
      Lock l(mu);
      if (dropped.contains(id)) continue;
    }
    fn();
  }
  Lock l(mu);
  running = false;
  firing = {};
  dropped.clear();
  cv.notifyAll();
  return true;
}

bool Signal::fired() const {
  Lock l(mu);
  return isFired;
}

bool Signal::waitUntil(Time deadline) {
  Lock l(mu);
  while (!isFired) {
    if (!clock.waitUntil(cv, l, deadline)) break;
  }
  return isFired;
}

uint64_t Signal::subscribe(std::function<void()> fn) {
  {
    Lock l(mu);
    if (!isFired) {
      uint64_t id = nextID++;
      subs.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Signal::unsubscribe(uint64_t id) {
  Lock l(mu);
  if (subs.erase(id) > 0) return;
  // Called by a subscriber while fire() runs them: waiting would never end; make sure it does
  // not run later instead.
  if (running && firing == std::this_thread::get_id()) {
    dropped.insert(id);
    return;
  }
  // Already taken by fire(): wait until it has run, so the caller may free what it captured.
  while (running) cv.wait(l);
}

Signal::Subscription::Subscription(Signal& signal, std::function<void()> fn)
    : signal(&signal), id(signal.subscribe(std::move(fn))) {}

Signal::Subscription::Subscription(Subscription&& other) noexcept
    : signal(std::exchange(other.signal, nullptr)), id(std::exchange(other.id, 0)) {}

Signal::Subscription& Signal::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    reset();
    signal = std::exchange(other.signal, nullptr);
    id = std::exchange(other.id, 0);
  }
  return *this;
}

void Signal::Subscription::reset() {
  if (id != 0) signal->unsubscribe(id);
  signal = nullptr;
  id = 0;
}

}  // namespace qmr
