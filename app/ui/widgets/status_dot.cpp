/*
 * Paints a filled circle in the colour of the tone it holds; setTone() requests a repaint only
 * when the tone differs.
 */
#include "app/ui/widgets/status_dot.h"

#include <QPainter>

#include "app/ui/widgets/appearance.h"

namespace qmr::app {

StatusDot::StatusDot(Tone tone, QWidget* parent) : QWidget(parent), current(tone) {
  setFixedSize(8, 8);
}

void StatusDot::setTone(Tone tone) {
  if (tone == current) return;
  current = tone;
  update();
}

void StatusDot::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  // Looked up at each paint, so no colour is stored that could go stale.
  p.setBrush(Appearance::color(current));
  p.drawEllipse(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
}

}  // namespace qmr::app
