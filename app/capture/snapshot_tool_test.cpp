// The screenshot tool as a developer runs it: build/bin/quillmere --snapshot DIR in a process of
// its own on the offscreen platform with one 1920 x 1200 screen at 2x, its own data, runtime
// and home directories, no network ports, and qmr-service in this process. What it did is read
// from its status, its "snapshot: " lines and the pictures it left.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDBusConnection>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QObject>
#include <QProcess>
#include <memory>

#include "app/capture/window_frame.h"
#include "app/ui/panel_rules.h"
#include "tests/support/tool_run.h"

namespace qmr::app {

// The desktop's screensaver on a private bus: reports the screen locked or not, and counts the
// tool's requests to keep the screen awake.
class FakeScreenSaver : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.ScreenSaver")

 public:
  bool active = false;
  QStringList inhibited;  // "application: reason"
  QList<uint> released;

 public slots:
  bool GetActive() { return active; }
  uint Inhibit(const QString& application, const QString& reason) {
    inhibited.append(application + ": " + reason);
    return 4242;
  }
  void UnInhibit(uint cookie) { released.append(cookie); }
};

namespace {

using namespace std::chrono_literals;

class SnapshotTool : public ToolRun {
 protected:
  void SetUp() override {
    ToolRun::SetUp();
    shots = q(root.file("shots"));
  }
  void TearDown() override {
    if (bus) {
      bus->terminate();
      bus->waitForFinished(10000);
    }
  }

  ToolOutcome snapshot(const QProcessEnvironment& env, const QString& dir) {
    return runTool(env, {"--snapshot", dir}, "snapshot: ");
  }

  // Starts a private session bus with the fake screensaver on it; its address, or "".
  QString privateBus(FakeScreenSaver& saver) {
    bus = std::make_unique<QProcess>();
    bus->start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
    if (!bus->waitForStarted(10000) || !bus->waitForReadyRead(10000)) return {};
    QString address = QString::fromUtf8(bus->readLine()).trimmed();
    QDBusConnection c = QDBusConnection::connectToBus(address, "capture-test-bus");
    if (!c.registerService("org.freedesktop.ScreenSaver") ||
        !c.registerObject("/org/freedesktop/ScreenSaver", &saver,
                          QDBusConnection::ExportAllSlots)) {
      return {};
    }
    return address;
  }

