// stand_in_panel.h: the tray's panel as the screenshot tool pictures it. No tray shows its panel
// to the tool (offscreen, under Xvfb or a bare window manager there is no tray at all), so the
// tool builds the panel itself, unshown, and pictures that: the same MenuBarPanel view the tray
// shows (the app's icon, the status dot and line, the dividers, the folder rows, "Open
// Quillmere" and "Quit Quillmere", 330 px wide), reading the same model. The shell plugs in the
// maker of its panel (with its opener and quit) with setMenuBarPanelMaker; without one, the
// panel gets an opener of its own and no quit.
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

// A new, unshown MenuBarPanel: the plugged-in maker's, else one of its own.
std::unique_ptr<QWidget> makeMenuBarPanel(AppModel& model);

}  // namespace qmr::app
