/*
 * Paints the whole button itself from its pressed, enabled and focus states and the current
 * scheme, without the style. A scheme change only schedules a repaint, which reads the scheme
 * again.
 */
#include "app/ui/sign_in/apple_button.h"

#include <QPainter>
#include <QPainterPath>

#include "app/ui/widgets/appearance.h"
#include "app/ui/widgets/fonts.h"

namespace qmr::app {

AppleButton::AppleButton(QWidget* parent)
    : QPushButton(QStringLiteral("Continue with Apple"), parent) {
  setObjectName(QStringLiteral("apple"));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setCursor(Qt::PointingHandCursor);
  setFont(Fonts::sized(13, QFont::Medium));
  connect(&Appearance::instance(), &Appearance::changed, this, qOverload<>(&QWidget::update));
}

bool AppleButton::outlined() const { return Appearance::scheme() == Scheme::Light; }

QSize AppleButton::sizeHint() const {
  // The text is centred, so the extra 32 leaves 16 pixels on either side.
  return QSize(fontMetrics().horizontalAdvance(text()) + 32, 28);
}

void AppleButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // The half-pixel inset puts the 1 pixel outline on whole pixels, which keeps it sharp under
  // antialiasing.
  QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  QPainterPath path;
  path.addRoundedRect(box, 6, 6);
  QColor face = isDown() ? QColor(0xe6, 0xe6, 0xe6) : QColor(Qt::white);
  p.fillPath(path, face);
  QColor ink = isEnabled() ? QColor(Qt::black) : QColor(0x99, 0x99, 0x99);
  if (outlined()) {
    p.setPen(QPen(ink, 1));
    p.drawPath(path);
  }
  // Drawn after the outline on the same path, so the wider ring covers it.
  if (hasFocus()) {
    p.setPen(QPen(Appearance::color(Ink::Accent), 2));
    p.drawPath(path);
  }
  p.setPen(ink);
  p.setFont(font());
  p.drawText(rect(), Qt::AlignCenter, text());
}

}  // namespace qmr::app
