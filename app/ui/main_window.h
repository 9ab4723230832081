// main_window.h: the main window, "Quillmere" (object name "main"): the root view with the app
// menu (About Quillmere, Privacy Policy, Quit Quillmere on Ctrl+Q, which works from every window
// of the app). There is no New command. Closing it only hides it: the app keeps running and the
// window comes back as it was.
//
// GUI thread only. Owned by the shell; the model and the opener outlive it.
#pragma once

#include <QMainWindow>
#include <functional>

#include "app/model/capture_mode.h"

class QAction;

namespace qmr::app {

class AppModel;
class RootView;
class WindowOpener;

// The privacy policy's page: "/privacy" on the product's web site.
inline const char kPrivacyUrl[] = "https://quillmere.example/privacy";

class MainWindow : public QMainWindow {
  Q_OBJECT

 public:
  MainWindow(AppModel& model, WindowOpener& opener,
             std::function<void(const QString& id)> openWindow,
             const CaptureMode& capture = {});  // handed to the root view

  RootView* root() const { return rootView; }
  QAction* quitAction() const { return quit; }

 private:
  RootView* rootView;  // the central widget
  QAction* quit;       // a child
};

}  // namespace qmr::app
