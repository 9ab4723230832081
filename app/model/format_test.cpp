/*
 * Checks the wording for fixed locales, zone, clock and home, so results do not depend on the
 * machine's settings. envFor builds that environment and each test passes it explicitly. The
 * expected dates and times are exact strings, so they also rest on the locale data of the ICU
 * library in use.
 */
#include "app/model/format.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace qmr::app {
namespace {

// One locale serves both dates and numbers. The clock lambda captures nowMs by value, so it stays
// valid after this function returns.
FormatEnv envFor(const char* locale, int64_t nowMs = 0, const char* zone = "Europe/Berlin") {
  FormatEnv e;
  e.timeLocale = e.numberLocale = locale;
  e.timeZone = zone;
  e.nowMs = [nowMs] { return nowMs; };
  e.home = "/home/ann";
  return e;
}

TEST(Format, CountsAndBytes) {
  struct Case {
    const char* locale;
    // Each row holds a call still to be made, which lets count and bytes share one table; the loop
    // supplies the environment for the row's locale.
    std::function<QString(const FormatEnv&)> f;
    const char* want;
  };
  // The de_DE rows show the contrast: count groups with the locale's "." while bytes writes "." as
  // its decimal point. 99950 stays below the 100 limit as 99.95, so it keeps one decimal and
  // rounds to "100.0 KB".
  const std::vector<Case> cases = {
      {"en_US", [](auto& e) { return Format::count(1, "file", e); }, "1 file"},
      {"en_US", [](auto& e) { return Format::count(0, "file", e); }, "0 files"},
      {"en_US", [](auto& e) { return Format::count(1234, "file", e); }, "1,234 files"},
      {"en_GB", [](auto& e) { return Format::count(1234, "file", e); }, "1,234 files"},
      {"de_DE", [](auto& e) { return Format::count(1234, "file", e); }, "1.234 files"},
      {"en_US", [](auto& e) { return Format::bytes(0, e); }, "0 bytes"},
      {"en_US", [](auto& e) { return Format::bytes(1, e); }, "1 byte"},
      {"en_US", [](auto& e) { return Format::bytes(999, e); }, "999 bytes"},
      {"en_US", [](auto& e) { return Format::bytes(1000, e); }, "1 KB"},
      {"de_DE", [](auto& e) { return Format::bytes(1500, e); }, "1.5 KB"},
      {"en_US", [](auto& e) { return Format::bytes(12345, e); }, "12.3 KB"},
      {"en_US", [](auto& e) { return Format::bytes(123456, e); }, "123 KB"},
      {"en_US", [](auto& e) { return Format::bytes(999999, e); }, "1000 KB"},
      {"en_US", [](auto& e) { return Format::bytes(99950, e); }, "100.0 KB"},
      {"en_US", [](auto& e) { return Format::bytes(1000000, e); }, "1 MB"},
      {"en_US", [](auto& e) { return Format::bytes(5000000000000000LL, e); }, "5000 TB"},
  };
  for (const auto& c : cases) {
    // The expected text is added to a failure message to tell which row failed.
    EXPECT_EQ(c.f(envFor(c.locale)), QString::fromUtf8(c.want)) << c.want;
  }
}

TEST(Format, Join) {
  EXPECT_EQ(Format::join({}), "");
  EXPECT_EQ(Format::join({"a"}), "a");
  EXPECT_EQ(Format::join({"a", "b"}), "a and b");
  EXPECT_EQ(Format::join({"a", "b", "c"}), "a, b and c");
}

// Moments are in milliseconds, so these are too.
constexpr int64_t kHour = 3600 * 1000;
constexpr int64_t kDay = 24 * kHour;
constexpr int64_t kNow = 1718000000000;  // 2024-06-10 08:13:20 in Berlin

TEST(Format, Ago) {
  auto e = envFor("en_US", kNow);
  EXPECT_EQ(Format::ago(kNow - 59 * 60 * 1000, e), "within the last hour");
  // A moment one day ahead has a negative age and shares the wording of the last hour.
  EXPECT_EQ(Format::ago(kNow + kDay, e), "within the last hour");
  EXPECT_EQ(Format::ago(kNow - kHour, e), "1 hour ago");
  EXPECT_EQ(Format::ago(kNow - 47 * kHour, e), "1 day ago");
  // 29 days and 21 hours are 717 hours, still under the limit of 720, and truncate to 29 days. The
  // next check sits exactly on the limit and gets a date.
  EXPECT_EQ(Format::ago(kNow - 29 * kDay - 21 * kHour, e), "29 days ago");
  EXPECT_EQ(Format::ago(kNow - 30 * kDay, e), "May 11, 2024");
  EXPECT_EQ(Format::ago(kNow - 30 * kDay, envFor("en_GB", kNow)), "11 May 2024");
  EXPECT_EQ(Format::ago(kNow - 30 * kDay, envFor("de_DE", kNow)), "11. Mai 2024");
}

TEST(Format, WhenAcrossTheClockChange) {
  // 2024-03-31 is 23 hours long in Berlin. At 00:30 on April 1st, 23:30 on March 30th is two
  // calendar days back though less than 25 hours ago, and 00:10 on March 31st is yesterday.
  const int64_t april1 = 1711924200000;  // 2024-04-01 00:30 CEST = 2024-03-31 22:30 UTC
  auto e = envFor("en_US", april1);
  EXPECT_EQ(Format::when(april1 - 10 * 60 * 1000, e), "today 12:20\u202FAM");
  EXPECT_EQ(Format::when(1711840200000, e), "yesterday 12:10\u202FAM");  // 03-31 00:10 CET
  // This moment is exactly 24 hours before april1. Subtracting 86400 seconds to find yesterday
  // would land on March 30 and give the wrong word; the calendar step lands on March 31.
  EXPECT_EQ(Format::when(1711837800000, e), "Mar 30, 11:30\u202FPM");    // 03-30 23:30 CET
  EXPECT_EQ(Format::when(1711837800000, envFor("en_GB", april1)), "30 Mar, 23:30");
  EXPECT_EQ(Format::when(1711837800000, envFor("de_DE", april1)), "30. März, 23:30");
}

TEST(Format, Path) {
  auto e = envFor("en_US");
  EXPECT_EQ(Format::path("/home/ann", e), "~");
  EXPECT_EQ(Format::path("/home/ann/Docs", e), "~/Docs");
  // "anna" begins with "ann", so this fails if the prefix is compared without its slash.
  EXPECT_EQ(Format::path("/home/anna/Docs", e), "/home/anna/Docs");
  EXPECT_EQ(Format::path("/home/Ann", e), "/home/Ann");
}

TEST(Format, LocaleFromPosixNames) {
  EXPECT_EQ(FormatEnv::icuLocale("de_DE.UTF-8"), "de_DE");
  EXPECT_EQ(FormatEnv::icuLocale("sr_RS@latin"), "sr_RS");
  EXPECT_EQ(FormatEnv::icuLocale("C"), "en_US_POSIX");
  EXPECT_EQ(FormatEnv::icuLocale("POSIX"), "en_US_POSIX");
  // The encoding has to be cut off before the name is compared with "C".
  EXPECT_EQ(FormatEnv::icuLocale("C.UTF-8"), "en_US_POSIX");
  EXPECT_EQ(FormatEnv::icuLocale(""), "en_US_POSIX");
}

}  // namespace
}  // namespace qmr::app
