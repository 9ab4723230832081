#include "core/base/signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/support/fake_clock.h"

namespace qmr {
namespace {

using namespace std::chrono_literals;

TEST(SignalTest, FiresOnceAndWakesWaiters) {
  FakeClock clock;
  Signal s(clock);
  std::atomic<bool> woke{false};
  std::thread waiter([&] { woke = s.waitUntil(kNoDeadline); });
  EXPECT_FALSE(s.fired());
  EXPECT_TRUE(s.fire());
  EXPECT_FALSE(s.fire());
  waiter.join();
  EXPECT_TRUE(woke);
  EXPECT_TRUE(s.fired());
  EXPECT_TRUE(s.waitUntil(clock.now()));
}

TEST(SignalTest, WaitEndsAtTheDeadline) {
  FakeClock clock;
  Signal s(clock);
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = s.waitUntil(clock.now() + 5s) ? 1 : 0; });
  while (clock.waiters() == 0) std::this_thread::yield();
  clock.advance(5s);
  waiter.join();
  EXPECT_EQ(result, 0);
}

TEST(SignalTest, SubscribersRunOnceAndCanLeave) {
  Signal s;
  int a = 0, b = 0;
  s.subscribe([&] { a++; });
  uint64_t idB = s.subscribe([&] { b++; });
  s.unsubscribe(idB);
  s.fire();
  s.fire();
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0);
  int late = 0;
  EXPECT_EQ(s.subscribe([&] { late++; }), 0u);  // already fired: runs at once
  EXPECT_EQ(late, 1);
}

}  // namespace
}  // namespace qmr
