/*
 * Checks that equal texts yield the same pooled handle, that the length and count limits refuse
 * new values, and that threads agree on the result. The pool belongs to the whole process and is
 * never emptied, so values from one test are still there in the next, and a test that lowers the
 * cap has to put it back.
 */
#include "core/base/intern.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace qmr {
namespace {

TEST(InternTest, EqualTextsShareOneHandle) {
  auto a = intern("eh7ddx5bksrgcytl");
  std::string copy = "eh7ddx5bksrgcytl";
  auto b = intern(copy);
  auto c = intern("aaaaaaaaaaaaaaaa");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, *b);
  EXPECT_FALSE(*a == *c);
  EXPECT_EQ(a->view(), "eh7ddx5bksrgcytl");
  EXPECT_EQ(&a->str(), &b->str());
  EXPECT_EQ(sizeof(Interned), 8u);
}

TEST(InternTest, EmptyTextIsTheDefaultHandle) {
  auto e = intern("");
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->empty());
  EXPECT_EQ(*e, Interned());
  EXPECT_EQ(Interned().str(), "");
}

TEST(InternTest, RefusesTooLongValues) {
  // The limit is inclusive: 64 bytes pass, 65 are refused.
  EXPECT_TRUE(intern(std::string(kMaxInternedLength, 'x')));
  auto r = intern(std::string(kMaxInternedLength + 1, 'x'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::Invalid);
  EXPECT_EQ(r.error().message, "value too long to pool");
}

TEST(InternTest, FullPoolRefusesNewValuesButFindsOldOnes) {
  auto old = intern("already-pooled");
  ASSERT_TRUE(old);
  ASSERT_TRUE(intern("also-pooled"));  // so the next lookup goes through the pool
  // With the cap at the current count the pool is exactly full, so a lookup of an old value
  // succeeds while a new one has no room.
  setMaxInternedForTest(internedCountForTest());
  auto again = intern(std::string("already-") + "pooled");
  auto fresh = intern("never-seen-before");
  // Restored before the assertions, because a failing ASSERT leaves the test at once and would
  // keep the low cap for later tests.
  setMaxInternedForTest(kMaxInterned);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *old);
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error().code, Code::Invalid);
  EXPECT_EQ(fresh.error().message, "too many distinct values");
}

TEST(InternTest, ConcurrentInternsAgree) {
  std::vector<std::thread> threads;
  std::vector<Interned> got(8);
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&got, i] {
      for (int k = 0; k < 1000; k++) {
        auto r = intern("concurrent-" + std::to_string(k % 10));
        // The last round interns "concurrent-9" (999 % 10) in each thread, so all eight handles
        // must be equal. Each thread writes its own element of a vector sized beforehand, which
        // needs no lock.
        if (k == 999 && r) got[i] = *r;
      }
    });
  }
  for (auto& t : threads) t.join();
  for (auto& g : got) EXPECT_EQ(g, got[0]);
}

}  // namespace
}  // namespace qmr
