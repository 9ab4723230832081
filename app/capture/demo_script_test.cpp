/*
 * Checks the demo recorder from its parts up to the whole tool. The first tests call
 * deleteOneFile, ScreenRecorder and Backdrop directly and judge the result by the file system or
 * by single pixels. The DemoRecorder tests run the app with --record on a 1280 x 800 screen and
 * compare its exit status and progress lines. Their runs end in failure: the movie cannot start,
 * the sign-in fails, or no folder is offered. Where filming had begun, ffprobe and ffmpeg must
 * still accept the movie left behind.
 */
#include "app/capture/demo_script.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QPainter>
#include <QProcess>
#include <QWidget>

#include "app/capture/backdrop.h"
#include "app/capture/screen_recorder.h"
#include "tests/support/tool_run.h"

namespace qmr::app {
namespace {

TEST(DeleteOneFile, AFileOrALinkButNeverATree) {
  TempDir dir;
  auto path = [&](const char* name) { return QString::fromStdString(dir.file(name)); };
  QFile(path("note.txt")).open(QIODevice::WriteOnly);
  QFile(path("target.txt")).open(QIODevice::WriteOnly);
  ASSERT_EQ(::symlink(dir.file("target.txt").c_str(), dir.file("link").c_str()), 0);
  ASSERT_TRUE(QDir().mkpath(path("tree/inside")));
  QFile(path("tree/inside/keep.txt")).open(QIODevice::WriteOnly);

  // No error means the deletion must succeed; otherwise the text must match exactly, so the cases
  // pin both the refusal's own words and the OS's reason.
  struct Case {
    const char* name;
    std::optional<QString> error;
  };
  const Case cases[] = {
      {"note.txt", std::nullopt},
      {"link", std::nullopt},
      {"tree", "not a file"},
      {"missing", "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = deleteOneFile(path(c.name));
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), *c.error);
    } else {
      // gtest evaluates the streamed message only when the check fails, so error() is not read
      // from a result that holds a success.
      EXPECT_TRUE(r.has_value()) << r.error().toStdString();
    }
  }
  EXPECT_FALSE(QFile::exists(path("note.txt")));
  // isSymLink looks at the link itself; exists() would follow it and report on target.txt instead.
  EXPECT_FALSE(QFileInfo(path("link")).isSymLink());
  EXPECT_TRUE(QFile::exists(path("target.txt")));  // only the link went
  EXPECT_TRUE(QFile::exists(path("tree/inside/keep.txt")));
}

// A window of one flat colour, so a single pixel of a composed frame tells which window was drawn
// there.
class Filled : public QWidget {
 public:
  Filled(const char* name, QColor c, QRect g) : color(c) {
    setObjectName(name);
    setGeometry(g);
  }
  QColor color;

 protected:
  void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), color); }
};

// The windows are created and shown in the reverse of the expected order, so the right answer
// cannot come from the order of showing.
TEST(ScreenRecorder, BackdropFirstPointerLastEachAtTheFramesScale) {
  Filled pointer("recordingPointer", Qt::green, QRect(150, 100, 10, 10));
  Filled window("main", Qt::blue, QRect(100, 50, 200, 100));
  Filled backdrop("recordingBackdrop", Qt::red, QRect(0, 0, 400, 300));
  for (QWidget* w : {static_cast<QWidget*>(&pointer), static_cast<QWidget*>(&window),
                     static_cast<QWidget*>(&backdrop)}) {
    w->show();
  }
  QList<QWidget*> order;
  for (QWidget* w : ScreenRecorder::windowsInOrder()) {
    if (w == &pointer || w == &window || w == &backdrop) order.append(w);
  }
  ASSERT_EQ(order, (QList<QWidget*>{&backdrop, &window, &pointer}));

  // 400 x 300 points onto 800 x 600 pixels is a scale of 2: the main window covers x 200 to 599
  // and y 100 to 299, the pointer x 300 to 319 and y 200 to 219. So (590, 290) is just inside the
  // window and (610, 310) just outside.
  QImage frame = ScreenRecorder::compose(QRect(0, 0, 400, 300), QSize(800, 600), order);
  ASSERT_EQ(frame.size(), QSize(800, 600));
  EXPECT_EQ(QColor(frame.pixel(20, 20)), QColor(Qt::red));
  EXPECT_EQ(QColor(frame.pixel(210, 110)), QColor(Qt::blue));   // (105, 55) at 2x
  EXPECT_EQ(QColor(frame.pixel(590, 290)), QColor(Qt::blue));   // (295, 145)
  EXPECT_EQ(QColor(frame.pixel(610, 310)), QColor(Qt::red));    // beyond the window
  EXPECT_EQ(QColor(frame.pixel(310, 210)), QColor(Qt::green));  // the pointer over it
}

