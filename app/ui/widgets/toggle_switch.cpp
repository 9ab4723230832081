/*
 * Paints the switch from the button's own checked, enabled and focus state; QAbstractButton does
 * the toggling, so nothing is stored here.
 */
#include "app/ui/widgets/toggle_switch.h"

#include <QPainter>

#include "app/ui/widgets/appearance.h"

namespace qmr::app {

ToggleSwitch::ToggleSwitch(QWidget* parent) : QAbstractButton(parent) {
  setCheckable(true);
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize ToggleSwitch::sizeHint() const { return {32, 18}; }

void ToggleSwitch::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // Centres the track in a larger widget: a width of 40 shifts it right by 4.
  QRectF track = QRectF(0, 0, 32, 18).translated((width() - 32) / 2.0, (height() - 18) / 2.0);
  QColor fill = isChecked() ? Appearance::color(Ink::Accent) : Appearance::color(Ink::Tertiary);
  if (!isEnabled()) fill.setAlphaF(0.5);
  p.setPen(Qt::NoPen);
  p.setBrush(fill);
  p.drawRoundedRect(track, 9, 9);
  const qreal knob = 14;
  // True when exactly one of checked and right-to-left holds. With the track at 0, the knob then
  // starts at 32 - 2 - 14 = 16, otherwise at 2.
  bool trailing = isChecked() != (layoutDirection() == Qt::RightToLeft);
  qreal x = trailing ? track.right() - 2 - knob : track.left() + 2;
  p.setBrush(Qt::white);
  p.drawEllipse(QRectF(x, track.top() + 2, knob, knob));
  if (hasFocus()) {
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(Appearance::color(Ink::Accent), 1.5));
    p.drawRoundedRect(track.adjusted(-1.5, -1.5, 1.5, 1.5), 10.5, 10.5);
  }
}

}  // namespace qmr::app
