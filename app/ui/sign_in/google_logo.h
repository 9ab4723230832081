// google_logo.h: the "google" provider's mark on its sign-in button: four shapes from SVG path
// data in a 48-unit box, filled in order (red, blue, yellow, green) with the non-zero rule,
// scaled by min(width, height) / 48. 16 × 16 px; parsed anew on every paint (tiny, fixed).
// GUI thread only; owned by its parent.
#pragma once

#include <QWidget>
#include <array>
#include <utility>

namespace qmr::app {

class GoogleLogo : public QWidget {
  Q_OBJECT

 public:
  // (0xRRGGBB, path data), in drawing order.
  static const std::array<std::pair<quint32, const char*>, 4> kParts;

  explicit GoogleLogo(QWidget* parent = nullptr);
  QSize sizeHint() const override { return QSize(16, 16); }

 protected:
  void paintEvent(QPaintEvent* e) override;
};

}  // namespace qmr::app