  static double meanLightness(const QImage& img) {
    QImage small = img.scaled(64, 64, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    double sum = 0;
    for (int y = 0; y < 64; y++) {
      for (int x = 0; x < 64; x++) sum += QColor(small.pixel(x, y)).lightnessF();
    }
    return sum / (64 * 64);
  }

  void expectPictures(const QStringList& names) {
    EXPECT_EQ(QDir(shots).entryList({"*.png"}, QDir::Files, QDir::Name).size(), names.size());
    for (const QString& name : names) {
      QImage img(shots + "/" + name);
      ASSERT_FALSE(img.isNull()) << name.toStdString();
      EXPECT_GT(img.width(), 100) << name.toStdString();
    }
    for (int i = 0; i < names.size() / 2; i++) {
      QImage light(shots + "/" + names[i]);
      QImage dark(shots + "/" + names[i + names.size() / 2]);
      EXPECT_LT(meanLightness(dark) + 0.3, meanLightness(light))
          << names[i].toStdString() << " against its dark twin";
    }
  }

  QString shots;
  std::unique_ptr<QProcess> bus;
};

TEST_F(SnapshotTool, SignedOutPicturesTheSignInScreenAndTheAboutWindow) {
  auto env = environment();
  env.insert("QMR_WELCOME", "email");
  env.insert("QMR_SHOT_NAME", "email");
  ToolOutcome o = snapshot(env, shots);
  ASSERT_EQ(o.status, 0) << o.stderrText.toStdString();
  EXPECT_EQ(
      o.lines,
      (QStringList{"screen: desk, 1920x1200 at 2.0x", "wrote email-light.png (2000x1400)",
                   "wrote about-light.png (drawn off-screen)", "wrote email-dark.png (2000x1400)",
                   "wrote about-dark.png (drawn off-screen)", "done"}))
      << o.stderrText.toStdString();
  expectPictures({"email-light.png", "about-light.png", "email-dark.png", "about-dark.png"});
}

TEST_F(SnapshotTool, SignedInPicturesEveryPageThePanelAndTheAboutWindow) {
  signIn();
  if (HasFatalFailure()) return;
  ToolOutcome o = snapshot(environment(), shots);
  ASSERT_EQ(o.status, 0) << o.stderrText.toStdString();
  QStringList wrote;
  for (const QString& line : o.lines) {
    if (line.startsWith("wrote ")) wrote.append(line.section(' ', 1, 1));
  }
  const QStringList names = {"folders-light.png", "devices-light.png", "recovered-light.png",
                             "account-light.png", "menubar-light.png", "about-light.png",
                             "folders-dark.png",  "devices-dark.png",  "recovered-dark.png",
                             "account-dark.png",  "menubar-dark.png",  "about-dark.png"};
  EXPECT_EQ(wrote, names) << o.stderrText.toStdString();
  EXPECT_EQ(o.lines.last(), "done");
  expectPictures(names);
  // The tray's own panel (not a stand-in of another width), in the frame and shadow of its
  // window, at 2x: clear far from the panel, shaded just below it.
  for (const char* name : {"menubar-light.png", "menubar-dark.png"}) {
    SCOPED_TRACE(name);
    QImage panel(shots + "/" + name);
    EXPECT_EQ(panel.width(), (PanelRules::kWidth + 2 * WindowFrame::kShadow) * 2);
    EXPECT_EQ(qAlpha(panel.pixel(0, 0)), 0);
    EXPECT_GT(qAlpha(panel.pixel(panel.width() / 2, panel.height() - 2 * WindowFrame::kShadow + 6)),
              0);
  }
}

TEST_F(SnapshotTool, RefusesWhatItCannotDo) {
  struct Case {
    const char* what;
    const char* variable;
    const char* value;
    bool fileInTheWay;
    int status;
    QString line;
  };
  const Case cases[] = {
      {"no screen holds the window", "QMR_SHOT_SIZE", "5000x5000", false, 2,
       "error: no screen can show a 5000x5000 window"},
      {"a file where the directory should be", nullptr, nullptr, true, 5,
       "error: could not write welcome-light.png: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto env = environment();
    if (c.variable) env.insert(c.variable, c.value);
    QString dir = shots;
    if (c.fileInTheWay) {
      dir = q(root.file("plain-file"));
      QFile f(dir);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    ToolOutcome o = snapshot(env, dir);
    EXPECT_EQ(o.status, c.status) << o.stderrText.toStdString();
    ASSERT_FALSE(o.lines.isEmpty()) << o.stderrText.toStdString();
    EXPECT_TRUE(o.lines.last().startsWith(c.line)) << o.lines.last().toStdString();
    EXPECT_FALSE(o.lines.contains("done"));
  }
}

// A 1x screen is no reason to stop, but the pictures come out at 1x: the warning names what
// gives 2x pictures here. (A file where the directory should be ends the run at its first
// picture.)
TEST_F(SnapshotTool, AOneXScreenWarnsWithWhatGivesTwoX) {
  useScreen("plain", 1920, 1200, 1);
  QString dir = q(root.file("plain-file"));
  QFile f(dir);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  ToolOutcome o = snapshot(environment(), dir);
  EXPECT_EQ(o.status, 5) << o.stderrText.toStdString();
  ASSERT_GE(o.lines.size(), 2) << o.stderrText.toStdString();
  EXPECT_EQ(o.lines[0], "screen: plain, 1920x1200 at 1.0x");
  EXPECT_EQ(o.lines[1],
            "warning: a 1x screen gives 1x images; run with QT_SCALE_FACTOR=2, or headless as "
            "scripts/run does (QT_QPA_PLATFORM=offscreen with a 2x screen)");
}

TEST_F(SnapshotTool, ABusyDataDirectoryIsTheCoresStartError) {
  DriveCore holder(QStringLiteral(QMR_DRIVE), data, service->url());
  ASSERT_EQ(holder.line(), "opened");
  ToolOutcome o = snapshot(environment(), shots);
  EXPECT_EQ(o.status, 2) << o.stderrText.toStdString();
  EXPECT_EQ(o.lines, QStringList{"error: Another copy of Quillmere+ is using this data folder."})
      << o.stderrText.toStdString();
  EXPECT_FALSE(QFile::exists(shots + "/welcome-light.png"));
}

TEST_F(SnapshotTool, ALockedScreenStopsTheWindowMethodOnly) {
  FakeScreenSaver saver;
  QString address = privateBus(saver);
  ASSERT_FALSE(address.isEmpty());
  auto env = environment();
  env.insert("DBUS_SESSION_BUS_ADDRESS", address);

  saver.active = true;
  ToolOutcome locked = snapshot(env, shots);
  EXPECT_EQ(locked.status, 3) << locked.stderrText.toStdString();
  ASSERT_EQ(locked.lines.size(), 1) << locked.stderrText.toStdString();
  EXPECT_TRUE(
      locked.lines[0].startsWith("error: the screen is locked (or there is no GUI "
                                 "session), so there is no window to capture."));
  EXPECT_TRUE(QDir(shots).entryList({"*.png"}, QDir::Files).isEmpty());

  env.insert("QMR_SHOT_METHOD", "offscreen");
  ToolOutcome drawn = snapshot(env, shots);
  EXPECT_EQ(drawn.status, 0) << drawn.stderrText.toStdString();
  EXPECT_EQ(drawn.lines.last(), "done");
  EXPECT_TRUE(drawn.lines.contains("wrote welcome-light.png (drawn off-screen)"));
  EXPECT_TRUE(saver.inhibited.isEmpty());  // the offscreen method keeps nothing awake

  saver.active = false;
  env.remove("QMR_SHOT_METHOD");
  ToolOutcome shown = snapshot(env, shots);
  EXPECT_EQ(shown.status, 0) << shown.stderrText.toStdString();
  EXPECT_EQ(saver.inhibited, QStringList{"Quillmere: Quillmere screenshots"});
  EXPECT_EQ(saver.released, QList<uint>{4242});
}

}  // namespace
}  // namespace qmr::app

#include "snapshot_tool_test.moc"
