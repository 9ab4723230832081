/*
 * Draws the arrow and moves its window along a precomputed path, one position per timer tick.
 * moveTo() fills the path and starts the timer, frame() consumes it and then reports arrival, and
 * click() switches the ring that paintEvent() draws under the arrow. Both report through callbacks
 * from the event loop, so moves and clicks can be chained.
 */
#include "app/capture/pointer.h"

#include <QPainter>
#include <QPainterPath>

#include "app/capture/pointer_path.h"

namespace qmr::app {
namespace {

constexpr int kRing = 24;  // points across
constexpr int kArrowW = 14;
constexpr int kArrowH = 21;

}  // namespace

Pointer::Pointer()
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                           Qt::WindowTransparentForInput | Qt::WindowDoesNotAcceptFocus) {
  // The recorder finds this window by its object name to draw it last; a new name here alone would
  // put it among the ordinary windows.
  setObjectName(QStringLiteral("recordingPointer"));
  setAttribute(Qt::WA_TranslucentBackground);
  setAttribute(Qt::WA_ShowWithoutActivating);
  setFixedSize(kArrowW + kRing, kArrowH + kRing);
  ticks.setTimerType(Qt::PreciseTimer);
  ticks.setInterval(std::chrono::duration_cast<std::chrono::milliseconds>(kPointerFrame));
  connect(&ticks, &QTimer::timeout, this, [this] { frame(); });
}

// The arrow's top-left corner, which is its hot spot, sits at the ring's centre.
QPointF Pointer::tipOffset() { return {kRing / 2.0, kRing / 2.0}; }

void Pointer::place(QPointF tip) { move((tip - tipOffset()).toPoint()); }

void Pointer::moveTo(const QRectF& target, std::function<void()> done) {
  // Starts from where the window is now, so a call during a glide turns it from there; the earlier
  // `done` is then replaced and never called.
  path = pointerPath(QPointF(pos()), target, tipOffset());
  next = 0;
  arrived = std::move(done);
  ticks.start();
}

void Pointer::frame() {
  if (next >= path.size()) {
    ticks.stop();
    // The timer is stopped and the callback taken out first, because `done` may call moveTo(),
    // which sets both again.
    if (auto f = std::exchange(arrived, nullptr)) f();
    return;
  }
  move(path[next++].toPoint());
  raise();
}

void Pointer::click(std::function<void()> done) {
  ring = true;
  update();
  QTimer::singleShot(kClickFlash, this, [this, done = std::move(done)] {
    ring = false;
    update();
    if (done) done();
  });
}

void Pointer::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QPointF tip = tipOffset();
  if (ring) {
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 46));  // black at 18 %
    p.drawEllipse(tip, kRing / 2.0, kRing / 2.0);
  }
  QPainterPath arrow;
  arrow.moveTo(tip);
  arrow.lineTo(tip + QPointF(0, 17));
  arrow.lineTo(tip + QPointF(4.2, 13));
  arrow.lineTo(tip + QPointF(7.2, 19.5));
  arrow.lineTo(tip + QPointF(9.8, 18.3));
  arrow.lineTo(tip + QPointF(6.9, 12));
  arrow.lineTo(tip + QPointF(12, 12));
  arrow.closeSubpath();
  p.setPen(QPen(Qt::white, 1.4));
  p.setBrush(Qt::black);
  p.drawPath(arrow);
}

}  // namespace qmr::app
