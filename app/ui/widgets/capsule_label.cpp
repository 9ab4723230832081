/*
 * Paints a fixed-size text badge with fully rounded ends. The constructor stores the font on the
 * widget, so sizeHint() measures with the same font that paintEvent() draws with.
 */
#include "app/ui/widgets/capsule_label.h"

#include <QPainter>
#include <QPainterPath>

#include "app/ui/widgets/appearance.h"
#include "app/ui/widgets/fonts.h"

namespace qmr::app {
namespace {

constexpr int kPadX = 6;
constexpr int kPadY = 1;

}  // namespace

CapsuleLabel::CapsuleLabel(const QString& text, QWidget* parent) : QWidget(parent), shown(text) {
  QFont f = Fonts::caption();
  f.setWeight(QFont::Medium);
  setFont(f);
  setAccessibleName(text);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize CapsuleLabel::sizeHint() const {
  QFontMetrics m(font());
  // The padding here must match the inset in paintEvent(): text 60 px wide in a font 13 px high
  // asks for 72 × 15 px.
  return QSize(m.horizontalAdvance(shown) + 2 * kPadX, m.height() + 2 * kPadY);
}

void CapsuleLabel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QColor accent = Appearance::color(Ink::Accent);
  QColor fill = accent;
  fill.setAlphaF(0.15f);
  QRectF r = QRectF(rect());
  // Half the height makes each end a semicircle, 7.5 px for a 15 px badge.
  qreal radius = r.height() / 2;
  QPainterPath capsule;
  capsule.addRoundedRect(r, radius, radius);
  p.fillPath(capsule, fill);
  p.setPen(accent);
  p.setFont(font());
  p.drawText(rect().adjusted(kPadX, kPadY, -kPadX, -kPadY), Qt::AlignCenter | Qt::TextSingleLine,
             shown);
}

}  // namespace qmr::app
