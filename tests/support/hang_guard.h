// hang_guard.h: turns a hang into a failure. Runs `onExpiry` (typically closing a connection,
// which makes every blocked call return) if the guard is still alive after a real-time limit.
// The limit is generous: it is a safety net, never a measurement. A test under a guard polls
// with eventually() (await.h), which this header brings along.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "tests/support/await.h"

namespace qmr {

class HangGuard {
 public:
  explicit HangGuard(std::function<void()> onExpiry,
                     std::chrono::seconds limit = std::chrono::seconds(60))
      : thread([this, fn = std::move(onExpiry), limit] {
          std::unique_lock l(m);
          if (!cv.wait_for(l, limit, [this] { return done; })) {
            expired = true;
            l.unlock();
            fn();
          }
        }) {}
  // True once the limit passed: the test hung and its results are void.
  bool fired() {
    std::lock_guard l(m);
    return expired;
  }

  ~HangGuard() {
    {
      std::lock_guard l(m);
      done = true;
    }
    cv.notify_all();
  }

 private:
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  bool expired = false;
  std::jthread thread;  // last: joined before the fields above go
};

}  // namespace qmr
