// fonts.h: the app's text styles, all Inter, sized in pixels (device-independent): setPointSize
// would scale them by 96/72 on a 96 dpi screen. Body 13, callout 12, headline 13 semibold,
// caption 10, title-3 15, title-2 17. Pure functions; any thread.
#pragma once

#include <QFont>

namespace qmr::app::Fonts {

inline constexpr char kFamily[] = "Inter";

QFont body();
QFont callout();
QFont headline();
QFont caption();
QFont title3();
QFont title2();
// The family at `pixels` with `weight`, for the few places with a size of their own.
QFont sized(int pixels, QFont::Weight weight = QFont::Normal);

}  // namespace qmr::app::Fonts
