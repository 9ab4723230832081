/*
 * Turns a light or dark choice into a palette and puts it on the application together with the
 * Fusion style. Both choices go through the same role mapping, so they differ only in the colour
 * table picked.
 */
#include "app/ui/look.h"

#include <QApplication>
#include <QColor>
#include <QPalette>
#include <QStyleFactory>

namespace qmr::app {
namespace {

// kLight and kDark fill these twelve fields by position; as they share one type, a field moved
// here but not in both tables would still compile and give wrong colours.
struct Colours {
  QRgb window, base, alternateBase, text, dimText, button, highlight, highlightedText, link,
      tooltipBase, mid, shadow;
};

// Neutral greys with one accent; the disabled group is the text colour at a lower contrast.
constexpr Colours kLight = {0xf5f5f7, 0xffffff, 0xf0f0f2, 0x1d1d1f, 0x8e8e93, 0xececef,
                            0x0a64d6, 0xffffff, 0x0a64d6, 0xffffe6, 0xc7c7cc, 0x8e8e93};
constexpr Colours kDark = {0x1e1e1f, 0x2a2a2c, 0x323234, 0xf2f2f7, 0x8e8e93, 0x3a3a3c,
                           0x2f7fe8, 0xffffff, 0x5aa0ff, 0x3a3a3c, 0x48484a, 0x000000};

}  // namespace

QPalette paletteFor(Appearance a) {
  const Colours& c = a == Appearance::Dark ? kDark : kLight;
  QPalette p;
  // QColor(QRgb) ignores the alpha byte, so 0xf5f5f7, whose alpha is zero, still gives an opaque
  // colour.
  auto set = [&p](QPalette::ColorRole role, QRgb rgb) { p.setColor(role, QColor(rgb)); };
  set(QPalette::Window, c.window);
  set(QPalette::WindowText, c.text);
  set(QPalette::Base, c.base);
  set(QPalette::AlternateBase, c.alternateBase);
  set(QPalette::Text, c.text);
  set(QPalette::PlaceholderText, c.dimText);
  set(QPalette::Button, c.button);
  set(QPalette::ButtonText, c.text);
  set(QPalette::BrightText, 0xff3b30);
  set(QPalette::Highlight, c.highlight);
  set(QPalette::HighlightedText, c.highlightedText);
  set(QPalette::Link, c.link);
  set(QPalette::LinkVisited, c.link);
  set(QPalette::ToolTipBase, c.tooltipBase);
  set(QPalette::ToolTipText, c.text);
  set(QPalette::Mid, c.mid);
  set(QPalette::Shadow, c.shadow);
  // This must follow the calls above: setColor() without a group writes every group, the disabled
  // one included.
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    p.setColor(QPalette::Disabled, role, QColor(c.dimText));
  }
  return p;
}

void applyLook(QApplication& app, Appearance a) {
  app.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  app.setPalette(paletteFor(a));
}

}  // namespace qmr::app
