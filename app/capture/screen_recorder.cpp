/*
 * Composes a picture of a screen from this process's own widgets on a timer and pushes it to the
 * movie writer. start() opens the writer before it makes the recorder and takes the first frame at
 * once; after that tick() runs the cycle until stop() halts the timer and finishes the file.
 * windowsInOrder() and compose() share layer(), which decides both the drawing order and which
 * windows get a frame.
 */
#include "app/capture/screen_recorder.h"

#include <QApplication>
#include <QDialog>
#include <QFile>
#include <QPainter>
#include <QScreen>
#include <QWidget>
#include <algorithm>

#include "app/capture/frame_size.h"
#include "app/capture/window_frame.h"

namespace qmr::app {
namespace {

// Names are tested before types, so the backdrop and the pointer keep their places whatever kind
// of window they are.
int layer(QWidget* w) {
  if (w->objectName() == QLatin1String("recordingBackdrop")) return 0;
  if (w->objectName() == QLatin1String("recordingPointer")) return 3;
  if (qobject_cast<QDialog*>(w) != nullptr || w->windowType() == Qt::Popup) return 2;
  return 1;
}

}  // namespace

WriteResult<std::unique_ptr<ScreenRecorder>> ScreenRecorder::start(const QString& path,
                                                                   QScreen* screen) {
  if (screen == nullptr) return std::unexpected(QStringLiteral("no display"));
  QFile::remove(path);  // a stale movie that cannot go shows up when the writer opens it
  QSize frame = movieFrameSize(screen->geometry().size(), screen->devicePixelRatio());
  auto writer = MovieWriter::start(path, frame);
  if (!writer) return std::unexpected(writer.error());
  auto r = std::unique_ptr<ScreenRecorder>(new ScreenRecorder(std::move(*writer), screen, frame));
  r->tick();
  return r;
}

ScreenRecorder::ScreenRecorder(std::unique_ptr<MovieWriter> w, QScreen* s, QSize f)
    : movie(std::move(w)), screen(s), frame(f) {
  timer.setTimerType(Qt::PreciseTimer);
  // 1000 / 30 is 33 ms, slightly under a 1/30 s unit, so now and then two ticks can share a unit
  // and the writer drops the second as a repeat.
  timer.setInterval(1000 / kMovieRate);
  connect(&timer, &QTimer::timeout, this, [this] { tick(); });
  timer.start();
}

ScreenRecorder::~ScreenRecorder() { (void)stop(); }

WriteResult<> ScreenRecorder::stop() {
  // The timer goes first so that no later tick composes a frame for a finished writer.
  timer.stop();
  return movie->stop();
}

void ScreenRecorder::tick() {
  if (screen.isNull()) return;
  // Skipped while the writer's queue is full: composing a frame it would drop is wasted work.
  if (movie->accepted() - movie->written() >= kMovieQueue) return;
  movie->push(compose(screen->geometry(), frame, windowsInOrder()));
}

QList<QWidget*> ScreenRecorder::windowsInOrder() {
  QList<QWidget*> out;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->isVisible() && !w->isMinimized()) out.append(w);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](QWidget* a, QWidget* b) { return layer(a) < layer(b); });
  return out;
}

QImage ScreenRecorder::compose(const QRect& screenRect, QSize frame,
                               const QList<QWidget*>& windows) {
  QImage img(frame, QImage::Format_RGB32);
  img.fill(Qt::black);
  if (screenRect.isEmpty()) return img;
  // One factor from the widths serves both axes: a 1920-point screen in a 3840-pixel frame gives
  // 2, so a window at x = 100 starts at pixel 200.
  const double scale = double(frame.width()) / screenRect.width();
  QPainter p(&img);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  for (QWidget* w : windows) {
    const QRect g = w->geometry();
    if (!g.intersects(screenRect)) continue;
    // A dialog or a popup gets the frame and shadow a window manager would give it.
    const bool secondary = layer(w) == 2;
    const QRectF local(QPointF(0, 0), QSizeF(g.size()));
    p.save();
    p.translate(QPointF(g.topLeft() - screenRect.topLeft()) * scale);
    p.scale(scale, scale);
    if (secondary) {
      WindowFrame::paintShadow(p, local);
      // The clip is set after the shadow, which it would cut off outside the shape, and lifted
      // again before the outline so that the line along the edge keeps its full width.
      p.setClipPath(WindowFrame::shape(local));
    }
    w->render(&p, QPoint(), QRegion(), QWidget::DrawWindowBackground | QWidget::DrawChildren);
    if (secondary) {
      p.setClipping(false);
      WindowFrame::paintOutline(p, local);
    }
    p.restore();
  }
  return img;
}

}  // namespace qmr::app
