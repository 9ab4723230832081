// screen_state.h: what the capture tools need from the desktop session. `locked` asks the
// session's screensaver (org.freedesktop.ScreenSaver GetActive, at most 1 s): a locked screen
// shows no window worth capturing. No session bus, or no screensaver on it, counts as not
// locked: a headless run (offscreen, Xvfb) has neither and draws fine. `keepAwake` asks the
// same service to hold off the screensaver while a tool runs (Inhibit; the cookie is released
// with `release`). `screens` describes QGuiApplication's screens for chooseScreen().
//
// GUI thread only (QtDBus's session connection and QScreen belong to it).
#pragma once

#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

#include "app/capture/screen_choice.h"

class QScreen;

namespace qmr::app {

namespace ScreenState {

// The name both Inhibit calls carry.
inline const QString kAwakeReason = QStringLiteral("Quillmere screenshots");

bool locked();
// The screensaver's inhibit cookie, or none when no screensaver answers.
std::optional<std::uint32_t> keepAwake();
void release(std::uint32_t cookie);

std::vector<ScreenInfo> screens();
// chooseScreen() over the real screens.
QScreen* screen(const std::optional<QString>& name, QSizeF fitting);
ScreenInfo describe(QScreen* screen);

}  // namespace ScreenState

namespace ActiveLook {
// From now on every window of the process draws as the active one: the palette's Inactive
// colour group is made the Active one, now and after every later palette change (a switch of
// light and dark). Never undone. Offscreen windows are never active, and would otherwise be
// pictured with the dimmed look.
void force();
}  // namespace ActiveLook

}  // namespace qmr::app
