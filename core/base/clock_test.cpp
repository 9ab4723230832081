/*
 * Checks timer order, stopping and waiting on both clocks. FakeClock cases move time with
 * advance() and can compare exact times; RealClock cases use the process-wide timer thread, with
 * limits far from the expected moment.
 */
#include "core/base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/base/mutex.h"
#include "tests/support/fake_clock.h"

namespace qmr {
namespace {

using namespace std::chrono_literals;

TEST(FakeClockTest, TimersRunInOrderInsideAdvance) {
  FakeClock clock;
  std::vector<int> ran;
  Time t0 = clock.now();
  clock.afterFunc(t0 + 3s, [&] { ran.push_back(3); });
  clock.afterFunc(t0 + 1s, [&] {
    ran.push_back(1);
    EXPECT_EQ(clock.now(), t0 + 1s);  // the clock stands at the timer's time while it runs
  });
  Timer stopped = clock.afterFunc(t0 + 2s, [&] { ran.push_back(2); });
  EXPECT_TRUE(stopped.stop());
  EXPECT_FALSE(stopped.stop());
  // Passes 1 s and 2 s, but the 2 s timer was stopped. The next 500 ms lands exactly on 3 s, which
  // shows that a timer due at the current time runs.
  clock.advance(2500ms);
  EXPECT_EQ(ran, (std::vector<int>{1}));
  clock.advance(500ms);
  EXPECT_EQ(ran, (std::vector<int>{1, 3}));
  EXPECT_EQ(clock.now(), t0 + 3s);
}

TEST(FakeClockTest, WallTimeMovesWithMonotonicTime) {
  FakeClock clock;
  int64_t w = clock.wallNanos();
  clock.advance(1500ms);
  EXPECT_EQ(clock.wallNanos() - w, 1'500'000'000);
  EXPECT_EQ(clock.wallMillis(), clock.wallNanos() / 1'000'000);
}

TEST(FakeClockTest, WaiterWakesOnlyWhenItsDeadlinePasses) {
  FakeClock clock;
  Mutex mu("leaf");
  CondVar cv;
  std::atomic<bool> done{false};
  Time deadline = clock.now() + 10s;
  std::thread t([&] {
    Lock l(mu);
    while (clock.waitUntil(cv, l, deadline)) {
    }
    done = true;
  });
  while (clock.waiters() == 0) std::this_thread::yield();
  // One second short of the 10 s deadline, so the waiter's loop must still be going.
  clock.advance(9s);
  EXPECT_FALSE(done.load());
  clock.advance(1s);
  t.join();
  EXPECT_TRUE(done.load());
}

TEST(RealClockTest, AfterFuncRunsOnTheTimerThread) {
  Clock& clock = realClock();
  Mutex mu("leaf");
  CondVar cv;
  bool fired = false;
  clock.afterFunc(clock.now() + 5ms, [&] {
    Lock l(mu);
    fired = true;
    cv.notifyAll();
  });
  Lock l(mu);
  // Bounds only a failing run; normally the callback ends the wait after about 5 ms.
  Time limit = clock.now() + 10s;
  while (!fired && clock.waitUntil(cv, l, limit)) {
  }
  EXPECT_TRUE(fired);
}

TEST(RealClockTest, StoppedTimerNeverRuns) {
  Clock& clock = realClock();
  std::atomic<int> runs{0};
  // An hour ahead, so it cannot fire before stop() is called.
  Timer t = clock.afterFunc(clock.now() + 1h, [&] { runs++; });
  EXPECT_TRUE(t.pending());
  EXPECT_TRUE(t.stop());
  EXPECT_FALSE(t.pending());
  EXPECT_EQ(runs.load(), 0);
}

}  // namespace
}  // namespace qmr
