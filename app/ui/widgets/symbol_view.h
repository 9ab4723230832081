// symbol_view.h: one symbol (symbols.h) as a widget: `pixels` square, tinted with an Ink of the
// current scheme, or in its own colours (multicolour). Repaints, and so re-tints, with the
// palette. GUI thread only; owned by its parent.
#pragma once

#include <QWidget>

#include "app/ui/widgets/appearance.h"

namespace qmr::app {

class SymbolView : public QWidget {
  Q_OBJECT

 public:
  SymbolView(const QString& name, int pixels, Ink ink, QWidget* parent = nullptr);

  QString name() const { return symbol; }
  void setName(const QString& name);
  void setInk(Ink ink);
  void setMulticolor(bool on);
  bool multicolor() const { return multi; }

  QSize sizeHint() const override { return QSize(edge, edge); }

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  QString symbol;
  int edge;
  Ink ink;
  bool multi = false;
};

}  // namespace qmr::app
