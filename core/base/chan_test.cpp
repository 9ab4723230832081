/*
 * Tests the channel's order, capacity, deadlines and closing, first from one thread and then
 * across several. Tests of a blocking call start it on a helper thread, wait until that thread is
 * really asleep, and only then act from the test thread by advancing the fake clock, sending,
 * receiving or closing. The helper is joined before its result is read, which keeps the shared
 * result variables free of races.
 */
#include "core/base/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/conn_checks.h"
#include "tests/support/fake_clock.h"

namespace qmr {
namespace {

using namespace std::chrono_literals;

// Runs `fn` on a thread and returns once that thread is blocked in the kernel.
class Blocked {
 public:
  // fn is copied into the thread, but what it captures by reference must outlive this object.
  template <class Fn>
  explicit Blocked(Fn fn) {
    thread = std::thread([this, fn] {
      tid.store(conncheck::threadId());
      fn();
    });
    while (tid.load() == 0) std::this_thread::yield();
    // tid stays 0 until the thread has stored its id, so the loop above makes sure there is a real
    // thread to watch. The outcome is kept in a field because a constructor cannot return it;
    // tests assert it before going on.
    blocked = conncheck::awaitBlocked(tid.load());
  }
  // Joining here makes the end of a test's inner scope the point from which the result may be
  // read. It also covers a failed assertion that leaves the scope early, since destroying a
  // joinable std::thread ends the program.
  ~Blocked() { join(); }
  void join() {
    if (thread.joinable()) thread.join();
  }
  bool blocked = false;

 private:
  std::atomic<pid_t> tid{0};
  std::thread thread;
};

TEST(ChanTest, FifoWithinCapacity) {
  FakeClock clock;
  Chan<std::string> ch(3, clock);
  EXPECT_TRUE(ch.send("a").has_value());
  EXPECT_TRUE(ch.trySend(std::string("b")));
  const std::string c = "c";
  EXPECT_TRUE(ch.trySend(c));
  EXPECT_FALSE(ch.trySend(std::string("d")));  // full
  EXPECT_EQ(ch.size(), 3u);
  EXPECT_EQ(*ch.recv(), "a");
  EXPECT_EQ(*ch.tryRecv(), "b");
  EXPECT_EQ(*ch.recv(), "c");
  EXPECT_FALSE(ch.tryRecv().has_value());
}

TEST(ChanTest, FailedTrySendLeavesItemWithCaller) {
  Chan<std::unique_ptr<int>> ch(1);
  ASSERT_TRUE(ch.trySend(std::make_unique<int>(1)));
  auto second = std::make_unique<int>(2);
  // std::move is only a cast; the item is moved out inside the channel once room is found, so a
  // refused call leaves the pointer intact.
  EXPECT_FALSE(ch.trySend(std::move(second)));
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(*second, 2);
  ch.close();
  EXPECT_FALSE(ch.trySend(std::move(second)));
  ASSERT_NE(second, nullptr);
}

// Both blocking calls end at their deadline on the channel's clock, with errTimeout.
TEST(ChanTest, DeadlinesOnFakeClock) {
  FakeClock clock;
  Chan<int> ch(1, clock);
  Result<int> got = 0;
  {
    Blocked r([&] { got = ch.recv(clock.now() + 2s); });
    // The deadline is computed on the helper thread. Were the clock advanced before that, the
    // deadline would lie 2s past the new time and the call would never end.
    ASSERT_TRUE(r.blocked);
    clock.advance(2s);
  }
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().is(errTimeout));

  ASSERT_TRUE(ch.send(1).has_value());
  Result<> sent;
  {
    Blocked s([&] { sent = ch.send(2, clock.now() + 2s); });
    ASSERT_TRUE(s.blocked);
    clock.advance(2s);
  }
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(sent.error().is(errTimeout));
  // Only the 1 is queued; the item of the timed-out send was dropped.
  EXPECT_EQ(ch.size(), 1u);

