/*
 * Plays a scripted tour of the app while the screen is filmed. start() only fills a queue of
 * steps, and runNext then takes them one at a time, each step calling its continuation when it is
 * finished, so the event loop stays free during waits. The steps share the window, screen, pointer
 * and recorder that the first stage sets up, and must therefore stay behind it. A failure empties
 * the queue, stops the recorder if there is one and leaves the process with a status; a full run
 * ends with a queued quit.
 */
#include "app/capture/demo_script.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <cerrno>
#include <cstring>

#include "app/capture/backdrop.h"
#include "app/capture/pointer.h"
#include "app/capture/progress.h"
#include "app/capture/screen_recorder.h"
#include "app/capture/screen_state.h"
#include "app/capture/until.h"
#include "app/model/app_model.h"
#include "app/ui/window_opener.h"

namespace qmr::app {
namespace {

using namespace std::chrono_literals;

constexpr int kWindowLooks = 50;
constexpr auto kLookPause = 100ms;

// Keeps an unset variable apart from one that is set but empty, which QProcessEnvironment::value
// alone would not.
std::optional<QString> value(const QProcessEnvironment& env, const char* name) {
  QString key = QString::fromLatin1(name);
  if (!env.contains(key)) return std::nullopt;
  return env.value(key);
}

QString quoted(const QString& s) {
  QString out = QStringLiteral("\"");
  for (QChar c : s) {
    if (c == QLatin1Char('"') || c == QLatin1Char('\\')) out += QLatin1Char('\\');
    out += c;
  }
  return out + QLatin1Char('"');
}

}  // namespace

// Removes a single file or symbolic link and answers the system's error text on failure. lstat
// does not follow a link, so the link itself is judged and unlinked, not what it points to; a
// directory is refused as "not a file".
WriteResult<> deleteOneFile(const QString& path) {
  const QByteArray p = QFile::encodeName(path);
  struct stat st {};
  if (::lstat(p.constData(), &st) != 0)
    return std::unexpected(QString::fromUtf8(std::strerror(errno)));
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    return std::unexpected(QStringLiteral("not a file"));
  }
  if (::unlink(p.constData()) != 0) return std::unexpected(QString::fromUtf8(std::strerror(errno)));
  return {};
}

// The model is the QObject parent and deletes the script with itself, so the reference to it stays
// valid for the script's whole life.
DemoScript::DemoScript(AppModel& m, QString file, QProcessEnvironment e)
    : QObject(&m), model(m), movie(std::move(file)), env(std::move(e)) {
  input.dump = value(env, "QMR_REC_DUMP") == QStringLiteral("1");
  input.line = [](const QString& message) { writeProgress(kRecordPrefix, message); };
  // Queued, so the step that asks for it runs to its end before the application quits.
  quit = [] { QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection); };
  // _exit ends the process at once, without destructors or exit handlers, so the model has to be
  // stopped before it; nothing after this call runs.
  exit = [this](ToolStatus status) {
    model.stop();
    ::_exit(int(status));
  };
}

DemoScript::~DemoScript() = default;

void DemoScript::line(const QString& message) { input.line(message); }

void DemoScript::then(Step step) { steps.push_back(std::move(step)); }

// Takes the next step off the queue and hands it a continuation that calls this method again. The
// step is moved out before it runs, because it may continue at once and re-enter here, and because
// fail() clears the queue while the step is still executing. A step must continue once or fail:
// continuing twice would set two steps going side by side.
void DemoScript::runNext() {
  if (failed || steps.empty()) return;
  Step step = std::move(steps.front());
  steps.pop_front();
  step([this] { runNext(); });
}

void DemoScript::pause(double seconds) {
  then([seconds](Next next) { pauseFor(seconds, std::move(next)); });
}

// The dialog is looked up when the step runs and not when it is queued, since none is open while
// start() fills the queue.
void DemoScript::press(const QString& name, bool inSheet) {
  then([this, name, inSheet](Next next) {
    QPointer<QWidget> only = inSheet ? sheet() : nullptr;
    app::press(input, name, only, std::move(next));
  });
}

void DemoScript::type(const QString& text, const QString& field, bool replacing) {
  then([this, text, field, replacing](Next next) {
    app::type(input, text, field, replacing, std::move(next));
  });
}

