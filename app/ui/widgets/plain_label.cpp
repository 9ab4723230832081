#include "app/ui/widgets/plain_label.h"

namespace qmr::app {

PlainLabel::PlainLabel(const QString& text, QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  setText(text);
}

PlainLabel::PlainLabel(const QString& text, const QFont& font, QWidget* parent)
    : PlainLabel(text, parent) {
  setFont(font);
}

void PlainLabel::setInk(Ink ink) {
  textInk = ink;
  connect(&Appearance::instance(), &Appearance::changed, this, &PlainLabel::applyInk,
          Qt::UniqueConnection);
  applyInk();
}

void PlainLabel::applyInk() {
  if (!textInk) return;
  // A fresh palette sets this one role; a copy of palette() would pin every role to the
  // current scheme, and the label would stop following the application's palette.
  QPalette p;
  p.setResolveMask(0);
  p.setColor(QPalette::WindowText, Appearance::color(*textInk));
  setPalette(p);
}

}  // namespace qmr::app