  // A passed deadline still lets a ready call through.
  EXPECT_EQ(*ch.recv(clock.now()), 1);
  EXPECT_TRUE(ch.send(3, clock.now()).has_value());
}

TEST(ChanTest, BlockedCallsMeetTheirPartner) {
  Chan<int> ch(1);
  ASSERT_TRUE(ch.send(1).has_value());
  Result<> sent;
  {
    // The single slot holds 1, so this send can finish only after the receive below empties it.
    Blocked s([&] { sent = ch.send(2); });
    ASSERT_TRUE(s.blocked);
    EXPECT_EQ(*ch.recv(), 1);
  }
  EXPECT_TRUE(sent.has_value());
  EXPECT_EQ(*ch.recv(), 2);

  Result<int> got = 0;
  {
    Blocked r([&] { got = ch.recv(); });
    ASSERT_TRUE(r.blocked);
    ASSERT_TRUE(ch.send(7).has_value());
  }
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 7);
}

// close() wakes a blocked receiver and a blocked sender; receivers drain what is queued first.
TEST(ChanTest, CloseWakesAndDrains) {
  struct Case {
    const char* name;
    bool blockSender;  // otherwise a receiver blocks on an empty channel
  };
  for (auto& c : {Case{"receiver", false}, Case{"sender", true}}) {
    SCOPED_TRACE(c.name);
    Chan<int> ch(2);
    Result<> sent;
    Result<int> got = 0;
    if (c.blockSender) {
      ASSERT_TRUE(ch.send(1).has_value());
      ASSERT_TRUE(ch.send(2).has_value());
      Blocked s([&] { sent = ch.send(3); });
      ASSERT_TRUE(s.blocked);
      ch.close();
      // The results are read inside this scope, so the join cannot be left to the destructor.
      s.join();
      ASSERT_FALSE(sent.has_value());
      EXPECT_TRUE(sent.error().is(errChanClosed));
      EXPECT_EQ(sent.error().code, Code::Cancelled);
      EXPECT_EQ(sent.error().text(), "channel closed");
      EXPECT_EQ(*ch.recv(), 1);
      EXPECT_EQ(*ch.tryRecv(), 2);
    } else {
      Blocked r([&] { got = ch.recv(); });
      ASSERT_TRUE(r.blocked);
      ch.close();
      r.join();
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().is(errChanClosed));
    }
    EXPECT_TRUE(ch.closed());
    // Both branches arrive here with the channel closed and empty, so the same refusals hold for
    // each.
    EXPECT_FALSE(ch.recv().has_value());
    EXPECT_FALSE(ch.tryRecv().has_value());
    EXPECT_FALSE(ch.send(4).has_value());
    EXPECT_FALSE(ch.trySend(5));
    ch.close();  // idempotent
  }
}

TEST(ChanTest, ManyProducersOneConsumerKeepEveryItem) {
  constexpr int kProducers = 4;
  constexpr int kEach = 2000;
  // Far fewer slots than the 8000 items, so producers have to wait for the consumer again and
  // again.
  Chan<int> ch(8);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; p++) {
    producers.emplace_back([&ch, p] {
      for (int i = 0; i < kEach; i++) ASSERT_TRUE(ch.send(p * kEach + i).has_value());
    });
  }
  // Starts at -1 so that producer 0's first item, which is 0, still counts as an increase.
  std::vector<int> last(kProducers, -1);
  for (int n = 0; n < kProducers * kEach; n++) {
    auto v = ch.recv();
    ASSERT_TRUE(v.has_value());
    // Values encode their producer: 4003 / 2000 gives producer 2, whose item 3 it is.
    int p = *v / kEach;
    EXPECT_GT(*v, last[p]);  // each producer's items arrive in its order
    last[p] = *v;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(ch.size(), 0u);
}

}  // namespace
}  // namespace qmr
