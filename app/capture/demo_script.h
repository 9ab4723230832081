// demo_script.h: the demo recorder ("--record FILE"). It plays a fixed session against the
// running app and films it (screen_recorder.h): signs in with the demo account by e-mail and
// password, adds a folder, joins the folder another computer offers and waits until it is in
// sync, shows the Computers page, deletes one file on the other side (QMR_REC_REMOTE) so that
// a recovered copy turns up, restores it, renames this computer and deletes the account. Then
// it writes "wrote FILE" and "done" and quits. Progress goes to standard error, one "record: "
// line per event.
//
// Failures: status 2 (no main window, no screen, the core did not open), 3 (the screen is
// locked), 5 (the movie could not be started or finished), 6 (the app never reached a state a
// step needs). Every failure finishes the movie filmed so far, stops the model and ends the
// process.
//
// The script is a list of steps run one after the other; each step ends by calling its `next`
// from the event loop (single-shot timers, queued clicks), never in a nested loop, so the app
// keeps drawing and the core's snapshots keep arriving while it waits.
// GUI thread only. Owns itself (a child of the model) until the process ends.
#pragma once

#include <QObject>
#include <QPointer>
#include <QProcessEnvironment>
#include <QRect>
#include <QString>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "app/capture/capture_env.h"
#include "app/capture/simulated_input.h"
#include "app/capture/window_capture.h"
#include "app/model/sample_account.h"

class QScreen;
class QWidget;

namespace qmr::app {

class AppModel;
class Backdrop;
class Pointer;
class ScreenRecorder;

// The demo account's address (the sign-in screen's sample address) and password.
inline const QString& kDemoEmail = kSampleEmail;
inline const QString kDemoPassword = QStringLiteral("amber-walrus-916");
inline const QString kDemoComputerName = QStringLiteral("Studio PC");

// Deletes the one file (or symbolic link) at `path`; a directory or anything else is refused,
// so a mistyped path never takes a tree with it. The error is the OS's reason.
WriteResult<> deleteOneFile(const QString& path);

class DemoScript : public QObject {
 public:
  DemoScript(AppModel& model, QString movie, QProcessEnvironment env);
  ~DemoScript() override;

  void start();

  // How the script ends; by default: quit the application, or stop the model and _exit.
  std::function<void()> quit;
  std::function<void(ToolStatus)> exit;

 private:
  using Next = std::function<void()>;
  using Step = std::function<void(Next)>;

  void then(Step step);
  void pause(double seconds);
  void press(const QString& name, bool inSheet = false);
  void type(const QString& text, const QString& field, bool replacing);
  void waitFor(double seconds, std::function<bool()> condition, std::function<void(bool)> after);
  void runNext();
  void line(const QString& message);
  void fail(ToolStatus status, const QString& message);

  void lookForWindow(Next next);
  void stage();
  void signIn();
  void addFolder();
  void joinFolder();
  void visitPages();
  void finish();

  QWidget* sheet() const;  // the main window's open window-modal dialog, if any
  QString foldersLine() const;

  AppModel& model;
  const QString movie;
  const QProcessEnvironment env;
  Input input;
  std::deque<Step> steps;
  bool failed = false;

  std::optional<std::uint32_t> awake;
  QPointer<QWidget> window;
  QPointer<QScreen> screen;
  QRect placed;                        // the main window's frame on the screen
  std::unique_ptr<Backdrop> backdrop;  // top-level windows: no QObject parent
  std::unique_ptr<Pointer> pointer;
  std::unique_ptr<ScreenRecorder> recorder;
  int looks = 0;
  qsizetype foldersBefore = 0;
  QString joined;  // the label of the folder joined from the other computer
};

}  // namespace qmr::app
