/*
 * Checks the splitting of text on accented letters, emoji and the empty string, then the pause at
 * fixed draws and over a thousand random ones.
 */
#include "app/capture/typing.h"

#include <gtest/gtest.h>

namespace qmr::app {
namespace {

using std::chrono::nanoseconds;

TEST(Typing, OneInsertionPerUserPerceivedCharacter) {
  EXPECT_EQ(graphemes(QString::fromUtf8("Zoë")), (QStringList{"Z", "o", QString::fromUtf8("ë")}));
  const QString combined = QStringLiteral("e") + QChar(0x0301);
  EXPECT_EQ(graphemes(combined), QStringList{combined});
  EXPECT_EQ(graphemes(QStringLiteral("Caf") + combined + "!"),
            (QStringList{"C", "a", "f", combined, "!"}));
  // The thumb and its skin tone are two code points, four UTF-16 units, and must not be split.
  EXPECT_EQ(graphemes(QString::fromUtf8("a👍🏽b")),
            (QStringList{"a", QString::fromUtf8("👍🏽"), "b"}));
  EXPECT_TRUE(graphemes(QString()).isEmpty());
}

TEST(Typing, PausesSpanFiftyToOneHundredTwentyMilliseconds) {
  EXPECT_EQ(typingPause(0), nanoseconds(50'000'000));
  EXPECT_EQ(typingPause(kTypingSteps), nanoseconds(120'000'000));
  EXPECT_EQ(typingPause(kTypingSteps / 2), nanoseconds(85'000'000));
  // Rounding and the cut to whole nanoseconds decide the last digit, so one step below the top is
  // checked as a range.
  EXPECT_GT(typingPause(kTypingSteps - 1), nanoseconds(119'999'000));
  EXPECT_LE(typingPause(kTypingSteps - 1), nanoseconds(120'000'000));
  for (int i = 0; i < 1000; i++) {
    std::uint64_t r = drawTypingStep();
    ASSERT_LE(r, kTypingSteps);
    auto p = typingPause(r);
    ASSERT_GE(p, nanoseconds(50'000'000));
    ASSERT_LE(p, nanoseconds(120'000'000));
  }
}

}  // namespace
}  // namespace qmr::app
