#include "core/base/signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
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

TEST(SignalTest, ASubscriptionHandleLeavesWhenDestroyed) {
  Signal s;
  int kept = 0, gone = 0, reset = 0;
  Signal::Subscription keep(s, [&] { kept++; });
  {
    Signal::Subscription leave(s, [&] { gone++; });
  }
  Signal::Subscription early(s, [&] { reset++; });
  early.reset();
  early.reset();  // holds nothing now: a second reset does nothing
  s.fire();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(gone, 0);
  EXPECT_EQ(reset, 0);
}

TEST(SignalTest, AMovedSubscriptionStaysOne) {
  Signal s;
  int a = 0, b = 0;
  Signal::Subscription target;
  {
    Signal::Subscription first(s, [&] { a++; });
    Signal::Subscription second(std::move(first));
    target = std::move(second);
  }  // the moved-from handles held nothing to remove
  Signal::Subscription other(s, [&] { b++; });
  other = std::move(target);  // `other` drops its own subscription and takes over the first
  s.fire();
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0);
}

TEST(SignalTest, ASubscriptionHandleMadeAfterTheFireRunsAtOnceAndMayOutliveTheSignal) {
  int ran = 0;
  Signal::Subscription late;
  {
    Signal s;
    s.fire();
    late = Signal::Subscription(s, [&] { ran++; });
    EXPECT_EQ(ran, 1);
  }
  // The signal is gone; the handle holds nothing, so destroying it touches nothing.
}

// A subscriber may drop handles subscribed to the same signal, its own included (an object whose
// last owner goes inside the subscriber): the removal does not wait for the firing, which waits
// for the subscriber; a subscription removed before its turn does not run.
TEST(SignalTest, ASubscriberMayDropHandlesOfTheSameSignal) {
  Signal s;
  int later = 0;
  std::optional<Signal::Subscription> own, next;
  own.emplace(s, [&] {
    own.reset();
    next.reset();
  });
  next.emplace(s, [&] { later++; });
  s.fire();  // hung for ever before
  EXPECT_EQ(later, 0);
  // The firing ended: a handle made now runs at once.
  Signal::Subscription after(s, [&] { later++; });
  EXPECT_EQ(later, 1);
}

}  // namespace
}  // namespace qmr
