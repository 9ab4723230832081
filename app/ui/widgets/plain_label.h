// plain_label.h: a QLabel that always shows its text as plain text. The core's and the user's
// texts (folder labels, device names, error messages) go into these: a QLabel left to guess
// would render "<img src=…>" or "<b>" as markup. GUI thread only; owned by its parent.
#pragma once

#include <QFont>
#include <QLabel>
#include <optional>

#include "app/ui/widgets/appearance.h"

namespace qmr::app {

class PlainLabel : public QLabel {
  Q_OBJECT

 public:
  explicit PlainLabel(const QString& text = {}, QWidget* parent = nullptr);
  PlainLabel(const QString& text, const QFont& font, QWidget* parent = nullptr);

  // Draws the text in `ink` of the current scheme, also after a change of scheme
  // (Appearance::changed).
  void setInk(Ink ink);

 private:
  void applyInk();

  std::optional<Ink> textInk;
};

}  // namespace qmr::app
