/*
 * Runs the screenshot session as a chain of member functions, each of which does one thing and
 * schedules the next through after(). The chain finds and places the window, gets it active, then
 * loops over the schemes: beginScheme starts a round, and saveAbout ends it by raising the scheme
 * index and calling beginScheme again. The indexes, the window pointer and the ended flag carry
 * the state between steps. A failure sets ended, which stops scheduled steps, while code that
 * continues after a save has to check it itself.
 */
#include "app/capture/snapshot_tool.h"

#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include "app/capture/progress.h"
#include "app/capture/screen_state.h"
#include "app/capture/stand_in_panel.h"
#include "app/capture/window_capture.h"
#include "app/capture/window_frame.h"
#include "app/model/app_model.h"
#include "app/ui/about_window.h"
#include "app/ui/pages/connection_section.h"
#include "app/ui/widgets/appearance.h"
#include "app/ui/window_opener.h"

namespace qmr::app {
namespace {

using namespace std::chrono_literals;

constexpr int kWindowLooks = 50;
constexpr auto kLookPause = 200ms;
constexpr auto kFirstActivation = 800ms;
constexpr auto kSecondActivation = 1000ms;
constexpr auto kPageSettles = 1500ms;
constexpr auto kBackToFolders = 1000ms;
constexpr auto kSectionOpens = 500ms;
const QPoint kParked(-6000, 200);  // off every screen

struct SchemeName {
  Scheme scheme;
  const char* word;
};
// schemeIndex counts through this table, so its order is the order of the run, and the word
// becomes the end of the file name.
const SchemeName kSchemes[] = {{Scheme::Light, "light"}, {Scheme::Dark, "dark"}};

QString flag(bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); }

// Keeps an unset variable (no value) apart from one set to an empty string.
std::optional<QString> value(const QProcessEnvironment& env, const char* name) {
  QString key = QString::fromLatin1(name);
  if (!env.contains(key)) return std::nullopt;
  return env.value(key);
}

}  // namespace

namespace Snapshots {
SnapshotTool::Method methodFrom(const std::optional<QString>& text) {
  // An empty optional equals no string, so an unset variable gives the window method.
  return text == QStringLiteral("offscreen") ? SnapshotTool::Method::Offscreen
                                             : SnapshotTool::Method::Window;
}
}  // namespace Snapshots

SnapshotTool::SnapshotTool(AppModel& m, QString outputDir, QProcessEnvironment e)
    : QObject(&m), model(m), dir(std::move(outputDir)), env(std::move(e)) {
  // Queued, so the current step returns to the event loop before the application quits.
  quit = [] { QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection); };
  exit = [this](ToolStatus status) {
    // _exit runs no destructors or exit handlers, so the model has to be stopped explicitly first.
    model.stop();
    ::_exit(int(status));
  };
  progress = [](const QString& message) { writeProgress(kSnapshotPrefix, message); };
  activity = [](QWidget* w) {
    return std::pair{QGuiApplication::applicationState() == Qt::ApplicationActive,
                     w->isActiveWindow()};
  };
  capture = [](QWidget* w) { return WindowCapture::image(w); };
}

bool SnapshotTool::windowActive() {
  auto [active, key] = activity(window);
  return active && key;
}

void SnapshotTool::after(std::chrono::milliseconds delay, Step step) {
  // With the tool as context, a pending step is dropped when the tool is deleted. The flag is read
  // when the timer fires, so a failure in the meantime also cancels the step.
  QTimer::singleShot(delay, this, [this, step] {
    if (!ended) (this->*step)();
  });
}

void SnapshotTool::after(double seconds, Step step) {
  after(std::chrono::milliseconds(qint64(seconds * 1000)), step);
}

void SnapshotTool::line(const QString& message) { progress(message); }

void SnapshotTool::fail(ToolStatus status, const QString& message) {
  // Set before exit is called, because a replaced exit may return. The callers then carry on and
  // rely on this flag to stop.
  ended = true;
  line(QStringLiteral("error: ") + message);
  exit(status);
}

void SnapshotTool::start() {
  method = Snapshots::methodFrom(value(env, "QMR_SHOT_METHOD"));
  QDir().mkpath(dir);  // a failure shows at the first write
  // Drawing off-screen needs neither an unlocked screen nor an awake one, so that method asks the
  // screensaver nothing.
  if (method == Method::Window) {
    if (ScreenState::locked()) {
      return fail(
          ToolStatus::Locked,
          QStringLiteral("the screen is locked (or there is no GUI session), so there is no window "
                         "to capture. Unlock the screen and run again. (QMR_SHOT_METHOD=offscreen "
                         "draws without the window server, and looks it.)"));
    }
    awake = ScreenState::keepAwake();
  }
  after(shotWait(value(env, "QMR_SHOT_WAIT")), &SnapshotTool::lookForWindow);
}

