#include "core/sync/local_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "tests/support/zone_guard.h"

namespace qmr {
namespace {

bool shows(std::time_t t, const struct tm& want) {
  struct tm got;
  return localtime_r(&t, &got) != nullptr && got.tm_year == want.tm_year &&
         got.tm_mon == want.tm_mon && got.tm_mday == want.tm_mday && got.tm_hour == want.tm_hour &&
         got.tm_min == want.tm_min && got.tm_sec == want.tm_sec;
}

// Every ~22 minutes of 2024 and early 2025 (odd minutes and seconds included), in zones with
// summer time, half- and quarter-hour offsets and a change at 02:45: the answer shows the same
// local time as mktime's; a local time that does not exist (skipped at a change) gets
// mktime's own answer; a repeated one either of its instants.
TEST(LocalToUnix, AgreesWithMktime) {
  ZoneGuard guard;
  const char* zones[] = {
      "UTC0",
      "CET-1CEST,M3.5.0,M10.5.0/3",
      "EST5EDT,M3.2.0,M11.1.0",
      "<+0545>-5:45",
      "ACST-9:30ACDT,M10.1.0,M4.1.0/3",
      "<+1245>-12:45<+1345>,M9.5.0/2:45,M4.1.0/3:45",
  };
  for (const char* zone : zones) {
    guard.set(zone);
    int fast = 0;
    for (std::time_t at = 1704067200 - 86400; at < 1704067200 + 400 * 86400; at += 1333) {
      struct tm local;
      ASSERT_NE(gmtime_r(&at, &local), nullptr);  // a local time to read, whatever the zone
      struct tm probe = local;
      probe.tm_isdst = -1;
      std::time_t want = std::mktime(&probe);
      auto got = localToUnix(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                             local.tm_min, local.tm_sec);
      ASSERT_TRUE(got.has_value()) << zone;
      if (!shows(want, local)) {
        EXPECT_EQ(*got, want) << zone << " skipped time at " << at;
      } else if (*got != want) {
        EXPECT_TRUE(shows(*got, local)) << zone << " at " << at;
      } else {
        ++fast;
      }
    }
    EXPECT_GT(fast, 20000) << zone;
  }
}

TEST(LocalToUnix, FollowsAChangeOfZone) {
  ZoneGuard guard;
  guard.set("UTC0");
  EXPECT_EQ(localToUnix(2024, 3, 1, 9, 15, 0), 1709284500);
  guard.set(kCentralEurope);
  EXPECT_EQ(localToUnix(2024, 3, 1, 9, 15, 0), 1709284500 - 3600);
  EXPECT_EQ(localToUnix(2024, 7, 1, 9, 15, 0), 1719825300 - 7200);
  // Skipped at the change to summer time: as mktime answers, an hour on.
  EXPECT_EQ(localToUnix(2024, 3, 31, 2, 30, 0), 1711846800 + 1800);
  guard.set("UTC0");
  EXPECT_EQ(localToUnix(2024, 3, 1, 9, 15, 0), 1709284500);
}

}  // namespace
}  // namespace qmr
