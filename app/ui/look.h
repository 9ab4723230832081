// look.h: the app's appearance on every desktop: Qt's Fusion style (the same widgets under
// GNOME, KDE or no desktop at all, and in pictures taken off screen) with our own light and dark
// palettes. Called once on the GUI thread before the first window is built.
#pragma once

class QApplication;
class QPalette;

namespace qmr::app {

enum class Appearance { Light, Dark };

QPalette paletteFor(Appearance a);
// Sets the Fusion style and the palette of `a` on the application.
void applyLook(QApplication& app, Appearance a);

}  // namespace qmr::app
