/*
 * Checks the lock order rules by taking real mutexes in chosen orders and comparing the reported
 * pairs. A recording handler stands in for the default abort, so the offending lock is still taken
 * and one test can collect several violations. The order tests are built only with QMR_LOCK_CHECK,
 * because acquisitions are not recorded without it.
 */
#include "core/base/mutex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qmr {
namespace {

#if QMR_LOCK_CHECK
class LockOrderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler captures this fixture, so it must be replaced before the fixture is destroyed;
    // TearDown puts the previous one back.
    old = Mutex::setViolationHandlerForTest([this](std::string_view held, std::string_view taken) {
      violations.push_back(std::string(held) + " -> " + std::string(taken));
    });
  }
  void TearDown() override { Mutex::setViolationHandlerForTest(std::move(old)); }

  Mutex::ViolationHandler old;
  std::vector<std::string> violations;
};

TEST_F(LockOrderTest, DocumentedOrderPassesTransitively) {
  Mutex bridge("bridge"), app("App.mu"), engine("Engine.mu"), folder("FolderState.mu");
  Mutex leaf("leaf");
  {
    Lock a(bridge);
    Lock b(app);
    Lock c(engine);
    Lock d(folder);
    Lock e(leaf);
  }
  {
    Lock b(app);
    Lock d(folder);  // App.mu -> Engine.mu -> FolderState.mu
  }
  EXPECT_TRUE(violations.empty());
}

TEST_F(LockOrderTest, ReversedPairFires) {
  Mutex engine("Engine.mu"), folder("FolderState.mu");
  {
    Lock d(folder);
    Lock c(engine);
  }
  ASSERT_EQ(violations.size(), 1u);
  EXPECT_EQ(violations[0], "FolderState.mu -> Engine.mu");
}

TEST_F(LockOrderTest, UnrelatedPairsSameNameAndLockUnderLeafFire) {
  Mutex mapper("portMapper.mu"), engine("Engine.mu"), a("FolderState.mu"), b("FolderState.mu");
  Mutex leaf("leaf"), app("App.mu");
  {
    Lock x(mapper);
    Lock y(engine);  // portMapper.mu is taken alone
  }
  {
    Lock x(a);
    // Ranks belong to names, not objects, so a and b look the same to the checker, and a named
    // lock's rank is not allowed under itself.
    Lock y(b);  // two folders at once
  }
  {
    Lock x(leaf);
    Lock y(app);  // nothing under a leaf
  }
  EXPECT_EQ(violations,
            (std::vector<std::string>{"portMapper.mu -> Engine.mu",
                                      "FolderState.mu -> FolderState.mu", "leaf -> App.mu"}));
}

TEST_F(LockOrderTest, TheEnginePartsLocksAreLeaves) {
  Mutex engine("Engine.mu"), folder("FolderState.mu"), leaf("leaf");
  Mutex jobs("JobQueue.jobMu"), cache("PeerCacheWriter.saveMu"), updates("UpdateNotifier.mu");
  for (Mutex* part : {&jobs, &cache, &updates}) {
    Lock x(engine);
    Lock y(folder);
    Lock z(*part);  // below every named lock
  }
  EXPECT_TRUE(violations.empty());
  // Leaf names share one rank that prints as "leaf", so the three parts give three identical
  // entries.
  for (Mutex* part : {&jobs, &cache, &updates}) {
    Lock x(*part);
    Lock y(leaf);  // nothing under a leaf
  }
  {
    Lock x(updates);
    Lock y(engine);
  }
  EXPECT_EQ(violations, (std::vector<std::string>{"leaf -> leaf", "leaf -> leaf", "leaf -> leaf",
                                                  "leaf -> Engine.mu"}));
}

TEST_F(LockOrderTest, ReleasedLocksNoLongerCount) {
  Mutex engine("Engine.mu"), folder("FolderState.mu");
  {
    // unlock() takes FolderState.mu off the thread's held list, so Engine.mu is checked against an
    // empty list. Retaking d is then checked with Engine.mu held.
    Lock d(folder);
    d.unlock();
    Lock c(engine);
    d.lock();  // Engine.mu -> FolderState.mu: fine
  }
  EXPECT_TRUE(violations.empty());
}

// A plain TEST without the fixture, so no recording handler is installed and the default branch
// prints and aborts.
TEST(LockOrderDeathTest, DefaultHandlerAborts) {
  auto reversed = [] {
    Mutex engine("Engine.mu");
    Mutex folder("FolderState.mu");
    Lock d(folder);
    Lock c(engine);
  };
  EXPECT_DEATH(reversed(),
               "lock order violation: \"Engine.mu\" taken while \"FolderState.mu\" is held");
}
#endif

// Stands outside the #if because the constructor looks up the name in every build.
TEST(MutexTest, UnknownNameAborts) {
  EXPECT_DEATH({ Mutex m("Nobody.mu"); }, "unknown lock name");
}

}  // namespace
}  // namespace qmr
