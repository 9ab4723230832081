/*
 * Checks both functions with tables of cases and no clock: tries are given as ages before an
 * invented now, and the expected result as a wait after it.
 */
#include "services/try_limits.h"

#include <gtest/gtest.h>

#include <vector>

namespace qmr::svc {
namespace {

constexpr int64_t kMin = 60 * 1000;
constexpr int64_t kHour = 60 * kMin;

TEST(TryLimits, FreeAt) {
  // Large enough that no try time or result in the table comes out as 0, the value freeAt keeps
  // for "may try now".
  const int64_t now = 1000 * kHour;
  struct Case {
    const char* name;
    std::vector<int64_t> agoNewestFirst;  // ms before now
    TryLimit limit;
    int64_t freeIn;  // ms after now; 0: free now
  };
  // In the case with both bounds reached, the fifth newest try frees its window in 10 minutes, but
  // the twentieth, 3 hours old, holds the daily one for 24 - 3 = 21 hours.
  const Case cases[] = {
      {"none", {}, {5, 20}, 0},
      {"four in ten minutes", {0, 1, 2, 3}, {5, 20}, 0},
      {"five in ten minutes: until the oldest of them is ten minutes old",
       {0, kMin, 2 * kMin, 3 * kMin, 4 * kMin},
       {5, 20},
       6 * kMin},
      {"six: the fifth newest counts", {0, 0, 0, 0, kMin, 5 * kMin}, {5, 20}, 9 * kMin},
      {"five, the oldest exactly ten minutes old: free", {0, 0, 0, 0, 10 * kMin}, {5, 20}, 0},
      {"twenty in a day", std::vector<int64_t>(20, 2 * kHour), {5, 20}, 22 * kHour},
      {"twenty in a day and five in ten minutes: the later",
       {0,     0,     0,     0,     0,     kHour, kHour, kHour, kHour, kHour,
        kHour, kHour, kHour, kHour, kHour, kHour, kHour, kHour, kHour, 3 * kHour},
       {5, 20},
       21 * kHour},
      {"no bound", std::vector<int64_t>(30, 0), {0, 0}, 0},
  };
  for (const auto& c : cases) {
    std::vector<int64_t> times;
    for (int64_t ago : c.agoNewestFirst) times.push_back(now - ago);
    int64_t free = freeAt(times, now, c.limit);
    // A result of 0 is no time, so subtracting now from it would give a large negative wait.
    EXPECT_EQ(free == 0 ? 0 : free - now, c.freeIn) << c.name;
  }
}

TEST(TryLimits, WaitText) {
  struct Case {
    int64_t ms;
    const char* text;
  } cases[] = {
      {1, "1 minute"},
      {60 * 1000, "1 minute"},
      {60 * 1000 + 1, "2 minutes"},
      {10 * kMin, "10 minutes"},
      {59 * kMin, "59 minutes"},
      {60 * kMin, "1 hour"},
      {61 * kMin, "2 hours"},
      {23 * kHour + 20 * kMin, "24 hours"},
  };
  for (const auto& c : cases) EXPECT_EQ(waitText(c.ms), c.text) << c.ms;
}

}  // namespace
}  // namespace qmr::svc
