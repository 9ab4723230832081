/*
 * Caps the width first and derives the height from the capped width, so a screen over the cap
 * shrinks in proportion before both sides are made even.
 */
#include "app/capture/frame_size.h"

#include <algorithm>
#include <cmath>

namespace qmr::app {

QSize movieFrameSize(QSizeF screenPoints, double scale) {
  if (screenPoints.width() <= 0 || screenPoints.height() <= 0 || scale <= 0) return {};
  int width = std::min(int(std::trunc(scale * screenPoints.width())), kWidestFrame);
  int height = int(std::round(double(width) * screenPoints.height() / screenPoints.width()));
  return {width & ~1, height & ~1};
}

}  // namespace qmr::app
