#include "core/base/log.h"

#include <gtest/gtest.h>

#include <string>

#include "core/base/utf8.h"
#include "tests/support/log_capture.h"

namespace qmr {
namespace {

const std::string kEuro = "\xE2\x82\xAC";
const std::string kMark = "\xE2\x80\xA6";

// "x€x€…" of at least `bytes` bytes: a character of three bytes at every fourth byte.
std::string euros(size_t bytes) {
  std::string s;
  while (s.size() < bytes) s += "x" + kEuro;
  return s;
}

TEST(Log, LinesAreCutInTheMiddleToTheLimitAtCharactersWithAMark) {
  const size_t stamp = formatLogLine("", true).size() - 1;  // "YYYY/MM/DD HH:MM:SS.ffffff "
  ASSERT_EQ(stamp, 27u);
  const size_t room = kMaxLogLine - stamp - 1;  // the message's bytes in a full line
  struct Case {
    std::string name;
    std::string message;
    std::string want;  // the line without its stamp
  };
  const std::string fits(room, 'a');
  const std::string longText = euros(10000);
  // Beside the mark 1,969 bytes: 984 before it, and after it the longest tail of whole
  // characters in the 985 left, which starts after the euro sign the cut would split.
  const size_t head = (room - kMark.size()) / 2;
  ASSERT_EQ(head, 984u);
  ASSERT_EQ(longText.substr(9013, 3), kEuro);
  const Case cases[] = {
      {"short", "hello", "hello\n"},
      {"own newline kept single", "hello\n", "hello\n"},
      {"exactly full", fits, fits + "\n"},
      {"exactly full with its newline", fits + "\n", fits + "\n"},
      {"one byte over", fits + "b",
       std::string(head, 'a') + kMark + std::string(head, 'a') + "b\n"},
      {"10 KB, a character at the cut", longText,
       longText.substr(0, head) + kMark + longText.substr(9016) + "\n"},
  };
  for (const auto& c : cases) {
    std::string line = formatLogLine(c.message, true);
    EXPECT_LE(line.size(), kMaxLogLine) << c.name;
    EXPECT_EQ(line.substr(stamp), c.want) << c.name;
    EXPECT_TRUE(validUtf8(line)) << c.name;
  }
  // Standard error's shorter stamp leaves the message more room, within the same limit.
  std::string toStderr = formatLogLine(longText, false);
  EXPECT_EQ(toStderr.size(), kMaxLogLine);
  EXPECT_TRUE(toStderr.ends_with(longText.substr(9012) + "\n"));
  EXPECT_NE(toStderr.find(kMark), std::string::npos);
  EXPECT_TRUE(validUtf8(toStderr));
}

TEST(Log, TheFileGetsTheCutLine) {
  LogCapture log;
  const std::string longText = "[Docs] " + euros(10000);
  logLine(longText);
  logf("after {}", 1);
  auto lines = log.messages();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_LE(27 + lines[0].size() + 1, kMaxLogLine);
  EXPECT_EQ(lines[0] + "\n", formatLogLine(longText, true).substr(27));
  const size_t mark = lines[0].find(kMark);
  ASSERT_NE(mark, std::string::npos);
  EXPECT_TRUE(longText.starts_with(lines[0].substr(0, mark)));
  EXPECT_TRUE(longText.ends_with(lines[0].substr(mark + kMark.size())));
  EXPECT_TRUE(validUtf8(lines[0]));
  EXPECT_EQ(lines[1], "after 1");
}

}  // namespace
}  // namespace qmr