// A dialog or popup is filmed as a window manager shows it: rounded corners, an outline and a
// shadow over what lies behind; the main window is filmed as it is.
TEST(ScreenRecorder, SecondaryWindowsHaveAFrameAndAShadow) {
  Filled backdrop("recordingBackdrop", Qt::white, QRect(0, 0, 400, 300));
  Filled window("main", Qt::white, QRect(0, 0, 400, 300));
  Filled popup("alert", Qt::blue, QRect(100, 50, 200, 100));
  popup.setWindowFlags(Qt::Popup);
  popup.setGeometry(100, 50, 200, 100);
  QImage frame =
      ScreenRecorder::compose(QRect(0, 0, 400, 300), QSize(400, 300), {&backdrop, &window, &popup});
  EXPECT_EQ(QColor(frame.pixel(200, 100)), QColor(Qt::blue));  // inside
  EXPECT_NE(QColor(frame.pixel(100, 50)), QColor(Qt::blue));   // a rounded corner
  // Below and beside the popup the white is shaded; far from it, it is not.
  EXPECT_LT(QColor(frame.pixel(200, 155)).lightness(), 245);
  // The popup covers x 100 to 299 and y 50 to 149, so this point is 4 pixels past its right edge
  // and the one above is 6 below its bottom; the white point at y 190 is 41 below.
  EXPECT_LT(QColor(frame.pixel(303, 100)).lightness(), 245);
  EXPECT_EQ(QColor(frame.pixel(200, 190)), QColor(Qt::white));
  EXPECT_EQ(QColor(frame.pixel(20, 20)), QColor(Qt::white));
}

TEST(Backdrop, ThePictureCoversTheScreenCentredWithoutDistortion) {
  QImage wide(100, 50, QImage::Format_RGB32);
  wide.fill(Qt::black);
  QPainter(&wide).fillRect(QRect(0, 0, 25, 50), Qt::white);  // the left quarter
  QImage out = Backdrop::fill(wide, QSize(100, 100));
  ASSERT_EQ(out.size(), QSize(100, 100));
  // Scaled by 2 to 200 x 100 and centred: the left 50 columns are cut off, and with them the
  // whole white quarter.
  EXPECT_EQ(QColor(out.pixel(2, 50)), QColor(Qt::black));
  EXPECT_TRUE(Backdrop::fill(QImage(), QSize(10, 10)).isNull());
  EXPECT_FALSE(Backdrop::picture().isNull());
}

// Films a screen of fixed size and scale 1, so the tests can expect an exact screen line and movie
// size. record() passes the fixture's environment as it is; a test that needs another variable
// calls runTool itself.
class DemoRecorder : public ToolRun {
 protected:
  void SetUp() override {
    ToolRun::SetUp();
    useScreen("lab", 1280, 800, 1);
  }
  ToolOutcome record(const QString& movie) {
    return runTool(environment(), {"--record", movie}, "record: ");
  }
};

// The log has no "recording" line because the movie never opened. The error carries the OS's
// reason, and the sheet line still comes last, as in the runs that fail later.
TEST_F(DemoRecorder, AMovieInAMissingDirectoryCannotStart) {
  ToolOutcome o = record(q(root.file("nowhere/demo.mov")));
  EXPECT_EQ(o.status, 5) << o.stderrText.toStdString();
  EXPECT_EQ(o.lines, (QStringList{"screen: lab 1280x800 at 1.0x",
                                  "error: could not start recording: No such file or directory",
                                  "sheet: nil"}))
      << o.stderrText.toStdString();
}

