// backdrop.h: a frameless window that covers the recorded screen with a desktop picture, so the
// movie shows the app's windows over a desktop rather than over black. The recorder pictures it
// first. The picture is the app's own (no desktop picture is asked of the desktop): a calm
// diagonal gradient, scaled to cover the screen without distortion.
//
// GUI thread only. Made by the demo script; takes no input and never the focus.
#pragma once

#include <QImage>
#include <QSize>
#include <QWidget>

class QScreen;

namespace qmr::app {

class Backdrop : public QWidget {
 public:
  explicit Backdrop(QScreen* screen);

  // `image` scaled to cover `size`, aspect kept, centred; the overflow cut equally on both
  // sides of one axis.
  static QImage fill(const QImage& image, QSize size);
  // The app's desktop picture.
  static QImage picture();

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QImage shown;
};

}  // namespace qmr::app
