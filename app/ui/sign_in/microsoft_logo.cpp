/*
 * Paints four solid squares, with the geometry kept in a static function that needs no widget.
 */
#include "app/ui/sign_in/microsoft_logo.h"

#include <QPainter>

#include "app/ui/widgets/appearance.h"

namespace qmr::app {

MicrosoftLogo::MicrosoftLogo(QWidget* parent) : QWidget(parent) {
  setFixedSize(16, 16);
  setAccessibleName(QStringLiteral("Microsoft"));
}

// For an edge of 16 the side is (16 - 1.5) / 2 = 7.25, so square 3 starts at (8.75, 8.75) and ends
// at 16.
QRectF MicrosoftLogo::square(int i, qreal edge) {
  qreal side = (edge - kGap) / 2;
  return QRectF((i % 2) * (side + kGap), (i / 2) * (side + kGap), side, side);
}

void MicrosoftLogo::paintEvent(QPaintEvent*) {
  QPainter p(this);
  qreal edge = std::min(width(), height());
  for (int i = 0; i < 4; i++) p.fillRect(square(i, edge), colorFromHex(kColors[size_t(i)]));
}

}  // namespace qmr::app
