/*
 * Checks the two numeric settings, the whole-number size text and the movie's frame size against
 * tables of input and expected result. The cases that must fall back expect the default passed in
 * or built in, so a value wrongly accepted shows as a different number.
 */
#include "app/capture/capture_env.h"

#include <gtest/gtest.h>

#include "app/capture/frame_size.h"

namespace qmr::app {
namespace {

TEST(ShotWait, ADecimalNumberOfSecondsElseFifteen) {
  struct Case {
    std::optional<QString> text;
    double seconds;
  };
  const Case cases[] = {
      {std::nullopt, 15}, {"0", 0},   {"2.5", 2.5},  {"word", 15}, {"", 15},
      {" 2", 15},         {"2 ", 15}, {"nan", 15},   {"NaN", 15},  {"inf", 15},
      {"-inf", 15},       {"-1", 15}, {"1e400", 15}, {"-0", 0},    {"30", 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("(unset)").toStdString());
    EXPECT_EQ(shotWait(c.text), c.seconds);
  }
}

TEST(ShotSize, TwoNumbersJoinedByALowerCaseXElseTheDefault) {
  struct Case {
    std::optional<QString> text;
    QSizeF size;
  };
  const QSizeF d = kSnapshotWindow;
  // "1200xwidex800" loses "wide" and still has two numbers. "1200X800" stays one piece, because
  // the split is on the lower-case letter only. "0x800" splits into 0 and 800 and is refused for
  // the zero.
  const Case cases[] = {
      {std::nullopt, d},
      {"1200x800", {1200, 800}},
      {"1200", d},
      {"1200x800x600", d},
      {"x1200xx800", {1200, 800}},
      {"1200xwidex800", {1200, 800}},
      {"1200X800", d},
      {"0x800", d},
      {"-1200x800", d},
      {"infx800", d},
      {"nanx800", d},
      {"16384x16384", {16384, 16384}},
      {"16385x800", d},
      {"5000x5000", {5000, 5000}},
      {"1e300x800", d},
      {"1200.5x800.25", {1200.5, 800.25}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("(unset)").toStdString());
    EXPECT_EQ(shotSize(c.text, d), c.size);
  }
  EXPECT_EQ(shotSize(std::nullopt, kRecordingWindow), QSizeF(1100, 720));
  EXPECT_EQ(shotSize("1280", kRecordingWindow), QSizeF(1100, 720));
}

TEST(ShotSize, WholeNumbersCutTheFractionOff) {
  EXPECT_EQ(wholeSize({1000, 700}), "1000x700");
  EXPECT_EQ(wholeSize({1200.9, 800.5}), "1200x800");
}

TEST(MovieFrameSize, CappedAtFullHDWidthAndEven) {
  struct Case {
    QSizeF points;
    double scale;
    QSize frame;
  };
  // For the first case 1512x982 points at scale 2 are 3024x1964 pixels; a width of 1920 makes the
  // height 1964 * 1920 / 3024 = 1246.98. The last case expects a default QSize, which is invalid
  // and not 0x0.
  const Case cases[] = {
      {{1512, 982}, 2, {1920, 1246}},  // 1246.98 rounds to 1247, odd: one less
      {{1280, 800}, 1, {1280, 800}},
      {{1920, 1200}, 2, {1920, 1200}},
      {{801, 601}, 1, {800, 600}},
      {{640, 480}, 1.5, {960, 720}},
      {{0, 480}, 1, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(movieFrameSize(c.points, c.scale), c.frame) << c.points.width();
  }
}

}  // namespace
}  // namespace qmr::app
