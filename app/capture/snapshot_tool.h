// snapshot_tool.h: the screenshot tool ("--snapshot DIR"). It drives the running app: after
// QMR_SHOT_WAIT seconds it finds the main window, sizes and places it (QMR_SHOT_SIZE; on a
// chosen screen, or parked off every screen with QMR_SHOT_METHOD=offscreen), then for the light
// and then the dark scheme pictures every page (signed in; the Account page with its
// Connection section open) or the sign-in screen (signed out, named by QMR_SHOT_NAME, default
// "welcome"), the tray's panel (signed in) and the About window, each as NAME-light.png /
// NAME-dark.png. Progress goes to standard error, one
// "snapshot: " line per event, ending with "done"; then the app quits with status 0.
//
// Failures end the process after stopping the model (which closes the core): status 2 when the
// core did not open, there is no main window or no screen can show it; 3 when the screen is
// locked (window method); 4 when the window cannot be made active (window method); 5 when a
// picture cannot be taken or written ("error: could not write NAME: REASON").
//
// The run is a chain of steps, each started by a single-shot timer from the event loop (no
// nested loop): the app keeps drawing and the model keeps receiving snapshots while it waits.
// GUI thread only. Owns itself: made by Snapshots::run, lives until the process ends.
#pragma once

#include <QObject>
#include <QPointer>
#include <QProcessEnvironment>
#include <QSizeF>
#include <QString>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include <QImage>

#include "app/capture/capture_env.h"

class QScreen;
class QWidget;

namespace qmr::app {

class AppModel;
enum class Scheme;

class SnapshotTool : public QObject {
 public:
  enum class Method { Window, Offscreen };

  SnapshotTool(AppModel& model, QString outputDir, QProcessEnvironment env);

  void start();

  // How the tool ends; by default: quit the application, or stop the model and _exit.
  std::function<void()> quit;
  std::function<void(ToolStatus)> exit;
  // A progress line; by default to standard error with the "snapshot: " prefix.
  std::function<void(const QString&)> progress;
  // Whether the application is active and the window its active one; by default Qt's answer.
  std::function<std::pair<bool, bool>(QWidget*)> activity;
  // The window method's picture of the window; by default WindowCapture::image.
  std::function<QImage(QWidget*)> capture;

 private:
  using Step = void (SnapshotTool::*)();
  void after(std::chrono::milliseconds delay, Step step);
  void after(double seconds, Step step);
  void line(const QString& message);
  void fail(ToolStatus status, const QString& message);

  bool windowActive();
  void lookForWindow();
  void placeWindow();
  void activate();
  void checkActive();
  void secondCheck();
  void beginScheme();
  void schemeActivated();
  void schemeActivatedAgain();
  void showPage();
  void savePage();
  void afterPages();
  void saveSignedOut();
  void saveAbout();
  void finish();

  QString file(const QString& prefix) const;
  bool save(const QImage& image, const QString& prefix, bool drawn);
  void savePicture(const QString& prefix);
  void saveMenuBar();

  AppModel& model;
  const QString dir;
  const QProcessEnvironment env;
  Method method = Method::Window;
  QSizeF size = kSnapshotWindow;
  std::optional<std::uint32_t> awake;
  QPointer<QWidget> window;
  QPointer<QScreen> screen;
  bool ended = false;  // fail() ran: no further step
  int looks = 0;
  int schemeIndex = 0;
  bool signedIn = false;
  std::size_t pageIndex = 0;
};

namespace Snapshots {
// The method QMR_SHOT_METHOD asks for: exactly "offscreen", else the window method.
SnapshotTool::Method methodFrom(const std::optional<QString>& text);
}  // namespace Snapshots

}  // namespace qmr::app