// Queues a wait that passes the model's refresh to until() along with the condition. `after`
// learns whether the condition held and alone decides if a timeout matters: it calls fail(), or
// does nothing and the script goes on.
void DemoScript::waitFor(double seconds, std::function<bool()> condition,
                         std::function<void(bool)> after) {
  then([this, seconds, condition, after](Next next) {
    QPointer<AppModel> m(&model);
    until(
        seconds,
        [m] {
          if (m) m->refresh();
        },
        condition,
        [after, next](bool held) {
          after(held);
          next();  // after() may have failed the run: then runNext does nothing
        });
  });
}

// Ends the run with the first failure; later calls return at once, so its status and message
// stand. The alert and the open dialog are written out immediately, before the queued part stops
// the recorder and leaves the process.
void DemoScript::fail(ToolStatus status, const QString& message) {
  if (failed) return;
  failed = true;
  steps.clear();
  line(QStringLiteral("error: ") + message);
  if (const auto& a = model.alert()) line(QStringLiteral("alert: ") + a->title + ": " + a->message);
  QWidget* s = sheet();
  QString text = s == nullptr ? QStringLiteral("nil")
                              : QString::fromLatin1(s->metaObject()->className()) + " '" +
                                    s->windowTitle() + "'";
  line(QStringLiteral("sheet: ") + text.left(200));
  // Queued, so that the step that failed has returned before the movie is finished.
  QMetaObject::invokeMethod(
      this,
      [this, status] {
        // There is no recorder yet when a step before the start of filming fails.
        if (recorder) (void)recorder->stop();  // keeps the movie filmed so far
        exit(status);
      },
      Qt::QueuedConnection);
}

// The visible modal dialog that belongs to the main window, or null. File dialogs are QDialogs
// too, so the folder panel is found this way as well.
QWidget* DemoScript::sheet() const {
  if (window.isNull()) return nullptr;
  // A dialog of any widget inside the main window counts: pages open theirs on themselves.
  for (QWidget* w : QApplication::topLevelWidgets()) {
    auto* d = qobject_cast<QDialog*>(w);
    if (d == nullptr || !d->isVisible() || d->windowModality() == Qt::NonModal) continue;
    if (d->parentWidget() != nullptr && d->parentWidget()->window() == window) return d;
  }
  return nullptr;
}

// One line for the log: a folder "Notes" with 3 files that is up to date gives folders: ["Notes:
// Up to date 3"].
QString DemoScript::foldersLine() const {
  QStringList items;
  for (const Folder& f : model.snap().folderList()) {
    items.append(quoted(f.label + ": " + f.status + " " + QString::number(f.files)));
  }
  return QStringLiteral("folders: [") + items.join(QStringLiteral(", ")) + "]";
}

// These calls only queue steps, in the order the movie shows them; nothing happens before runNext.
// Anything that depends on the app's state must be read inside a step, because here it would be
// read before the tour begins.
void DemoScript::start() {
  stage();
  signIn();
  addFolder();
  joinFolder();
  visitPages();
  finish();
  runNext();
}

// Looks once and, if the window is missing, again after a pause. The timer is bound to this
// object, so it does not fire after the script is destroyed.
void DemoScript::lookForWindow(Next next) {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->objectName().startsWith(kMainWindowId)) {
      window = w;
      return next();
    }
  }
  if (++looks >= kWindowLooks) return fail(ToolStatus::NoWindow, QStringLiteral("no window"));
  QTimer::singleShot(kLookPause, this, [this, next] { lookForWindow(next); });
}

