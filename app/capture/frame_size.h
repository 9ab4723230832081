// frame_size.h: the pixel size of the demo movie's frames for a screen. At most 1920 pixels
// wide (the screen's pixels, capped), the height in the screen's proportion; both even,
// because H.264 with 4:2:0 chroma cannot encode an odd side. Pure; any thread.
#pragma once

#include <QSize>
#include <QSizeF>

namespace qmr::app {

inline constexpr int kWidestFrame = 1920;  // pixels

// width = trunc(scale x points wide), capped at kWidestFrame; height = width x the screen's
// height / its width, rounded half away from zero; then each rounded down to even.
// 1512 x 982 points at 2 gives 1920 x 1246; 1280 x 800 at 1 gives 1280 x 800.
QSize movieFrameSize(QSizeF screenPoints, double scale);

}  // namespace qmr::app