void SnapshotTool::lookForWindow() {
  // The core opened (or failed to) before this tool started: its start error is final.
  if (const auto& err = model.startError()) return fail(ToolStatus::NoWindow, *err);
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->objectName().startsWith(kMainWindowId)) {
      window = w;
      return placeWindow();
    }
  }
  // The count goes up before the test, so the 50th look fails without another pause, after 49 ×
  // 200 ms = 9.8 s of waiting.
  if (++looks >= kWindowLooks) return fail(ToolStatus::NoWindow, QStringLiteral("no window"));
  after(kLookPause, &SnapshotTool::lookForWindow);
}

void SnapshotTool::placeWindow() {
  size = shotSize(value(env, "QMR_SHOT_SIZE"), kSnapshotWindow);
  const QSize whole(int(size.width()), int(size.height()));
  if (method == Method::Offscreen) {
    window->setGeometry(QRect(kParked, whole));
  } else {
    screen = ScreenState::screen(value(env, "QMR_SHOT_SCREEN"), size);
    if (screen.isNull()) {
      return fail(ToolStatus::NoWindow,
                  QStringLiteral("no screen can show a ") + wholeSize(size) + " window");
    }
    ScreenInfo info = ScreenState::describe(screen);
    line(QStringLiteral("screen: ") + info.name + ", " + screenFigures(info));
    if (info.scale < 2) {
      line(QStringLiteral(
          "warning: a 1x screen gives 1x images; run with QT_SCALE_FACTOR=2, or headless as "
          "scripts/run does (QT_QPA_PLATFORM=offscreen with a 2x screen)"));
    }
    window->winId();  // a native window to move to the screen
    // The screen is set before the geometry, so that the centred position is applied last and
    // stands.
    if (QWindow* handle = window->windowHandle()) handle->setScreen(screen);
    window->setGeometry(QRect(centredOrigin(info, size).toPoint(), whole));
  }
  window->show();
  activate();
  after(kFirstActivation, &SnapshotTool::checkActive);
}

void SnapshotTool::activate() {
  window->show();
  window->raise();
  window->activateWindow();
}

void SnapshotTool::checkActive() {
  if (windowActive()) return beginScheme();
  // Activation is a request that the window system may answer late or not at all. It is repeated
  // once, so the verdict falls 0.8 + 1.0 = 1.8 s after placement.
  activate();
  after(kSecondActivation, &SnapshotTool::secondCheck);
}

void SnapshotTool::secondCheck() {
  // Asks for both flags here, and not through windowActive(), because the messages below name them
  // separately.
  const auto [active, key] = activity(window);
  if (active && key) return beginScheme();
  if (method == Method::Window) {
    return fail(ToolStatus::NotActive, QStringLiteral("Quillmere could not become the active app "
                                                      "(active=") +
                                           flag(active) + " key=" + flag(key) +
                                           "), so the window would show its inactive look");
  }
  line(QStringLiteral("not active (active=") + flag(active) + " key=" + flag(key) +
       "); drawing as the key window");
  // Off-screen, inactivity is expected and not an error. The palette is changed for the rest of
  // the process, so the later scheme needs no second call.
  ActiveLook::force();
  window->update();
  beginScheme();
}

void SnapshotTool::beginScheme() {
  // Reached again after each About picture. With two schemes, index 2 ends the run.
  if (schemeIndex >= int(std::size(kSchemes))) return finish();
  Appearance::apply(kSchemes[schemeIndex].scheme);
  if (method == Method::Window) {
    activate();
    return after(kFirstActivation, &SnapshotTool::schemeActivated);
  }
  // The off-screen method needs no activation, so it goes straight on without the pauses.
  schemeActivatedAgain();
}

void SnapshotTool::schemeActivated() {
  if (windowActive()) return schemeActivatedAgain();
  // Gives a window that lost its activation one more request and another second before its
  // pictures.
  activate();
  after(kSecondActivation, &SnapshotTool::schemeActivatedAgain);
}

void SnapshotTool::schemeActivatedAgain() {
  // Read anew for each scheme, so a sign-in or sign-out during the first round changes which
  // pictures the second one takes.
  signedIn = model.snap().signedIn;
  if (!signedIn) return after(kPageSettles, &SnapshotTool::saveSignedOut);
  pageIndex = 0;
  showPage();
}

