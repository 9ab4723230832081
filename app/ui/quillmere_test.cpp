// build/bin/quillmere as a user starts it, in a process of its own on the offscreen platform,
// with its own data directory, runtime directory and home, no network ports, and qmr-service on
// loopback for its addresses. What it does is read from what it leaves: the core's log and
// files, the instance socket, exit statuses and what it writes to standard error.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <cstring>
#include <memory>
#include <vector>

#include "app/ui/single_instance.h"
#include "tests/support/local_service.h"
#include "tests/support/qt_await.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace qmr::app {
namespace {

constexpr char kStarted[] = "Quillmere core started";

class Quillmere : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service.start().has_value());
    run = QString::fromStdString(root.file("run"));
    home = QString::fromStdString(root.file("home"));
    ASSERT_EQ(::mkdir(run.toUtf8().constData(), 0700), 0);
    ASSERT_EQ(::mkdir(home.toUtf8().constData(), 0700), 0);
    useData("data");
  }

  void useData(const std::string& name) { data = QString::fromStdString(root.file(name)); }

  // `display` false: the desktop's own platform with no display to reach, as over ssh.
  std::unique_ptr<QProcess> launch(const QStringList& args = {}, bool display = true) {
    auto p = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", display ? "offscreen" : "xcb");
    if (!display) {
      env.remove("DISPLAY");
      env.remove("WAYLAND_DISPLAY");
    }
    env.insert("QMR_DATA", data);
    env.insert("XDG_RUNTIME_DIR", run);
    env.insert("HOME", home);
    env.insert("QMR_NO_LISTEN", "1");
    env.insert("QMR_SERVICE", QString::fromStdString(service->url()));
    env.insert("QMR_ACCOUNT", QString::fromStdString(service->url()));
    p->setProcessEnvironment(env);
    p->start(QStringLiteral(QMR_APP), args);
    EXPECT_TRUE(p->waitForStarted(10000));
    return p;
  }

  QByteArray log() const {
    QFile f(data + "/qmrbox.log");
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }
  bool coreStarted() {
    return eventuallyQt([&] { return log().contains(kStarted); }, std::chrono::seconds(30));
  }
  QString socket() const { return SingleInstance::socketPath(run, data); }
  QString peers() const { return data + "/peers.json"; }

  // Ends `p` with SIGTERM and expects a clean exit.
  void terminate(QProcess& p) {
    ::kill(pid_t(p.processId()), SIGTERM);
    ASSERT_TRUE(p.waitForFinished(30000)) << p.readAllStandardError().toStdString();
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
  }

  TempDir root;
  LocalService service;
  QString run, home, data;
};

TEST_F(Quillmere, EachQuitSignalClosesTheCoreWhichWritesPeersJson) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(::strsignal(sig));
    useData("data-" + std::to_string(sig));
    auto app = launch();
    ASSERT_TRUE(coreStarted()) << app->readAllStandardError().toStdString();
    ASSERT_TRUE(QFileInfo::exists(socket()));
    QFile::remove(peers());  // what the core writes as it closes
    ::kill(pid_t(app->processId()), sig);
    ASSERT_TRUE(app->waitForFinished(30000));
    EXPECT_EQ(app->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app->exitCode(), 0) << app->readAllStandardError().toStdString();
    EXPECT_TRUE(QFileInfo::exists(peers()));
    EXPECT_FALSE(QFileInfo::exists(socket()));
  }
}

TEST_F(Quillmere, ASecondLaunchBringsTheFirstForwardAndEndsBeforeOpeningTheCore) {
  auto first = launch();
  ASSERT_TRUE(coreStarted()) << first->readAllStandardError().toStdString();
  auto second = launch();
  ASSERT_TRUE(second->waitForFinished(30000));
  EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second->exitCode(), 0);
  QByteArray said = second->readAllStandardError();
  EXPECT_TRUE(
      said.contains("quillmere: already running on " + data.toUtf8() + "; brought it forward\n"))
      << said.toStdString();
  EXPECT_FALSE(said.contains("Another copy")) << said.toStdString();
  EXPECT_EQ(log().count(kStarted), 1);  // the second never opened the core
  EXPECT_EQ(first->state(), QProcess::Running);
  terminate(*first);
}

