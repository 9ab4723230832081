/*
 * Checks that notifications merge into one token and that a wait ends by token or by deadline. A
 * fake clock moves time, so no test sits through the five seconds.
 */
#include "core/base/notify.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/fake_clock.h"

namespace qmr {
namespace {

using namespace std::chrono_literals;

TEST(NotifyTest, BurstCollapsesIntoOneToken) {
  FakeClock clock;
  Notify n(clock);
  n.notify();
  n.notify();
  n.notify();
  EXPECT_TRUE(n.tryTake());
  EXPECT_FALSE(n.tryTake());
}

TEST(NotifyTest, ReadyTokenWinsAtDeadlineZero) {
  FakeClock clock;
  Notify n(clock);
  n.notify();
  EXPECT_TRUE(n.waitUntil(clock.now()));
  EXPECT_FALSE(n.waitUntil(clock.now()));
}

TEST(NotifyTest, WaitEndsOnTokenOrFakeDeadline) {
  FakeClock clock;
  Notify n(clock);
  bool got = true;
  std::thread t([&] { got = n.waitFor(5s); });
  while (clock.waiters() == 0) std::this_thread::yield();
  // Advancing only once a waiter is registered matters: a deadline computed after the advance
  // would lie another 5s ahead and the join would hang.
  clock.advance(5s);
  t.join();
  EXPECT_FALSE(got);

  std::thread t2([&] { got = n.waitFor(5s); });
  while (clock.waiters() == 0) std::this_thread::yield();
  n.notify();
  t2.join();
  EXPECT_TRUE(got);
}

}  // namespace
}  // namespace qmr
