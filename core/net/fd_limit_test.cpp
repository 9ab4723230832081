/*
 * Lowers the process's own soft descriptor limit, has raiseFdLimit lift it, and compares the
 * outcome with the limits saved at the start.
 */
#include "core/net/fd_limit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace qmr {
namespace {

TEST(RaiseFdLimit, SoftLimitBecomesTheHardLimit) {
  rlimit was{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &was), 0);
  // A hard limit of at least 600 leaves 512 strictly below it, so there is something to raise.
  if (was.rlim_max < 600) GTEST_SKIP() << "hard limit too low to lower the soft one";
  rlimit low = was;
  low.rlim_cur = 512;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);

  auto got = raiseFdLimit();
  rlimit now{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
  // Restored before the result is checked, because a failed ASSERT leaves the test at once.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &was), 0);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, uint64_t(was.rlim_max));
  EXPECT_EQ(now.rlim_cur, was.rlim_max);
  EXPECT_EQ(now.rlim_max, was.rlim_max);

  // Already at the hard limit: nothing to do, same answer.
  auto again = raiseFdLimit();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, uint64_t(was.rlim_max));
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &was), 0);
}

}  // namespace
}  // namespace qmr
