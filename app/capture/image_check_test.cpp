/*
 * Pins the threshold of usable() with pictures of 16 x 16, the size it scales to, so each opaque
 * pixel counts as one cell; larger pictures then check the scaling.
 */
#include "app/capture/image_check.h"

#include <gtest/gtest.h>

#include <QImage>

namespace qmr::app {
namespace {

QImage withOpaquePixels(int n) {
  QImage img(16, 16, QImage::Format_ARGB32);
  img.fill(Qt::transparent);
  // Fills row by row: pixel 20 lands at x = 4, y = 1.
  for (int i = 0; i < n; i++) img.setPixel(i % 16, i / 16, qRgba(10, 20, 30, 255));
  return img;
}

TEST(Usable, MoreThanHalfOfSixteenBySixteenMustShowSomething) {
  EXPECT_FALSE(usable(QImage()));
  EXPECT_FALSE(usable(withOpaquePixels(0)));
  EXPECT_FALSE(usable(withOpaquePixels(128)));
  EXPECT_TRUE(usable(withOpaquePixels(129)));
  EXPECT_TRUE(usable(withOpaquePixels(256)));
  QImage big(2000, 1400, QImage::Format_RGB32);  // no alpha channel: every pixel shows
  big.fill(Qt::white);
  EXPECT_TRUE(usable(big));
  QImage clear(2000, 1400, QImage::Format_ARGB32_Premultiplied);
  clear.fill(Qt::transparent);
  EXPECT_FALSE(usable(clear));
}

}  // namespace
}  // namespace qmr::app
