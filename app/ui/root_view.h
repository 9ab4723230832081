// root_view.h: the content of the main window. Shows, from the model's state, the start-error
// screen (the core could not open), the main view (signed in) or the sign-in screen (signed
// out), and presents the model's one pending alert over whichever it shows, as a window-modal
// AlertBox (alert_box.h: plain text, a sensible width) opened with open(): a notice has "OK"; a
// confirmation has its confirm button (the destructive role, titled in red, when it destroys
// something) and "Cancel". Any answer clears the model's
// alert; only the confirm button runs the alert's action, after the alert is cleared (so the
// action may raise the next one). An alert that the model replaces or clears while shown is
// closed unanswered. An answer clears the model's alert only while it still holds the alert the
// box showed. While the window is hidden, a pending alert waits for it.
//
// Closing the window drops the main view's page widget; showing it builds the page again. The
// sign-in screen is a new WelcomeView each time it is shown (the window opens on it, or the
// snapshot goes signed out), so its state and preset start afresh; the old one is deleted
// later, as it may be the caller.
//
// Each time the window is shown it hands `openWindow` to the opener and makes the app regular;
// each time it is hidden (not minimised) while no capture tool runs, it emits closed().
//
// GUI thread only; owned by its window; the model and the opener outlive it.
#pragma once

#include <QUuid>
#include <QWidget>
#include <functional>

#include "app/model/capture_mode.h"

class QMessageBox;
class QStackedWidget;

namespace qmr::app {

class AppModel;
class MainView;
class StartErrorView;
class WelcomeView;
class WindowOpener;

class RootView : public QWidget {
  Q_OBJECT

 public:
  enum class Screen { StartError, Main, Welcome };

  RootView(AppModel& model, WindowOpener& opener, std::function<void(const QString& id)> openWindow,
           QWidget* parent = nullptr,
           const CaptureMode& capture = {});  // handed to the main view and sign-in screen

  Screen screen() const { return current; }
  // The alert box shown now, or null.
  QMessageBox* alertBox() const { return box; }
  MainView* main() const { return mainView; }
  // The sign-in screen shown now, or null.
  WelcomeView* welcomePage() const { return welcome; }

 signals:
  // The window went away while no capture tool runs: the app decides whether it stays.
  void closed();

 protected:
  void showEvent(QShowEvent* e) override;
  void hideEvent(QHideEvent* e) override;

 private:
  void chooseScreen();
  void updateTitle();
  void presentAlert();
  void dismissBox();
  void answered(QMessageBox* answeredBox, bool confirmed);
  void newWelcome();
  void dropWelcome();

  AppModel& model;
  CaptureMode capture;
  WindowOpener& opener;
  std::function<void(const QString& id)> openWindow;
  QStackedWidget* stack;           // a child
  StartErrorView* startError;      // a child of stack
  MainView* mainView;              // a child of stack
  WelcomeView* welcome = nullptr;  // a child of stack while the sign-in screen shows
  Screen current = Screen::Welcome;
  QMessageBox* box = nullptr;  // a child while shown; deleted once answered or replaced
  QUuid boxAlert;              // the id of the alert `box` shows
};

}  // namespace qmr::app