// Prepares the scene: screen checks first, then the window's place, the backdrop and the pointer,
// then the recorder, and last the window itself. The recorder starts while the window is hidden,
// so that its appearance is filmed.
void DemoScript::stage() {
  then([this](Next next) {
    if (ScreenState::locked())
      return fail(ToolStatus::Locked, QStringLiteral("the screen is locked"));
    awake = ScreenState::keepAwake();
    next();
  });
  // The core opened (or failed to) before the script started: its start error is final.
  then([this](Next next) {
    if (const auto& err = model.startError()) return fail(ToolStatus::NoWindow, *err);
    next();
  });
  then([this](Next next) { lookForWindow(std::move(next)); });
  then([this](Next next) {
    window->hide();  // the movie shows it coming up
    QSizeF size = shotSize(value(env, "QMR_SHOT_SIZE"), kRecordingWindow);
    screen = ScreenState::screen(value(env, "QMR_SHOT_SCREEN"), size);
    if (screen.isNull()) return fail(ToolStatus::NoWindow, QStringLiteral("no screen"));
    ScreenInfo info = ScreenState::describe(screen);
    line(QStringLiteral("screen: ") + info.name + " " + screenFigures(info));
    // The origin is rounded to whole points, while the casts cut the size: a width of 1100.5
    // becomes 1100.
    placed =
        QRect(centredOrigin(info, size).toPoint(), QSize(int(size.width()), int(size.height())));
    window->setGeometry(placed);
    backdrop = std::make_unique<Backdrop>(screen);
    backdrop->show();
    pointer = std::make_unique<Pointer>();
    input.pointer = pointer.get();
    const QRect g = screen->geometry();
    // QRect::bottom() is the last row inside, so 1 is added to get the edge. On a 1280x800 screen
    // at the origin the pointer starts at (639 + 260, 799 + 1 - 120) = (899, 680).
    pointer->place(QPointF(g.center().x() + 260, g.bottom() + 1 - 120));
    pointer->show();
    next();
  });
  // Gives the event loop time to paint the backdrop and the pointer before filming starts.
  pause(0.5);
  then([this](Next next) {
    auto r = ScreenRecorder::start(movie, screen);
    if (!r) {
      return fail(ToolStatus::WriteFailed,
                  QStringLiteral("could not start recording: ") + r.error());
    }
    recorder = std::move(*r);
    line(QStringLiteral("recording"));
    next();
  });
  pause(1.5);
  then([this](Next next) {
    window->show();
    window->setGeometry(placed);  // a hidden window's geometry does not always survive show()
    window->raise();
    window->activateWindow();
    next();
  });
  pause(2.5);
}

void DemoScript::signIn() {
  press(QStringLiteral("Continue with Email"));
  pause(1.0);
  press(QStringLiteral("Use a Password Instead"));
  pause(1.0);
  // The field names are registered target names; findTextField does not search by label text.
  type(kDemoEmail, QStringLiteral("Email"), false);
  type(kDemoPassword, QStringLiteral("Password"), false);
  pause(0.5);
  press(QStringLiteral("Sign In"));
  waitFor(
      15, [this] { return model.snap().signedIn; },
      [this](bool ok) {
        if (!ok) fail(ToolStatus::ScriptFailed, QStringLiteral("did not sign in"));
      });
  pause(3.0);
}

void DemoScript::addFolder() {
  then([this](Next next) {
    const Snapshot& s = model.snap();
    // Counted before the button is pressed, because the account may already have folders: the wait
    // below looks for a higher count, not for a first folder.
    foldersBefore = s.folderList().size();
    // The empty state's button shows only while neither list has a folder.
    bool empty = s.folderList().isEmpty() && s.availableList().isEmpty();
    app::press(input, empty ? QString::fromUtf8("Add Folder\u2026") : QStringLiteral("Add Folder"),
               nullptr, std::move(next));
  });
  then([this](Next next) {
    line(QStringLiteral("waiting for the panel"));
    next();
  });
  pause(2.5);
  then([this](Next next) {
    QPointer<QFileDialog> panel = qobject_cast<QFileDialog*>(sheet());
    if (panel.isNull()) {
      // A missing panel is only logged here; the wait for a new folder further down turns it into
      // a failure.
      line(QStringLiteral("no open panel"));
      return pauseFor(2.0, next);
    }
    // A guess at the button's place, used when the panel has no button box with an Open button: in
    // an 800x500 panel, an 80x24 rectangle at (690, 464).
    QRectF target(panel->mapToGlobal(QPoint(panel->width() - 110, panel->height() - 36)),
                  QSizeF(80, 24));
    if (auto* box = panel->findChild<QDialogButtonBox*>()) {
      if (QAbstractButton* ok = box->button(QDialogButtonBox::Open)) {
        target = QRectF(ok->mapToGlobal(QPoint(0, 0)), ok->size());
      }
    }
    // Shows the click and accepts the dialog from the event loop, after this callback has
    // returned. The guarded pointer covers a panel that is gone by then. The script continues
    // after two seconds either way.
    auto accept = [this, panel, next] {
      if (input.pointer) input.pointer->click([] {});
      QMetaObject::invokeMethod(
          qApp,
          [panel] {
            // As its default button would: the dialog takes the folder it shows.
            if (QDialog* d = panel.data()) d->accept();
          },
          Qt::QueuedConnection);
      line(QStringLiteral("pressed Sync This Folder"));
      pauseFor(2.0, next);
    };
    if (input.pointer.isNull()) return pauseFor(0.25, accept);
    input.pointer->moveTo(target, [accept] { pauseFor(0.25, accept); });
  });
  then([this](Next next) {
    QWidget* s = sheet();
    // Without a dialog, or with the file panel still up, there is no question to answer and the
    // step is passed over.
    if (s == nullptr || qobject_cast<QFileDialog*>(s) != nullptr) return next();
    // The page asks before it adds a folder that is not empty.
    pauseFor(1.5, [this, next] { app::press(input, QStringLiteral("Sync"), sheet(), next); });
  });
  waitFor(
      15, [this] { return model.snap().folderList().size() > foldersBefore; },
      [this](bool ok) {
        if (!ok) fail(ToolStatus::ScriptFailed, QStringLiteral("the folder was not added"));
      });
  pause(3.0);
}

