// apple_button.h: the "Continue with Apple" button of the provider choice, drawn the way the
// system's Sign in with Apple button looks: black text on white in the dark scheme, and white
// with a black outline in the light one; 28 px high, as wide as it is given. Repaints when the
// scheme changes; greyed while disabled. GUI thread only; owned by its parent.
#pragma once

#include <QPushButton>

namespace qmr::app {

class AppleButton : public QPushButton {
  Q_OBJECT

 public:
  explicit AppleButton(QWidget* parent = nullptr);
  // Whether it draws the outline (the light scheme).
  bool outlined() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* e) override;
};

}  // namespace qmr::app
