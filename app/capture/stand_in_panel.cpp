#include "app/capture/stand_in_panel.h"

#include "app/ui/menu_bar_panel.h"
#include "app/ui/window_opener.h"

namespace qmr::app {
namespace {

MenuBarPanelMaker& maker() {
  static MenuBarPanelMaker m;
  return m;
}

}  // namespace

void setMenuBarPanelMaker(MenuBarPanelMaker m) { maker() = std::move(m); }

std::unique_ptr<QWidget> makeMenuBarPanel(AppModel& model) {
  if (maker()) return maker()(model);
  // Lives for the process: a panel keeps a reference to its opener.
  static WindowOpener* opener = new WindowOpener;
  return std::make_unique<MenuBarPanel>(model, *opener, std::function<void()>());
}

}  // namespace qmr::app
