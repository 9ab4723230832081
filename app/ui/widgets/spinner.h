// spinner.h: the small indeterminate progress indicator of the busy tone: an arc turning in the
// accent ink, 10 × 10 px. Its timer runs only while it is visible. GUI thread only; owned by its
// parent.
#pragma once

#include <QBasicTimer>
#include <QWidget>

namespace qmr::app {

class Spinner : public QWidget {
  Q_OBJECT

 public:
  explicit Spinner(QWidget* parent = nullptr);
  bool spinning() const { return timer.isActive(); }

 protected:
  void paintEvent(QPaintEvent* e) override;
  void timerEvent(QTimerEvent* e) override;
  void showEvent(QShowEvent* e) override;
  void hideEvent(QHideEvent* e) override;

 private:
  QBasicTimer timer;
  int angle = 0;  // degrees
};

}  // namespace qmr::app
