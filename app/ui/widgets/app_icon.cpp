/*
 * Renders the app's icon from its SVG resource with one renderer, made on the first call and
 * shared by all later ones; icon() gathers several such pixmaps.
 */
#include "app/ui/widgets/app_icon.h"

#include <QPainter>
#include <QSvgRenderer>
#include <algorithm>

// Stands outside the namespace because Q_INIT_RESOURCE cannot be used inside one.
static void initAppIconResources() { Q_INIT_RESOURCE(images); }

namespace qmr::app::AppIcon {

QPixmap pixmap(int logical, qreal dpr) {
  static const bool init = (initAppIconResources(), true);
  (void)init;
  static QSvgRenderer renderer{QString::fromLatin1(kResource)};
  // 30 at a ratio of 1.25 is 37.5 and gives 38 pixels; the floor of 1 avoids a null pixmap, which
  // cannot be painted on.
  const int edge = std::max(1, qRound(logical * dpr));
  QPixmap pm(edge, edge);
  pm.fill(Qt::transparent);
  {
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    renderer.render(&p, QRectF(0, 0, edge, edge));
  }
  // Set after painting: earlier, the painter would scale its coordinates by the ratio and draw
  // past the edges.
  pm.setDevicePixelRatio(dpr);
  return pm;
}

QIcon icon() {
  QIcon out;
  for (int size : {16, 24, 32, 48, 64, 128, 256}) out.addPixmap(pixmap(size));
  return out;
}

}  // namespace qmr::app::AppIcon
