// app_icon.h: the app's own icon, a quill dipped in a mere on a rounded blue square
// (images/quillmere.svg in the resources; the build also draws it at the icon theme's fixed
// sizes for `cmake --install`). It is the window icon (the shell sets it), the picture in the
// About window, on the sign-in screen and in the tray panel's header, and the base of the tray
// icon. Drawn by QSvgRenderer straight at each size and device pixel ratio, so it is sharp on
// every screen; it looks the same in light and dark.
//
// GUI thread only (QSvgRenderer and QPixmap).
#pragma once

#include <QIcon>
#include <QPixmap>

namespace qmr::app::AppIcon {

inline constexpr char kResource[] = ":/images/quillmere.svg";
// The name the icon is installed under in the icon theme (and the menu entries' Icon key).
inline constexpr char kThemeName[] = "quillmere";

// The icon as a pixmap of `logical` × `logical` device-independent pixels at `dpr`.
QPixmap pixmap(int logical, qreal dpr = 1.0);
// The icon at 16, 24, 32, 48, 64, 128 and 256 px: what QApplication::setWindowIcon gets.
QIcon icon();

}  // namespace qmr::app::AppIcon
