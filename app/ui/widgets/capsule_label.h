// capsule_label.h: a short badge ("This Computer"): one line of plain text in the caption font at
// medium weight, in the accent colour, on a capsule of the accent colour at 15 % opacity, padded
// 6 px left and right and 1 px above and below. Both colours are read from Appearance at each
// paint, so the badge follows a change of scheme. Its text is its accessible name.
// GUI thread only; owned by its parent.
#pragma once

#include <QWidget>

namespace qmr::app {

class CapsuleLabel : public QWidget {
  Q_OBJECT

 public:
  explicit CapsuleLabel(const QString& text, QWidget* parent = nullptr);

  QString text() const { return shown; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  QString shown;
};

}  // namespace qmr::app