void SnapshotTool::showPage() {
  Page p = kAllPages[pageIndex];
  model.setPage(p);
  // Asked for before the settling pause, so the list has that time to arrive.
  if (p == Page::Recovered) model.reloadRecovered();
  after(kPageSettles, &SnapshotTool::savePage);
}

void SnapshotTool::savePage() {
  // The Account page's picture shows its Connection section open: the facts behind the summary.
  if (kAllPages[pageIndex] == Page::Account) {
    // A closed section makes this step run twice: the first pass opens it and returns, and 500 ms
    // later the second finds it open and takes the picture. The index has not moved in between, so
    // the page is the same.
    if (auto* c = window->findChild<ConnectionSection*>(); c != nullptr && !c->isOpen()) {
      c->setOpen(true);
      return after(kSectionOpens, &SnapshotTool::savePage);
    }
  }
  savePicture(pageId(kAllPages[pageIndex]));
  // After a failed save the page must not advance, or showPage would still change the model's
  // page.
  if (ended) return;
  if (++pageIndex < kAllPages.size()) return showPage();
  // The panel and the About window come next and need no particular page, so the main window goes
  // back to Folders meanwhile.
  model.setPage(Page::Folders);
  after(kBackToFolders, &SnapshotTool::afterPages);
}

void SnapshotTool::afterPages() {
  saveMenuBar();
  if (!ended) saveAbout();
}

void SnapshotTool::saveSignedOut() {
  savePicture(value(env, "QMR_SHOT_NAME").value_or(QStringLiteral("welcome")));
  if (!ended) saveAbout();
}

void SnapshotTool::saveAbout() {
  // Never shown, and drawn off-screen in both methods, so it needs no activation. adjustSize()
  // gives it the size that a shown window would get from its layout.
  AboutWindow about;
  about.adjustSize();
  if (!save(WindowCapture::draw(&about), QStringLiteral("about"), true)) return;
  // Moved on after the save, because the file name is built from the current index.
  schemeIndex++;
  beginScheme();
}

void SnapshotTool::finish() {
  // There is a cookie only when the window method ran and the screensaver answered.
  if (awake) ScreenState::release(*awake);
  line(QStringLiteral("done"));
  quit();
}

QString SnapshotTool::file(const QString& prefix) const {
  // With prefix "account" and scheme index 1 this gives account-dark.png in the output directory.
  return QDir(dir).filePath(prefix + QLatin1Char('-') + kSchemes[schemeIndex].word + ".png");
}

// False means that fail() has already run, so the caller must stop without reporting again. The
// drawn flag affects just the progress line, which then leaves out the pixel size.
bool SnapshotTool::save(const QImage& image, const QString& prefix, bool drawn) {
  const QString path = file(prefix);
  const QString name = QFileInfo(path).fileName();
  if (image.isNull()) {
    fail(ToolStatus::WriteFailed, QStringLiteral("could not capture the window for ") + name);
    return false;
  }
  if (auto written = WindowCapture::writePng(image, path); !written) {
    fail(ToolStatus::WriteFailed,
         QStringLiteral("could not write ") + name + QStringLiteral(": ") + written.error());
    return false;
  }
  line(QStringLiteral("wrote ") + name +
       (drawn ? QStringLiteral(" (drawn off-screen)")
              : QStringLiteral(" (%1x%2)").arg(image.width()).arg(image.height())));
  return true;
}

void SnapshotTool::savePicture(const QString& prefix) {
  if (method == Method::Offscreen) {
    save(WindowCapture::draw(window), prefix, true);
  } else {
    // repaint() paints at once, where update() would wait for the event loop and the capture could
    // show the previous content.
    window->repaint();
    save(capture(window), prefix, false);
  }
}

void SnapshotTool::saveMenuBar() {
  // No desktop tray shows its panel to us, so the panel is built here and pictured unshown,
  // with the frame and shadow of the window it drops down in.
  auto panel = makeMenuBarPanel(model);
  QImage image = WindowFrame::framed(WindowCapture::draw(panel.get()));
  // A missing panel picture is no reason to stop; one that cannot be written is.
  if (image.isNull()) return line(QStringLiteral("could not capture the menu panel"));
  // An empty image has returned above, so a failure here is one of writing, and afterPages sees it
  // through ended.
  save(image, QStringLiteral("menubar"), true);
}

}  // namespace qmr::app
