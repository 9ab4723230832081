// capture_env.h: the capture tools' numeric settings read from the environment, and the few
// fixed numbers the two tools share. Pure functions; any thread.
//
// A value the tools cannot use (a negative wait, a window larger than any screen could hold)
// falls back to the default instead of failing: a developer tool should still take its
// pictures with a typo in a variable.
#pragma once

#include <QSizeF>
#include <QString>
#include <optional>

namespace qmr::app {

// Exit statuses of both tools.
enum class ToolStatus {
  Done = 0,
  NoWindow = 2,      // no main window, no screen, or the data directory was busy
  Locked = 3,        // the screen is locked
  NotActive = 4,     // the window could not be made the active one
  WriteFailed = 5,   // a picture or the movie could not be made or written
  ScriptFailed = 6,  // the demo never reached a state its next step needs
};

inline constexpr double kDefaultShotWait = 15;     // seconds
inline constexpr double kLargestShotSide = 16384;  // points; larger sizes are refused
inline const QSizeF kSnapshotWindow{1000, 700};    // points
inline const QSizeF kRecordingWindow{1100, 720};   // points

// QMR_SHOT_WAIT: a decimal number of seconds without surrounding blanks; unset, unparsable,
// not finite or negative gives kDefaultShotWait.
double shotWait(const std::optional<QString>& text);

// QMR_SHOT_SIZE: width and height joined by a lower-case "x". Empty pieces and pieces that are
// not decimal numbers are dropped; exactly two numbers must remain, each finite, above zero
// and at most kLargestShotSide; anything else gives `fallback`.
QSizeF shotSize(const std::optional<QString>& text, QSizeF fallback);

// "1000x700": a size's width and height as whole numbers, fractions cut off.
QString wholeSize(QSizeF size);

}  // namespace qmr::app
