/*
 * Setters only store a value and schedule a repaint; paintEvent then reads the name, ink and
 * multicolour flag afresh, so no rendered image is kept between paints.
 */
#include "app/ui/widgets/symbol_view.h"

#include <QPainter>

#include "app/ui/widgets/symbols.h"

namespace qmr::app {

SymbolView::SymbolView(const QString& name, int pixels, Ink i, QWidget* parent)
    : QWidget(parent), symbol(name), edge(pixels), ink(i) {
  setFixedSize(edge, edge);
  setAccessibleName(name);
}

void SymbolView::setName(const QString& name) {
  symbol = name;
  update();
}

void SymbolView::setInk(Ink i) {
  ink = i;
  update();
}

void SymbolView::setMulticolor(bool on) {
  multi = on;
  update();
}

void SymbolView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // A disabled view paints in Ink::Tertiary whatever ink was set.
  Symbols::paint(p, QRectF(rect()), symbol, Appearance::color(isEnabled() ? ink : Ink::Tertiary),
                 multi ? QColor(Qt::white) : QColor(Qt::transparent));
}

}  // namespace qmr::app
