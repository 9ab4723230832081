/*
 * Draws a three-quarter arc that turns while the widget is shown: the show and hide events start
 * and stop a timer, whose ticks advance the angle and request a repaint.
 */
#include "app/ui/widgets/spinner.h"

#include <QPainter>
#include <QTimerEvent>

#include "app/ui/widgets/appearance.h"

namespace qmr::app {

Spinner::Spinner(QWidget* parent) : QWidget(parent) { setFixedSize(10, 10); }

void Spinner::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  timer.start(80, this);
}

void Spinner::hideEvent(QHideEvent* e) {
  QWidget::hideEvent(e);
  timer.stop();
}

void Spinner::timerEvent(QTimerEvent* e) {
  if (e->timerId() != timer.timerId()) return QWidget::timerEvent(e);
  // A full turn takes 12 ticks of 80 ms, about one second.
  angle = (angle + 30) % 360;
  update();
}

void Spinner::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(Appearance::color(Ink::Accent), 1.6, Qt::SolidLine, Qt::RoundCap));
  // drawArc() counts counter-clockwise in sixteenths of a degree, so the negated angle turns the
  // arc clockwise.
  p.drawArc(QRectF(rect()).adjusted(1, 1, -1, -1), -angle * 16, 270 * 16);
}

}  // namespace qmr::app
