// image_check.h: whether a captured picture shows anything. A window that was not drawn yet,
// or that the platform refused to capture, comes back fully or mostly transparent; such a
// picture is refused rather than written. Pure; any thread.
#pragma once

class QImage;

namespace qmr::app {

// Scales the image into 16 x 16 pixels and counts those whose alpha is not zero: usable when
// more than half (129 of 256 or more) are. A null image is not usable.
bool usable(const QImage& image);

}  // namespace qmr::app
