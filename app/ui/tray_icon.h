// tray_icon.h: the app's icon in the desktop's tray (StatusNotifierItem, else XEmbed) and the
// panel it opens (menu_bar_panel.h).
//
// The icon is the app's own (app_icon.h) with a badge at its lower right: a white disc holding
// the model's tray symbol ("arrow.triangle.2.circlepath", or its exclamation-mark form while
// something needs attention) in the colour of the model's overall status, so that the status
// reads on light and dark panels alike; tooltip "Quillmere". Activating it (a click)
// opens the panel at the icon, or at the pointer where the host does not say where its icon is
// (StatusNotifierItem hosts give an empty geometry). Hosts that only ever open the icon's menu
// find "Open Quillmere" and "Quit Quillmere" there.
//
// The panel is built whether or not the desktop has a tray (offscreen, Xvfb, GNOME without an
// AppIndicator extension), so tests and the screenshot tool can show it; without a tray there
// is no icon and the app is reached by launching it again. Both quits go through `quit` (the
// shell's).
//
// GUI thread only; owned by its parent (the shell); the model and the opener outlive it.
#pragma once

#include <QObject>
#include <functional>
#include <memory>

#include "app/model/tone.h"

class QIcon;
class QMenu;
class QSystemTrayIcon;

namespace qmr::app {

class AppModel;
class MenuBarPanel;
class WindowOpener;

class TrayIcon : public QObject {
  Q_OBJECT

 public:
  TrayIcon(AppModel& model, WindowOpener& opener, std::function<void()> quit,
           QObject* parent = nullptr);
  ~TrayIcon() override;

  // The icon, or null when the desktop has no tray.
  QSystemTrayIcon* icon() const { return tray; }
  // The panel; always there.
  MenuBarPanel* panel() const { return popup.get(); }
  // The icon's menu ("Open Quillmere", a separator, "Quit Quillmere"); built also without a
  // tray, where nothing shows it.
  QMenu* menu() const { return items.get(); }

  // The app's icon with the badge of the symbol `name` in `tone`'s colour.
  static QIcon iconFor(const QString& name, Tone tone);

  // What activating the icon does: opens the panel by the icon's geometry.
  void activate();

 private:
  void update();

  AppModel& model;
  std::unique_ptr<MenuBarPanel> popup;  // top-level widgets: no QObject parent to own them
  std::unique_ptr<QMenu> items;
  QSystemTrayIcon* tray = nullptr;  // a child
};

}  // namespace qmr::app
