// microsoft_logo.h: the "microsoft" provider's mark: two rows of two squares (0xF25022,
// 0x7FBA00 / 0x00A4EF, 0xFFB900), 1.5 px apart, sharing 16 × 16 px equally (7.25 px each).
// GUI thread only; owned by its parent.
#pragma once

#include <QWidget>
#include <array>

namespace qmr::app {

class MicrosoftLogo : public QWidget {
  Q_OBJECT

 public:
  static constexpr std::array<quint32, 4> kColors = {0xF25022, 0x7FBA00, 0x00A4EF, 0xFFB900};
  static constexpr qreal kGap = 1.5;

  explicit MicrosoftLogo(QWidget* parent = nullptr);
  QSize sizeHint() const override { return QSize(16, 16); }
  // The square of colour `i` (row by row) in a frame of `edge`.
  static QRectF square(int i, qreal edge);

 protected:
  void paintEvent(QPaintEvent* e) override;
};

}  // namespace qmr::app
