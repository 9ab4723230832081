/*
 * Tries the choice on one fixed set of invented screens, changing the wanted name and size from
 * case to case, then checks the text and the centring on a single screen.
 */
#include "app/capture/screen_choice.h"

#include <gtest/gtest.h>

namespace qmr::app {
namespace {

// w and h are the available area; the whole screen is 30 points taller, with a strip at the top
// left out, so a fit measured against the frame would let "laptop" hold 951 points.
ScreenInfo screen(const char* name, double w, double h, double scale) {
  return {name, QRectF(0, 0, w, h + 30), QRectF(0, 30, w, h), scale};
}

TEST(ChooseScreen, ANameFirstThenTheSharpestScreenThatHoldsTheWindow) {
  // For 1000 x 700, "small" drops out despite its scale of 3, "wide-1x" leads until "laptop" beats
  // it, and "studio" merely ties, so index 2 stays.
  const std::vector<ScreenInfo> screens = {
      screen("small", 800, 600, 3),
      screen("wide-1x", 2560, 1400, 1),
      screen("laptop", 1512, 950, 2),
      screen("studio", 2500, 1410, 2),
  };
  struct Case {
    const char* what;
    std::optional<QString> name;
    QSizeF size;
    std::optional<std::size_t> chosen;
  };
  const Case cases[] = {
      {"no name: the first of the two 2x screens", std::nullopt, {1000, 700}, 2},
      {"an exact name whatever its size", "small", {1000, 700}, 0},
      {"an unknown name as no name", "nowhere", {1000, 700}, 2},
      {"an empty name as no name", "", {1000, 700}, 2},
      {"names match exactly", "Small", {1000, 700}, 2},
      {"exactly the available size fits", std::nullopt, {1512, 950}, 2},
      {"one point more does not", std::nullopt, {1512, 951}, 3},
      {"only the 1x screen holds it", std::nullopt, {2560, 1400}, 1},
      {"none holds it", std::nullopt, {5000, 5000}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(chooseScreen(screens, c.name, c.size), c.chosen);
  }
  EXPECT_EQ(chooseScreen({}, std::nullopt, {1, 1}), std::nullopt);
}

TEST(ChooseScreen, FiguresAndTheCentredOrigin) {
  ScreenInfo s{"desk", QRectF(0, 0, 1920, 1200), QRectF(0, 0, 1920, 1200), 2};
  EXPECT_EQ(screenFigures(s), "1920x1200 at 2.0x");
  s.scale = 1;
  EXPECT_EQ(screenFigures(s), "1920x1200 at 1.0x");
  s.scale = 1.25;
  EXPECT_EQ(screenFigures(s), "1920x1200 at 1.25x");
  // Half the window back from the centre: 960 - 500 = 460 and 600 - 350 = 250.
  EXPECT_EQ(centredOrigin(s, {1000, 700}), QPointF(460, 250));
  // Halves away from zero: (1001 - 0) / 2 = 500.5 from 960 is 459.5, rounded to 460.
  EXPECT_EQ(centredOrigin(s, {1001, 701}), QPointF(460, 250));
}

}  // namespace
}  // namespace qmr::app
