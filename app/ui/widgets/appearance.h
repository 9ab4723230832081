// appearance.h: the app's look on every desktop: Qt's Fusion style (the same widgets under
// GNOME, KDE or no desktop at all, and in pictures taken off screen) with our own light and dark
// palettes, and the named colours the views draw with beyond the palette (the tones of a status,
// secondary and tertiary text, the grouped form's boxes).
//
// Qt 6.4 has no colour-scheme interface: detect() asks the desktop portal's "color-scheme"
// setting over the session bus (at most about 1 s, once at launch) and answers Light when no bus
// or portal answers. apply() may be called again at any time (tests switch schemes, the
// screenshot tool takes both): it sets the palette and the body font on the application and
// emits changed(); views that draw with colour() repaint on the palette change Qt sends, and
// symbols (symbols.h) read the colour when they paint, so they re-tint by themselves.
//
// GUI thread only, after the QApplication exists.
#pragma once

#include <QColor>
#include <QObject>
#include <QPalette>

#include "app/model/tone.h"

namespace qmr::app {

enum class Scheme { Light, Dark };

// Colours with a light and a dark variant.
enum class Ink {
  Primary,    // body text
  Secondary,  // explanations, descriptions, the row menus' symbol
  Tertiary,   // the "off" tone, large empty-state symbols
  Accent,     // the "busy" tone, selection
  Green,      // the "good" tone
  Orange,     // the "waiting" tone, warnings
  Red,        // the "problem" tone
  Box,        // the background of a grouped form's box
  BoxBorder,  // its outline
  Separator,  // the line between two rows of a box
};

class Appearance : public QObject {
  Q_OBJECT

 public:
  // The one instance, for connecting to changed().
  static Appearance& instance();

  // The desktop's preference: Dark only when the portal says "prefer dark" (1).
  static Scheme detect();
  // Fusion (once), the palette and the body font of `s`; emits changed() when `s` differs from
  // the current scheme or on the first call.
  static void apply(Scheme s);
  static Scheme scheme();

  static QPalette palette(Scheme s);
  static QColor color(Ink ink);  // in the current scheme
  static QColor color(Ink ink, Scheme s);
  static Ink ink(Tone t);  // good Green, busy Accent, waiting Orange, off Tertiary, problem Red
  static QColor color(Tone t) { return color(ink(t)); }

 signals:
  void changed();

 private:
  Appearance() = default;
};

// The colour 0xRRGGBB in sRGB, opaque; bits 24 to 31 are ignored.
inline QColor colorFromHex(quint32 hex) {
  return QColor::fromRgb(int((hex >> 16) & 0xff), int((hex >> 8) & 0xff), int(hex & 0xff));
}

}  // namespace qmr::app
