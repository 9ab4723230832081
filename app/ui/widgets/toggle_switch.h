// toggle_switch.h: an on/off switch: a checkable button drawn as a capsule, 32 × 18 px, with a
// white knob at its trailing end when on (accent fill) and at its leading end when off (tertiary
// grey). A click or Space flips it and emits clicked(bool); setChecked from the
// code emits toggled only, so a page can show the real state without seeming to act for the
// user. Colours are read from Appearance at each paint. GUI thread only; owned by its parent.
#pragma once

#include <QAbstractButton>

namespace qmr::app {

class ToggleSwitch : public QAbstractButton {
  Q_OBJECT

 public:
  explicit ToggleSwitch(QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* e) override;
};

}  // namespace qmr::app