// The movie at `movie` is H.264 in a QuickTime file of the lab screen's size and decodes
// without a complaint.
void expectPlayable(const QString& movie) {
  QProcess probe;
  probe.start("ffprobe",
              {"-v", "error", "-show_entries", "stream=codec_name,width,height:format=format_name",
               "-of", "default=nw=1", movie});
  ASSERT_TRUE(probe.waitForFinished(60000));
  QString facts = QString::fromUtf8(probe.readAllStandardOutput());
  EXPECT_TRUE(facts.contains("codec_name=h264")) << facts.toStdString();
  EXPECT_TRUE(facts.contains("width=1280")) << facts.toStdString();
  EXPECT_TRUE(facts.contains("height=800")) << facts.toStdString();
  EXPECT_TRUE(facts.contains("format_name=mov,")) << facts.toStdString();
  QProcess check;
  // Decodes the whole movie and throws the frames away. With -v error only complaints are printed,
  // so an empty standard error and exit code 0 together mean it decoded to the end.
  check.start("ffmpeg", {"-nostdin", "-v", "error", "-i", movie, "-f", "null", "-"});
  ASSERT_TRUE(check.waitForFinished(120000));
  EXPECT_EQ(check.exitCode(), 0);
  EXPECT_EQ(check.readAllStandardError(), QByteArray());
}

TEST_F(DemoRecorder, WithTheAccountButNoOtherDeviceItStopsAtTheOffer) {
  // Another computer makes the demo account with its password (a reset by e-mail code) and
  // leaves: nothing is offered to the app.
  {
    ScopedEnv env({{"QMR_ACCOUNT", service->url()}, {"HOME", root.file("home")}});
    DriveCore other(QStringLiteral(QMR_DRIVE), q(root.file("other")), service->url());
    ASSERT_EQ(other.line(), "opened");
    const QJsonObject address{{"email", kDemoEmail}, {"purpose", "reset"}};
    ASSERT_FALSE(other.call("email_code", address).contains("error"));
    auto code = svc::emailCodeForTest(*service, kDemoEmail.toStdString());
    ASSERT_TRUE(code.has_value()) << code.error().text();
    QJsonObject reply = other.call(
        "email_reset", {{"email", kDemoEmail}, {"code", q(*code)}, {"password", kDemoPassword}});
    ASSERT_FALSE(reply.contains("error")) << QJsonDocument(reply).toJson().toStdString();
    ASSERT_TRUE(other.close());
  }
  const QString own = q(root.file("Projects"));
  ASSERT_TRUE(QDir().mkpath(own));
  QFile plan(own + "/plan.txt");
  ASSERT_TRUE(plan.open(QIODevice::WriteOnly));
  plan.write("What to make next.\n");
  plan.close();

  const QString movie = q(root.file("demo.mov"));
  QProcessEnvironment env = environment();
  env.insert("QMR_REC_ADD", own);
  ToolOutcome o = runTool(env, {"--record", movie}, "record: ");
  EXPECT_EQ(o.status, 6) << o.stderrText.toStdString();
  ASSERT_GE(o.lines.size(), 4) << o.stderrText.toStdString();
  // A control the script could not find or press leaves one of these lines; none may appear, so
  // status 6 is not the result of an earlier missed step.
  for (const QString& l : o.lines) {
    for (const char* miss : {"not found:", "no field:", "no editor:", "could not press:"}) {
      EXPECT_FALSE(l.startsWith(miss)) << l.toStdString();
    }
  }
  EXPECT_TRUE(o.lines.contains("pressed Sync This Folder")) << o.stderrText.toStdString();
  EXPECT_EQ(o.lines[o.lines.size() - 2], "error: no folder from the other device")
      << o.stderrText.toStdString();
  EXPECT_EQ(o.lines.last(), "sheet: nil");
  expectPlayable(movie);
}

TEST_F(DemoRecorder, WithoutTheDemoAccountItStopsAndKeepsAPlayableMovie) {
  const QString movie = q(root.file("demo.mov"));
  ToolOutcome o = record(movie);
  EXPECT_EQ(o.status, 6) << o.stderrText.toStdString();
  ASSERT_GE(o.lines.size(), 4) << o.stderrText.toStdString();
  EXPECT_EQ(o.lines[0], "screen: lab 1280x800 at 1.0x");
  // Filming starts before the sign-in, which is why a failed sign-in still leaves a movie to
  // check.
  EXPECT_EQ(o.lines[1], "recording");
  EXPECT_EQ(o.lines[o.lines.size() - 2], "error: did not sign in");
  EXPECT_EQ(o.lines.last(), "sheet: nil");
  expectPlayable(movie);
}

}  // namespace
}  // namespace qmr::app
