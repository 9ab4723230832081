// The screenshot tool's failures in this process, on the test's own window and a model that
// never opened a core, with the platform's answers replaced: no window, a window that never
// becomes active, a blank picture.
#include <gtest/gtest.h>

#include <QWidget>
#include <memory>

#include "app/capture/snapshot_tool.h"
#include "app/model/app_model.h"
#include "app/ui/main_window.h"
#include "app/ui/pages/connection_section.h"
#include "app/ui/widgets/appearance.h"
#include "app/ui/window_opener.h"
#include "tests/support/fake_core.h"
#include "tests/support/page_replies.h"
#include "tests/support/qt_await.h"
#include "tests/support/temp_dir.h"

namespace qmr::app {
namespace {

using namespace std::chrono_literals;

// Each row spoils one condition and leaves the others good, then checks the status and the last
// progress line. The tool's hooks are replaced, so a failure comes back as a value and the process
// goes on to the next row.
TEST(SnapshotSteps, NoWindowNoActivationOrABlankPictureEndTheRun) {
  struct Case {
    const char* what;
    bool window;
    bool active;
    bool blank;
    ToolStatus status;
    QString last;
  };
  const Case cases[] = {
      {"no main window in 50 looks", false, true, false, ToolStatus::NoWindow, "error: no window"},
      {"the window never becomes the active one", true, false, false, ToolStatus::NotActive,
       "error: Quillmere could not become the active app (active=false key=false), so the "
       "window would show its inactive look"},
      {"a blank picture", true, true, true, ToolStatus::WriteFailed,
       "error: could not capture the window for welcome-light.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    AppModel::Options options;
    options.dataDir = QString::fromStdString(dir.file("data"));
    AppModel model(std::move(options));
    std::unique_ptr<QWidget> main;
    if (c.window) {
      main = std::make_unique<QWidget>();
      // The tool recognises its window by the start of the object name, so a plain widget can take
      // the main window's place.
      main->setObjectName("main");
    }
    QProcessEnvironment env;
    env.insert("QMR_SHOT_WAIT", "0");
    // The size has to fit a screen: with one that fits nowhere, the run would end in NoWindow
    // before activation or capture is reached.
    env.insert("QMR_SHOT_SIZE", "300x200");
    // The tool is a child of the model. If an assertion leaves the test early, the model's
    // destructor deletes it.
    auto* tool = new SnapshotTool(model, QString::fromStdString(dir.file("shots")), env);
    QStringList lines;
    std::optional<ToolStatus> ended;
    tool->progress = [&](const QString& l) { lines.append(l); };
    // The default exit stops the model and ends the process, which would take the whole test run
    // with it.
    tool->exit = [&](ToolStatus s) { ended = s; };
    tool->quit = [&] { ended = ToolStatus::Done; };
    tool->activity = [&](QWidget*) { return std::pair{c.active, c.active}; };
    // A null image is what the tool's save step treats as a failed capture.
    tool->capture = [&](QWidget* w) { return c.blank ? QImage() : w->grab().toImage(); };
    tool->start();
    // The slowest row is the missing window: 50 looks with 49 pauses of 200 ms between them take
    // about 9.8 s, well inside the limit.
    ASSERT_TRUE(eventuallyQt([&] { return ended.has_value(); }, 30s));
    EXPECT_EQ(*ended, c.status);
    // last() needs a non-empty list, so this has to stop the test and not merely record a failure.
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_EQ(lines.last(), c.last);
    delete tool;  // before the window and the model it points at
  }
}

// Signed in, the Account page's picture shows its Connection section open, as it is taken.
TEST(SnapshotSteps, TheAccountPictureShowsTheConnectionOpen) {
  TempDir dir;
  FakeCore fake;
  // The replies are set before the model starts and can ask for them.
  fake.reply("snapshot", PageReplies().reply());
  fake.reply("recovered", PageReplies::recoveredReply({}));
  AppModel model{AppModel::Options{"/nonexistent/data", std::nullopt, FakeCore::table(), {}}};
  model.start();
  // The tool reads the signed-in state when it begins a scheme. Starting it earlier could send it
  // down the sign-in screen's path, which never visits the Account page.
  ASSERT_TRUE(eventuallyQt([&] { return model.snap().signedIn; }));
  WindowOpener opener;
  auto main = std::make_unique<MainWindow>(model, opener, [](const QString&) {});
  main->show();
  QProcessEnvironment env;
  env.insert("QMR_SHOT_WAIT", "0");
  env.insert("QMR_SHOT_SIZE", "700x500");  // the offscreen platform's screen is 800 x 600
  auto* tool = new SnapshotTool(model, QString::fromStdString(dir.file("shots")), env);
  std::optional<ToolStatus> ended;
  QStringList open;  // the schemes whose account picture showed the section open
  QStringList lines;
  tool->progress = [&](const QString& l) { lines << l; };
  tool->exit = [&](ToolStatus s) { ended = s; };
  tool->quit = [&] { ended = ToolStatus::Done; };
  tool->activity = [](QWidget*) { return std::pair{true, true}; };
  // Looks at the window at the moment its picture is taken, so a section that opened too late
  // would not be counted.
  tool->capture = [&](QWidget* w) {
    auto* c = w->findChild<ConnectionSection*>();
    if (model.page() == Page::Account && c != nullptr && c->isOpen() && c->details()->isVisible()) {
      open << (Appearance::scheme() == Scheme::Dark ? "dark" : "light");
    }
    return w->grab().toImage();
  };
  tool->start();
  // Four pages in two schemes settle for 1.5 s each, so 12 s pass in those pauses alone.
  ASSERT_TRUE(eventuallyQt([&] { return ended.has_value(); }, 60s));
  EXPECT_EQ(*ended, ToolStatus::Done) << lines.join('\n').toStdString();
  // Demands one open section per scheme, in the order of the run. A closed section would leave its
  // scheme out of the list.
  EXPECT_EQ(open, (QStringList{"light", "dark"}));
  delete tool;
  main.reset();
  fake.signal();
  model.stop();
  // The scheme is shared by the whole process and the run ends in dark, so light is put back for
  // the tests that follow.
  Appearance::apply(Scheme::Light);
}

}  // namespace
}  // namespace qmr::app
