/*
 * Checks how the done state and its reason travel down a context tree, when callbacks run, and
 * which references keep a context alive. Deadline cases move a FakeClock with advance(). Cases
 * that need two threads in a set order hold one back with atomic flags, clock.waiters() or
 * awaitBlocked() until the other has arrived.
 */
#include "core/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/support/conn_checks.h"
#include "tests/support/fake_clock.h"

namespace qmr {
namespace {

using namespace std::chrono_literals;

// A failed ASSERT returns from this helper only, which protects the dereference of e below; the
// calling test goes on.
void expectCanceled(const Context& c) {
  ASSERT_TRUE(c.done());
  auto e = c.err();
  ASSERT_TRUE(e.has_value());
  EXPECT_TRUE(e->is(errCanceled));
  EXPECT_EQ(e->code, Code::Cancelled);
  EXPECT_EQ(e->text(), "context canceled");
}

void expectDeadline(const Context& c) {
  ASSERT_TRUE(c.done());
  auto e = c.err();
  ASSERT_TRUE(e.has_value());
  EXPECT_TRUE(e->is(errDeadlineExceeded));
  EXPECT_EQ(e->code, Code::Timeout);
  EXPECT_EQ(e->text(), "context deadline exceeded");
}

TEST(ContextTest, CancelReachesDescendantsOnly) {
  FakeClock clock;
  auto root = Context::root(clock);
  auto a = Context::withCancel(root);
  auto a1 = Context::withCancel(a);
  auto a2 = Context::withTimeout(a, 1h);
  auto b = Context::withCancel(root);
  EXPECT_FALSE(root->err().has_value());
  // Only a and b count: a1 and a2 are registered with a, not with root.
  EXPECT_EQ(root->childCountForTest(), 2u);

  a->cancel();
  expectCanceled(*a);
  expectCanceled(*a1);
  expectCanceled(*a2);  // cancelled before its deadline: the parent's reason
  EXPECT_FALSE(root->done());
  EXPECT_FALSE(b->done());
  EXPECT_EQ(root->childCountForTest(), 1u);  // a left its parent when it ended

  a->cancel();  // idempotent
  root->cancel();
  expectCanceled(*b);
  // A child of a done context is born done.
  auto late = Context::withCancel(root);
  expectCanceled(*late);
}

TEST(ContextTest, DeadlinesOnFakeClock) {
  FakeClock clock;
  Time t0 = clock.now();
  auto root = Context::root(clock);
  auto parent = Context::withDeadline(root, t0 + 10s);
  auto sooner = Context::withDeadline(parent, t0 + 5s);
  auto later = Context::withDeadline(parent, t0 + 20s);  // capped by the parent
  auto plain = Context::withCancel(parent);
  EXPECT_EQ(root->deadline(), kNoDeadline);
  EXPECT_EQ(parent->deadline(), t0 + 10s);
  EXPECT_EQ(sooner->deadline(), t0 + 5s);
  EXPECT_EQ(later->deadline(), t0 + 10s);
  EXPECT_EQ(plain->deadline(), t0 + 10s);

  clock.advance(5s);
  expectDeadline(*sooner);
  EXPECT_FALSE(parent->done());
  // Reaches t0 + 10s, the effective deadline of parent, later and plain alike. Whichever timer
  // runs first, the reason is the same for all three.
  clock.advance(5s);
  expectDeadline(*parent);
  expectDeadline(*later);
  expectDeadline(*plain);
  EXPECT_FALSE(root->done());

  // A deadline equal to the current time counts as past, so the context is done before
  // withDeadline returns and needs no advance().
  auto past = Context::withDeadline(root, clock.now());
  expectDeadline(*past);
}

TEST(ContextTest, OnDoneRunsOnceAndNotAfterStop) {
  FakeClock clock;
  // The root is a temporary; the child's reference to its parent keeps it alive.
  auto ctx = Context::withTimeout(Context::root(clock), 1s);
  int ran = 0, stopped = 0, moved = 0;
  auto s1 = ctx->onDone([&] { ran++; });
  auto s2 = ctx->onDone([&] { stopped++; });
  Subscription s3 = ctx->onDone([&] { moved++; });
  Subscription s4 = std::move(s3);  // the registration moves with it
  EXPECT_TRUE(s2.stop());
  EXPECT_FALSE(s2.stop());
  clock.advance(1s);
  // The deadline has already ended the context, so this cancel returns early and the counts below
  // stay at 1.
  ctx->cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(stopped, 0);
  EXPECT_EQ(moved, 1);
  EXPECT_FALSE(s1.stop());  // it already ran

  // Subscribing to a done context runs the callback at once.
  int now = 0;
  auto s5 = ctx->onDone([&] { now++; });
  EXPECT_EQ(now, 1);
  EXPECT_FALSE(s5.stop());
}

TEST(ContextTest, ParentCancelRunsChildCallbacks) {
  auto root = Context::root();
  // The middle context is held only by its child, yet it must pass the cancel on from root.
  auto child = Context::withCancel(Context::withCancel(root));
  std::atomic<int> ran{0};
  auto sub = child->onDone([&] { ran++; });
  // The callbacks run on this thread before cancel() returns, so the count can be checked without
  // waiting.
  root->cancel();
  EXPECT_EQ(ran.load(), 1);
  expectCanceled(*child);
}

// A subscription destroyed while its callback runs on another thread waits for it, so the
// callback may use what the subscription's owner destroys next.
TEST(ContextTest, StoppingWaitsForARunningCallback) {
  auto ctx = Context::root();
  std::atomic<bool> inside{false}, release{false}, finished{false};
  // The callback spins until released, which keeps it running while another thread destroys its
  // Subscription.
  auto sub = std::make_unique<Subscription>(ctx->onDone([&] {
    inside.store(true);
    while (!release.load()) std::this_thread::yield();
    finished.store(true);
  }));
  std::thread canceller([&] { ctx->cancel(); });
  while (!inside.load()) std::this_thread::yield();

  std::atomic<pid_t> tid{0};
  std::atomic<bool> stopReturned{false};
  std::thread stopper([&] {
    tid.store(conncheck::threadId());
    sub.reset();
    stopReturned.store(true);
    // Checked right after reset() returns: the destructor must have waited for the callback's last
    // step.
    EXPECT_TRUE(finished.load());
  });
  while (tid.load() == 0) std::this_thread::yield();
  // Once the stopper is blocked inside reset(), the next check really shows that it has not
  // returned.
  ASSERT_TRUE(conncheck::awaitBlocked(tid.load()));
  EXPECT_FALSE(stopReturned.load());
  release.store(true);
  stopper.join();
  canceller.join();
  EXPECT_TRUE(stopReturned.load());
}

TEST(ContextTest, CallbackMayDropItsOwnSubscription) {
  auto ctx = Context::root();
  Subscription sub;
  bool ran = false;
  // By the time this runs, the callback has left the map and is marked as running on this thread,
  // so stop() returns false without waiting.
  sub = ctx->onDone([&] {
    ran = true;
    sub.stop();  // from inside: must not wait for itself
  });
  ctx->cancel();
  EXPECT_TRUE(ran);
}

TEST(ContextTest, WaitEndsWhenDoneOrAtClockDeadline) {
  FakeClock clock;
  auto ctx = Context::root(clock);
  std::atomic<int> result{-1};
  // waitUntil's false is stored as 0 and true as 1; the initial -1 shows that nothing was stored.
  std::thread t([&] { result.store(ctx->waitUntil(clock.now() + 3s)); });
  while (clock.waiters() == 0) std::this_thread::yield();
  clock.advance(3s);
  t.join();
  EXPECT_EQ(result.load(), 0);

  std::thread t2([&] { ctx->wait(); });
  std::thread t3([&] { result.store(ctx->waitUntil(clock.now() + 1h)); });
  while (clock.waiters() == 0) std::this_thread::yield();
  // One of the two threads may not be waiting yet. It then finds the context done and returns true
  // without waiting, so the result is the same.
  ctx->cancel();
  t2.join();
  t3.join();
  EXPECT_EQ(result.load(), 1);
  // The time is already reached, but the reason is tested before any wait, so a done context still
  // gives true.
  EXPECT_TRUE(ctx->waitUntil(clock.now()));
}

// Short-lived children of a long-lived parent must not pile up in it, whether they are
// dropped undone or end first; and a done child no longer keeps its parent alive.
TEST(ContextTest, ChildrenDoNotAccumulateOrPinTheirParent) {
  FakeClock clock;
  auto root = Context::root(clock);
  for (int i = 0; i < 1000; i++) {
    auto child = Context::withTimeout(root, 1s);
    // Even rounds end the child first; odd rounds drop it undone, which leaves the cleanup to the
    // destructor.
    if (i % 2 == 0) child->cancel();
  }
  EXPECT_EQ(root->childCountForTest(), 0u);
  EXPECT_EQ(clock.pendingTimers(), 0u);  // dropped children stopped their deadline timers

  std::vector<std::shared_ptr<Context>> kept;
  for (int i = 0; i < 10; i++) kept.push_back(Context::withTimeout(root, 1s));
  EXPECT_EQ(root->childCountForTest(), 10u);
  clock.advance(1s);
  // The vector still holds all ten, so they left root because they ended, not because they were
  // destroyed.
  EXPECT_EQ(root->childCountForTest(), 0u);

  auto parent = Context::withCancel(root);
  std::weak_ptr<Context> weakParent = parent;
  auto child = Context::withCancel(parent);
  parent.reset();
  EXPECT_FALSE(weakParent.expired());  // an undone child keeps its parent (it can still end it)
  child->cancel();
  // finish() moves the parent reference out of the child and drops it on return; it was the last
  // one.
  EXPECT_TRUE(weakParent.expired());
  EXPECT_EQ(root->childCountForTest(), 0u);
}

TEST(ContextTest, ConcurrentCancelsAndChildren) {
  auto root = Context::root();
  std::atomic<int> ran{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; i++) {
        auto c = Context::withCancel(root);
        // Declared after c, so it is destroyed first and unregisters its callback when the child
        // was not cancelled.
        auto sub = c->onDone([&] { ran++; });
        if (i % 3 == 0) c->cancel();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(root->childCountForTest(), 0u);
  // In each thread i runs from 0 to 199, and 0, 3, ..., 198 are 67 multiples of 3, so 268
  // callbacks run in all.
  EXPECT_EQ(ran.load(), 4 * 67);  // only the cancelled ones ran

  std::vector<std::shared_ptr<Context>> kids;
  for (int i = 0; i < 50; i++) kids.push_back(Context::withCancel(root));
  std::atomic<int> fired{0};
  std::vector<Subscription> subs;
  for (auto& k : kids) subs.push_back(k->onDone([&] { fired++; }));
  // Both threads race to end the same children. The one that comes second finds the reason set and
  // returns, so each callback runs once.
  std::thread a([&] { root->cancel(); });
  std::thread b([&] {
    for (auto& k : kids) k->cancel();
  });
  // Both joins must come before the count: the thread that loses a child does not wait for the
  // winner to run its callback.
  a.join();
  b.join();
  EXPECT_EQ(fired.load(), 50);
  for (auto& k : kids) EXPECT_TRUE(k->done());
}

}  // namespace
}  // namespace qmr
