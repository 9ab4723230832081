// app_shell.h: the application as the desktop sees it: its windows (the main window, the About
// window), its tray icon, and what happens at launch, on a second launch and at quit.
//
// launch() sets the app's icon (app_icon.h) as every window's icon, builds the main window
// (shown when the activation policy is regular) and the tray icon, then queues on the event
// loop, in this order: the model's start (which opens the core and reads the first snapshot),
// the screenshot tool when the capture mode names a snapshot directory, the demo recorder when
// it names a recording file. So the window is up while the core opens, and the tools find a
// started model. The capture mode, given at construction, also reaches the windows' views;
// while it says recording, the shell keeps the recording targets' registry on
// (recording_targets.h) for its life. Quitting is
// always explicit (Quit, a signal, a tool, the user's choice when the main window closes):
// closing the last window leaves the app running (the caller sets quitOnLastWindowClosed to
// false) unless the user chose to quit then (menu_bar_stay.h), and aboutToQuit stops the model,
// which joins its pump and closes the core. That choice quits through quit(), which tests
// replace.
//
// GUI thread only. Made by main() after the QApplication, before exec(); the model outlives it.
// This layer sits above the views (app/ui) and the capture tools (app/capture), and joins them.
#pragma once

#include <QObject>
#include <functional>
#include <memory>

#include "app/model/capture_mode.h"
#include "app/ui/window_opener.h"

namespace qmr::app {

class AboutWindow;
class AppModel;
class MainWindow;
class MenuBarPanel;
class MenuBarStay;
class TrayIcon;

class AppShell : public QObject {
  Q_OBJECT

 public:
  explicit AppShell(AppModel& model, const CaptureMode& capture = {}, QObject* parent = nullptr);
  ~AppShell() override;

  void launch(ActivationPolicy policy = ActivationPolicy::Regular);

  // The user launched the app again: with no window of ours visible the main window comes
  // forward (openMain); otherwise the app only takes the focus.
  void reopen();

  // Opens the window of a scene ("main", "about"), bringing the existing one forward.
  void openWindow(const QString& id);

  // Ends the app: by default QCoreApplication::quit, queued.
  void quit();
  void setQuit(std::function<void()> quit);

  WindowOpener& opener() { return *windows; }
  MenuBarStay& menuBarStay() { return *stay; }
  MainWindow* mainWindow() const { return main.get(); }
  AboutWindow* aboutWindow() const { return about.get(); }
  TrayIcon* trayIcon() const { return tray; }
  // The tray's panel, also without a tray; null before launch().
  MenuBarPanel* menuBarPanel() const;

 private:
  void mainWindowClosed();

  AppModel& model;
  const CaptureMode capture;
  WindowOpener* windows;  // a child
  MenuBarStay* stay;      // a child
  std::function<void()> quitApp;
  TrayIcon* tray = nullptr;          // a child
  std::unique_ptr<MainWindow> main;  // top-level windows have no parent
  std::unique_ptr<AboutWindow> about;
};

}  // namespace qmr::app
