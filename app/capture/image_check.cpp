/*
 * Shrinks a picture onto a transparent 16 x 16 grid and counts the cells that show; the painter's
 * scope ends first, so the drawing is complete before the count.
 */
#include "app/capture/image_check.h"

#include <QImage>
#include <QPainter>

namespace qmr::app {

bool usable(const QImage& image) {
  if (image.isNull()) return false;
  QImage small(16, 16, QImage::Format_ARGB32);
  small.fill(Qt::transparent);
  {
    QPainter p(&small);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(QRect(0, 0, 16, 16), image);
  }
  int seen = 0;
  for (int y = 0; y < 16; y++) {
    for (int x = 0; x < 16; x++) {
      if (qAlpha(small.pixel(x, y)) != 0) seen++;
    }
  }
  return seen > 128;
}

}  // namespace qmr::app
