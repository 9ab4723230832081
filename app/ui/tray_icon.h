// tray_icon.h: the app's icon in the desktop's tray (StatusNotifierItem, else XEmbed) when the
// desktop has one: tooltip "Quillmere", drawn in the colour of the model's overall status, and
// a menu to open the main window or quit. Clicking it opens the main window. Without a tray
// there is no icon at all and the app is reached by launching it again.
//
// GUI thread only; owned by its parent (the shell); the model and the opener outlive it.
#pragma once

#include <QObject>
#include <memory>

#include "app/model/tone.h"

class QIcon;
class QMenu;
class QSystemTrayIcon;

namespace qmr::app {

class AppModel;
class WindowOpener;

class TrayIcon : public QObject {
  Q_OBJECT

 public:
  TrayIcon(AppModel& model, WindowOpener& opener, QObject* parent = nullptr);
  ~TrayIcon() override;

  // The icon, or null when the desktop has no tray.
  QSystemTrayIcon* icon() const { return tray; }

  static QIcon iconFor(Tone tone);

 private:
  void update();

  AppModel& model;
  QSystemTrayIcon* tray = nullptr;  // a child
  std::unique_ptr<QMenu> menu;      // a widget: no QObject parent to own it
};

}  // namespace qmr::app
