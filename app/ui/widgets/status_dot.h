// status_dot.h: a circle in a tone's colour, 8 × 8 px, centred in its frame. Follows the scheme.
// GUI thread only; owned by its parent.
#pragma once

#include <QWidget>

#include "app/model/tone.h"

namespace qmr::app {

class StatusDot : public QWidget {
  Q_OBJECT

 public:
  explicit StatusDot(Tone tone = Tone::Off, QWidget* parent = nullptr);
  Tone tone() const { return current; }
  void setTone(Tone tone);

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  Tone current;
};

}  // namespace qmr::app
