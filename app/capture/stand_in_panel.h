// stand_in_panel.h: what the screenshot tool pictures as the tray's panel where the desktop has
// no tray (offscreen, Xvfb, a bare window manager): a panel of the tool's own showing what the
// tray's panel shows, built from the model. Where a tray exists the shell plugs the app's own
// panel in with setMenuBarPanelMaker, and that is pictured instead.
//
// GUI thread only; the caller owns the widget returned.
#pragma once

#include <functional>
#include <memory>

class QWidget;

namespace qmr::app {

class AppModel;

using MenuBarPanelMaker = std::function<std::unique_ptr<QWidget>(AppModel&)>;
void setMenuBarPanelMaker(MenuBarPanelMaker maker);

// A new, unshown panel: the plugged-in maker's, else the stand-in.
std::unique_ptr<QWidget> makeMenuBarPanel(AppModel& model);

}  // namespace qmr::app
