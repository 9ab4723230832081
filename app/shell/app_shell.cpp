#include "app/shell/app_shell.h"

#include <QApplication>
#include <QThread>

#include "app/capture/capture_tools.h"
#include "app/capture/stand_in_panel.h"
#include "app/model/app_model.h"
#include "app/ui/about_window.h"
#include "app/ui/main_window.h"
#include "app/ui/menu_bar_panel.h"
#include "app/ui/menu_bar_stay.h"
#include "app/ui/recording_targets.h"
#include "app/ui/root_view.h"
#include "app/ui/tray_icon.h"
#include "app/ui/widgets/app_icon.h"

namespace qmr::app {

AppShell::AppShell(AppModel& m, const CaptureMode& c, QObject* parent)
    : QObject(parent),
      model(m),
      capture(c),
      windows(new WindowOpener(this)),
      stay(new MenuBarStay(
          *windows, [this] { quit(); }, this)),
      quitApp(
          [] { QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection); }) {}

AppShell::~AppShell() {
  setMenuBarPanelMaker({});  // its panels would reach this shell
  if (capture.recording) RecordingTargets::setOn(false);
}

void AppShell::launch(ActivationPolicy policy) {
  QApplication::setWindowIcon(AppIcon::icon());
  connect(qApp, &QCoreApplication::aboutToQuit, this, [this] {
    Q_ASSERT(QThread::currentThread() == qApp->thread());
    model.stop();
  });
  windows->setPolicy(policy);
  // On before the first view tags a control.
  if (capture.recording) RecordingTargets::setOn(true);
  main = std::make_unique<MainWindow>(
      model, *windows, [this](const QString& id) { openWindow(id); }, capture);
  connect(main->root(), &RootView::closed, this, &AppShell::mainWindowClosed);
  tray = new TrayIcon(
      model, *windows, [this] { quit(); }, this);
  if (policy == ActivationPolicy::Regular) main->show();
  // The screenshot tool pictures a copy of the tray's panel, showing the same model, whether
  // or not a tray shows it.
  setMenuBarPanelMaker([this](AppModel& m) -> std::unique_ptr<QWidget> {
    return std::make_unique<MenuBarPanel>(m, *windows, [this] { quit(); });
  });

  QMetaObject::invokeMethod(
      this, [this] { model.start(); }, Qt::QueuedConnection);
  if (auto dir = capture.snapshotDir) {
    QMetaObject::invokeMethod(
        this, [this, d = *dir] { Snapshots::run(model, d); }, Qt::QueuedConnection);
  }
  if (auto file = capture.recordFile) {
    QMetaObject::invokeMethod(
        this, [this, f = *file] { Recording::run(model, f); }, Qt::QueuedConnection);
  }
}

void AppShell::reopen() {
  bool visible = (main && main->isVisible()) || (about && about->isVisible());
  if (!visible) {
    windows->openMain();
  } else {
    windows->activate();
  }
}

void AppShell::openWindow(const QString& id) {
  if (id == kMainWindowId) {
    if (!main) return;  // made once, at launch
    main->show();
    main->raise();
    main->activateWindow();
  } else if (id == kAboutWindowId) {
    if (!about) about = std::make_unique<AboutWindow>();
    about->show();
    about->raise();
    about->activateWindow();
  }
}

MenuBarPanel* AppShell::menuBarPanel() const { return tray != nullptr ? tray->panel() : nullptr; }

void AppShell::quit() {
  if (quitApp) quitApp();
}

void AppShell::setQuit(std::function<void()> q) { quitApp = std::move(q); }

void AppShell::mainWindowClosed() {
  // Kept, the app stays in the tray where there is one: only a launch or the tray brings the
  // window back.
  stay->windowClosed();
}

}  // namespace qmr::app
