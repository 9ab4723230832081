/*
 * Pins the frame count at its two bounds and between them, and the eased path by values that can
 * be worked out by hand.
 */
#include "app/capture/pointer_path.h"

#include <gtest/gtest.h>

namespace qmr::app {
namespace {

TEST(PointerPath, FramesFollowTheDistanceWithinTheirBounds) {
  struct Case {
    double points;
    int frames;
  };
  // 330 / 15 = 22 is one frame above the floor, and 990 / 15 = 66 just reaches the cap.
  const Case cases[] = {{0, 21},   {100, 21}, {315, 21},  {330, 22}, {450, 30},
                        {900, 60}, {990, 66}, {5000, 66}, {-1, 21}};
  for (const auto& c : cases) EXPECT_EQ(pointerFrames(c.points), c.frames) << c.points;
}

TEST(PointerPath, EasesInAndOutAndEndsExactlyOnTheCentre) {
  EXPECT_EQ(ease(0), 0);
  EXPECT_EQ(ease(0.25), 0.125);
  EXPECT_EQ(ease(0.5), 0.5);
  EXPECT_EQ(ease(0.75), 0.875);
  EXPECT_EQ(ease(1), 1);

  const QPointF tip(3, 5);
  const QRectF target(101.3, 57.7, 80, 24.1);
  // 540, 720 and 900 are the sides of a right triangle, and 900 / 15 gives the 60 positions
  // expected below.
  const QPointF start = target.center() - tip + QPointF(540, 720);  // 900 points away
  auto path = pointerPath(start, target, tip);
  ASSERT_EQ(path.size(), 60u);
  EXPECT_EQ(path.back() + tip, target.center());
  for (std::size_t i = 1; i < path.size(); i++) EXPECT_LE(path[i].x(), path[i - 1].x());
  // Index 29 holds step 30 of 60, as the path leaves out the start.
  EXPECT_EQ(path[29], start + (target.center() - tip - start) * 0.5);  // half way at t = 1/2

  auto still = pointerPath(target.center() - tip, target, tip);
  ASSERT_EQ(still.size(), 21u);  // no distance still takes the shortest move
  for (const QPointF& p : still) EXPECT_EQ(p, target.center() - tip);
}

}  // namespace
}  // namespace qmr::app
