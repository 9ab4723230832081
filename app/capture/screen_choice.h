// screen_choice.h: which screen a capture tool puts its window on, and how it names that
// screen in its progress line. Works on plain descriptions of the screens so that the rule can
// be tried on screens that do not exist; screen_state.h feeds it QGuiApplication's screens.
// Pure functions; any thread.
#pragma once

#include <QRectF>
#include <QSizeF>
#include <QString>
#include <optional>
#include <vector>

namespace qmr::app {

struct ScreenInfo {
  QString name;      // QScreen::name()
  QRectF frame;      // the whole screen, in points
  QRectF available;  // without panels and docks, in points
  double scale = 1;  // device pixels per point
};

// A non-empty name that a screen has exactly picks the first such screen, whatever its size.
// Otherwise the screens whose available area holds `size` compete: the highest scale wins,
// the earlier screen on a tie. None when no screen holds the size.
std::optional<std::size_t> chooseScreen(const std::vector<ScreenInfo>& screens,
                                        const std::optional<QString>& name, QSizeF size);

// The size and scale of a screen as the progress lines give them: "1920x1200 at 2.0x".
QString screenFigures(const ScreenInfo& screen);

// The top-left corner that centres a window of `size` in the available area, each coordinate
// rounded to the nearest whole point, halves away from zero.
QPointF centredOrigin(const ScreenInfo& screen, QSizeF size);

}  // namespace qmr::app