TEST_F(Quillmere, AStaleSocketIsRemovedAndTheLaunchProceeds) {
  // What a crashed launch leaves: the socket file, and nobody listening on it.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, socket().toUtf8().constData(), sizeof a.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
  ASSERT_TRUE(QFileInfo::exists(socket()));

  auto first = launch();
  ASSERT_TRUE(coreStarted()) << first->readAllStandardError().toStdString();
  auto second = launch();
  ASSERT_TRUE(second->waitForFinished(30000));
  EXPECT_EQ(second->exitCode(), 0);
  EXPECT_TRUE(second->readAllStandardError().contains("brought it forward"));
  terminate(*first);
}

TEST_F(Quillmere, TheScreenshotSwitchRunsAfterTheModelHasStarted) {
  QString shots = QString::fromStdString(root.file("shots"));
  // The offscreen platform's one screen (800 x 800) cannot show the tool's window: the tool
  // fails at once after finding the window, and so stops the model.
  ScopedEnv noWait({{std::string("QMR_SHOT_WAIT"), std::string("0")}});
  auto app = launch({"--snapshot", shots});
  ASSERT_TRUE(app->waitForFinished(30000));
  EXPECT_EQ(app->exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(app->exitCode(), 2);
  EXPECT_TRUE(app->readAllStandardError().contains(
      "snapshot: error: no screen can show a 1000x700 window\n"));
  EXPECT_TRUE(log().contains(kStarted));    // the model started first
  EXPECT_TRUE(QFileInfo::exists(peers()));  // and was stopped: the core closed
  EXPECT_FALSE(QFileInfo::exists(socket()));
}

// "--help" and "--version" print their text and end at once: no core, no instance socket, no
// data directory, whatever else the command line holds. An argument not understood is refused
// with the usage and status 2, also before anything opens; Qt's own options are not refused.
TEST_F(Quillmere, HelpVersionAndUnknownArgumentsEndBeforeAnythingOpens) {
  const QString usageStart = "Usage: quillmere [--snapshot DIR] [--record FILE]\n";
  struct Case {
    QStringList args;
    int status;
    QString out;  // the start of standard output
    QString err;  // the start of standard error
    bool display = true;
  };
  const std::vector<Case> cases = {
      {{"--help"}, 0, usageStart, ""},
      {{"-h"}, 0, usageStart, ""},
      {{"--bogus", "--help"}, 0, usageStart, ""},
      {{"--version"}, 0, "Quillmere 0.1.0", ""},
      {{"-platform", "offscreen", "--version"}, 0, "Quillmere 0.1.0", ""},
      {{"--bogus"}, 2, "", "quillmere: unknown option: --bogus\n" + usageStart},
      {{"-platform", "offscreen", "stray"},
       2,
       "",
       "quillmere: unexpected argument: stray\n" + usageStart},
      {{"--version"}, 0, "Quillmere 0.1.0", "", false},
      {{"--bogus"}, 2, "", "quillmere: unknown option: --bogus\n" + usageStart, false},
      {{"-style", "fusion", "stray"},
       2,
       "",
       "quillmere: unexpected argument: stray\n" + usageStart,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.join(' ').toStdString() + (c.display ? "" : " (no display)"));
    auto p = launch(c.args, c.display);
    ASSERT_TRUE(p->waitForFinished(30000));
    EXPECT_EQ(p->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p->exitCode(), c.status);
    const QString out = QString::fromUtf8(p->readAllStandardOutput());
    const QString err = QString::fromUtf8(p->readAllStandardError());
    if (c.out.isEmpty()) {
      EXPECT_EQ(out, "");
    } else {
      EXPECT_TRUE(out.startsWith(c.out)) << out.toStdString();
      EXPECT_TRUE(out.endsWith("\n")) << out.toStdString();
    }
    if (c.err.isEmpty()) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_TRUE(err.startsWith(c.err)) << err.toStdString();
    }
    EXPECT_FALSE(QFileInfo::exists(data));
    EXPECT_FALSE(QFileInfo::exists(socket()));
  }
}

}  // namespace
}  // namespace qmr::app
