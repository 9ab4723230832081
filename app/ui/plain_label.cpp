#include "app/ui/plain_label.h"

#include <QEvent>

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
  applyInk();
}

void PlainLabel::applyInk() {
  if (!textInk) return;
  QPalette p = palette();
  p.setColor(QPalette::WindowText, Appearance::color(*textInk));
  setPalette(p);
}

void PlainLabel::changeEvent(QEvent* e) {
  QLabel::changeEvent(e);
  // The application's palette changed (a new scheme): our own colour is re-read for it.
  if (e->type() == QEvent::ApplicationPaletteChange) applyInk();
}

}  // namespace qmr::app
