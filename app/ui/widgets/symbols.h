// symbols.h: the app's own small icon set, one SVG per symbol name the views use ("folder",
// "desktopcomputer", "clock.arrow.circlepath", "person.crop.circle", "ellipsis.circle",
// "exclamationmark.triangle", "exclamationmark.triangle.fill", "exclamationmark.circle.fill",
// "folder.badge.plus", "plus", "server.rack", "envelope", "chevron.left", "laptopcomputer",
// "pc", and the tray's "arrow.triangle.2.circlepath" and
// "exclamationmark.arrow.triangle.2.circlepath").
//
// A symbol is drawn in one colour (its "currentColor" parts) by QSvgRenderer straight at the
// size and device pixel ratio asked for, so it is sharp on every screen. Icons made here read
// their colour from Appearance each time they paint: they re-tint when the scheme changes.
// The multicolour form keeps a symbol's second colour (the white mark of the triangle badge);
// in the one-colour form that part is a hole.
//
// GUI thread only (QSvgRenderer and QPixmap).
#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>

#include "app/ui/widgets/appearance.h"

class QPainter;
class QRectF;

namespace qmr::app::Symbols {

// Whether the set holds `name`.
bool exists(const QString& name);

// The symbol tinted with `ink` of the current scheme at every paint; disabled icons use
// Ink::Tertiary, selected ones (a selected row of a list) the palette's highlighted text. An
// unknown name gives an icon that draws nothing.
QIcon icon(const QString& name, Ink ink = Ink::Secondary);
// The symbol in its own colours: its main colour `ink` and its second colour white.
QIcon multicolor(const QString& name, Ink ink = Ink::Orange);

// Draws the symbol into `rect` in `color`, with `mark` for the second colour (transparent:
// a hole).
void paint(QPainter& painter, const QRectF& rect, const QString& name, const QColor& color,
           const QColor& mark = Qt::transparent);
// The symbol as a pixmap of `logical` × `logical` device-independent pixels at `dpr`.
QPixmap pixmap(const QString& name, int logical, qreal dpr, const QColor& color,
               const QColor& mark = Qt::transparent);

}  // namespace qmr::app::Symbols