void DemoScript::joinFolder() {
  const QString noOffer = QStringLiteral("no folder from the other device");
  // The label of the first offered folder that can be reached now. It is asked afresh at each
  // call, since an offer can come and go between two steps.
  auto reachable = [this]() -> std::optional<QString> {
    for (const AvailableFolder& a : model.snap().availableList()) {
      if (a.reachable) return a.label;
    }
    return std::nullopt;
  };
  waitFor(
      30, [reachable] { return reachable().has_value(); },
      [this, noOffer](bool ok) {
        if (!ok) fail(ToolStatus::ScriptFailed, noOffer);
      });
  then([this, reachable, noOffer](Next next) {
    auto label = reachable();
    // Gone again since the wait: as if it never came.
    if (!label) return fail(ToolStatus::ScriptFailed, noOffer);
    joined = *label;
    next();
  });
  pause(1.5);
  press(QString::fromUtf8("Sync Here\u2026"));
  pause(2.5);
  // Limited to the dialog; the page's button that opened it differs only by the ellipsis.
  press(QStringLiteral("Sync Here"), true);
  waitFor(
      60,
      [this] {
        for (const Folder& f : model.snap().folderList()) {
          // Asking for at least one file keeps a folder that reads "Up to date" while still empty
          // from ending the wait.
          if (f.label == joined && f.status == QLatin1String("Up to date") && f.files > 0) {
            return true;
          }
        }
        return false;
      },
      [this](bool ok) {
        if (ok) return;
        line(foldersLine());
        fail(ToolStatus::ScriptFailed,
             QStringLiteral("the folder from the other device did not finish syncing"));
      });
  pause(3.0);
}

// Tours the remaining pages. The two waits here ignore a timeout, so a recovered copy or a
// sign-out that does not show in time costs its 45 or 30 seconds but does not fail the movie.
void DemoScript::visitPages() {
  then([this](Next next) { select(input, model, QStringLiteral("Computers"), next); });
  pause(4.0);
  then([this](Next next) {
    if (auto remote = value(env, "QMR_REC_REMOTE")) {
      (void)deleteOneFile(*remote);  // a failed deletion shows later as no recovered copy
      line(QStringLiteral("deleted on the other device: ") + QFileInfo(*remote).fileName());
    }
    next();
  });
  waitFor(
      45, [this] { return model.snap().recovered > 0; }, [](bool) {});
  pause(1.0);
  then([this](Next next) {
    // The list is reloaded once the page has been selected, and only then does the script continue
    // to the pause and the Restore button.
    select(input, model, QStringLiteral("Recovered Files"), [this, next] {
      model.reloadRecovered();
      next();
    });
  });
  pause(3.0);
  press(QStringLiteral("Restore"));
  pause(3.0);
  then([this](Next next) { select(input, model, QStringLiteral("Account"), next); });
  pause(2.5);
  // Replaces the name already in the field, unlike the sign-in fields, which are typed into as
  // they are.
  type(kDemoComputerName, QStringLiteral("Name"), true);
  press(QStringLiteral("Save"));
  pause(2.5);
  press(QString::fromUtf8("Delete Account\u2026"));
  pause(2.5);
  press(QStringLiteral("Delete Account"), true);
  waitFor(
      30, [this] { return !model.snap().signedIn; }, [](bool) {});
  pause(4.0);
}

void DemoScript::finish() {
  then([this](Next next) {
    // The recorder exists here: the step that creates it either succeeded or failed the run, which
    // emptied the queue. "wrote" is logged only after stop() has succeeded.
    auto stopped = recorder->stop();
    if (!stopped) {
      return fail(ToolStatus::WriteFailed, QStringLiteral("recording failed: ") + stopped.error());
    }
    line(QStringLiteral("wrote ") + movie);
    if (backdrop) backdrop->hide();
    if (awake) ScreenState::release(*awake);
    line(QStringLiteral("done"));
    quit();
    // The queue is empty by now, so this does nothing, and the queued quit follows from the event
    // loop.
    next();
  });
}

}  // namespace qmr::app
