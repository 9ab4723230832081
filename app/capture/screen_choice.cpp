/*
 * Picks a screen by name or by fit, and turns a screen's figures into text and a window position;
 * nothing is kept between calls.
 */
#include "app/capture/screen_choice.h"

#include <cmath>

#include "app/capture/capture_env.h"

namespace qmr::app {

std::optional<std::size_t> chooseScreen(const std::vector<ScreenInfo>& screens,
                                        const std::optional<QString>& name, QSizeF size) {
  if (name && !name->isEmpty()) {
    for (std::size_t i = 0; i < screens.size(); i++) {
      if (screens[i].name == *name) return i;
    }
  }
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < screens.size(); i++) {
    const QRectF& a = screens[i].available;
    if (a.width() < size.width() || a.height() < size.height()) continue;
    // The strict comparison keeps the earlier screen on a tie: scales 1, 2, 2 choose the second.
    if (!best || screens[i].scale > screens[*best].scale) best = i;
  }
  return best;
}

QString screenFigures(const ScreenInfo& screen) {
  // One decimal at least, as a scale is usually written: "2.0x", "1.5x", "1.25x".
  QString scale = QString::number(screen.scale, 'g', 6);
  // A scale of 2 prints as "2" and gains ".0"; 1.25 has its point already, and an exponent form is
  // left alone.
  if (!scale.contains(QLatin1Char('.')) && !scale.contains(QLatin1Char('e'))) scale += ".0";
  return wholeSize(screen.frame.size()) + QStringLiteral(" at ") + scale + QLatin1Char('x');
}

QPointF centredOrigin(const ScreenInfo& screen, QSizeF size) {
  const QRectF& a = screen.available;
  return {std::round(a.center().x() - size.width() / 2),
          std::round(a.center().y() - size.height() / 2)};
}

}  // namespace qmr::app
