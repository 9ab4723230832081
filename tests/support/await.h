// await.h: waiting in real time for a condition that another thread or process makes true and
// that has no signal to wait on. Header-only; any thread.
#pragma once

#include <chrono>
#include <thread>

namespace qmr {

// Looks at `cond` until it holds (true) or `limit` has passed in real time (false). The
// condition is what the test waits for; the limit only keeps a broken build from hanging.
// Between looks it yields, or sleeps `pause` when given (where each look is a round trip to
// another process).
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = std::chrono::seconds(20),
                std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    if (pause > std::chrono::milliseconds(0)) {
      std::this_thread::sleep_for(pause);
    } else {
      std::this_thread::yield();
    }
  }
  return true;
}

}  // namespace qmr
