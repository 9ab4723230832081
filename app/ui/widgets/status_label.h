// status_label.h: a status text with its tone: a StatusDot (or, for the busy tone, a Spinner)
// and, 6 px on, the text on one line, cut at its end when it does not fit; the whole text is the
// tooltip. The caller sets the font. GUI thread only; owned by its parent.
#pragma once

#include <QWidget>

#include "app/model/tone.h"

namespace qmr::app {

class ElidedLabel;
class Spinner;
class StatusDot;

class StatusLabel : public QWidget {
  Q_OBJECT

 public:
  explicit StatusLabel(const QString& text = {}, Tone tone = Tone::Off, QWidget* parent = nullptr);

  void set(const QString& text, Tone tone);
  QString text() const;
  Tone tone() const { return current; }
  // The dot and the spinner: exactly one of them is shown (visibleTo this).
  StatusDot* dot() const { return dotView; }
  Spinner* spinner() const { return spin; }
  ElidedLabel* label() const { return textLabel; }

 private:
  Tone current;
  StatusDot* dotView;      // a child
  Spinner* spin;           // a child
  ElidedLabel* textLabel;  // a child
};

}  // namespace qmr::app
