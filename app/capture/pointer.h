// pointer.h: the demo's drawn pointer: an arrow in a small frameless window that takes no input
// and never the focus, gliding from control to control (pointer_path.h) and flashing a grey
// ring at its tip for a click. The recorder pictures it last, over everything else; the
// system's own pointer plays no part.
//
// GUI thread only. Made by the demo script, which keeps it until the process ends.
#pragma once

#include <QPointF>
#include <QRectF>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <vector>

namespace qmr::app {

class Pointer : public QWidget {
 public:
  Pointer();

  // Where the tip sits inside the window (the arrow's hot spot).
  static QPointF tipOffset();

  // Puts the tip on a global point at once.
  void place(QPointF tip);
  // Glides the tip to the centre of `target` (global coordinates), then calls `done`.
  void moveTo(const QRectF& target, std::function<void()> done);
  // Shows the ring for 0.18 s, then calls `done`.
  void click(std::function<void()> done);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  void frame();

  QTimer ticks;  // one position per 1/60 s while moving
  std::vector<QPointF> path;
  std::size_t next = 0;
  std::function<void()> arrived;
  bool ring = false;
};

}  // namespace qmr::app
