// elided_label.h: one line of plain text that ends in "…" when it does not fit (or loses its
// middle, for paths), with the whole text as its tooltip and accessible name, so a cut status
// or name can still be read. Line breaks in the text show as blanks. Its minimum width is small:
// a long name never widens a row; a 10 KB text is elided, never laid out whole.
// GUI thread only; owned by its parent.
#pragma once

#include <QWidget>
#include <optional>

#include "app/ui/widgets/appearance.h"

namespace qmr::app {

class ElidedLabel : public QWidget {
  Q_OBJECT

 public:
  explicit ElidedLabel(const QString& text = {}, QWidget* parent = nullptr);

  QString text() const { return full; }
  void setText(const QString& text);
  void setElideMode(Qt::TextElideMode mode);
  // Draws in `ink` of the current scheme; none: the palette's window text.
  void setInk(std::optional<Ink> ink);
  std::optional<Ink> textInk() const { return ink; }
  // The text as drawn at the current width ("…" where cut).
  QString shownText() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  QString oneLine() const;

  QString full;
  Qt::TextElideMode mode = Qt::ElideRight;
  std::optional<Ink> ink;
};

}  // namespace qmr::app
