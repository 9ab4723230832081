// tool_run.h: build/bin/quillmere (or an installed copy, `program`) run as a developer runs its
// capture tools ("--snapshot DIR", "--record FILE"), in a process of its own on the offscreen
// platform with one screen of a given size and scale, its own data, runtime and home
// directories, no network ports, and qmr-service in the test's process. A run is read from its
// status, the progress lines of the tool (by prefix: Qt writes its own warnings to the same
// stream) and what it leaves.
// Header-only; an app test's main thread (the test's events are served while the tool runs).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <chrono>
#include <string>

#include "services/server_testing.h"
#include "tests/support/drive_core.h"
#include "tests/support/local_service.h"
#include "tests/support/qt_await.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace qmr {

struct ToolOutcome {
  int status = -1;    // -1: it crashed or did not end in time
  QStringList lines;  // the tool's progress lines without their prefix
  QString stderrText;
};

class ToolRun : public ::testing::Test {
 protected:
  static constexpr char kClient[] = "capture-test-client";

  void SetUp() override {
    ASSERT_TRUE(service.start().has_value());
    svc::setOidcClientForTest(*service, {kClient, ""});
    for (const char* d : {"run", "home"}) ASSERT_EQ(::mkdir(root.file(d).c_str(), 0700), 0);
    data = q(root.file("data"));
    useScreen("desk", 1920, 1200, 2);
  }

  static QString q(const std::string& s) { return QString::fromStdString(s); }

  // The one screen the offscreen platform shows.
  void useScreen(const char* name, int width, int height, double scale) {
    screens = q(root.file("screens.json"));
    QFile f(screens);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(QStringLiteral(R"({"screens":[{"name":"%1","x":0,"y":0,"width":%2,"height":%3,)"
                           R"("logicalDpi":96,"logicalBaseDpi":96,"dpr":%4}]})")
                .arg(name)
                .arg(width)
                .arg(height)
                .arg(scale)
                .toUtf8());
  }

  QProcessEnvironment environment() {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen:configfile=" + screens);
    env.insert("QMR_DATA", data);
    env.insert("XDG_RUNTIME_DIR", q(root.file("run")));
    env.insert("HOME", q(root.file("home")));
    env.insert("QMR_NO_LISTEN", "1");
    env.insert("QMR_SERVICE", q(service->url()));
    env.insert("QMR_ACCOUNT", q(service->url()));
    env.insert("QMR_SHOT_WAIT", "0");
    for (const char* gone :
         {"QMR_SHOT_METHOD", "QMR_SHOT_SIZE", "QMR_SHOT_SCREEN", "QMR_SHOT_NAME", "QMR_WELCOME",
          "QMR_REC_TOKEN", "QMR_REC_ADD", "QMR_REC_REMOTE", "QMR_REC_DUMP"}) {
      env.remove(gone);
    }
    return env;
  }

  // Runs the program with `args` to its end; `prefix` picks the tool's lines ("snapshot: ").
  ToolOutcome runTool(const QProcessEnvironment& env, const QStringList& args,
                      const QString& prefix) {
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(program, args);
    EXPECT_TRUE(p.waitForStarted(10000));
    EXPECT_TRUE(
        eventuallyQt([&] { return p.state() == QProcess::NotRunning; }, std::chrono::seconds(240)));
    ToolOutcome o;
    if (p.state() != QProcess::NotRunning) {
      p.kill();
      p.waitForFinished();
    }
    o.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    o.stderrText = QString::fromUtf8(p.readAllStandardError());
    for (const QString& line : o.stderrText.split('\n')) {
      if (line.startsWith(prefix)) o.lines.append(line.mid(prefix.size()));
    }
    return o;
  }

  // Signs the data directory in with a second process, which then closes it.
  void signIn() {
    // The second core finds the account service and its home where the app will.
    ScopedEnv env({{"QMR_ACCOUNT", service->url()}, {"HOME", root.file("home")}});
    DriveCore core(QStringLiteral(QMR_DRIVE), data, service->url());
    ASSERT_EQ(core.line(), "opened");
    QString nonce = core.call("apple_nonce")["result"].toObject()["nonce"].toString();
    ASSERT_FALSE(nonce.isEmpty());
    svc::IdTokenClaims claims;
    claims.aud = kClient;
    claims.sub = "ann-sub";
    claims.email = "ann@example.com";
    claims.nonce = nonce.toStdString();
    auto token = svc::mintIdTokenForTest(*service, claims);
    ASSERT_TRUE(token.has_value()) << token.error().text();
    QJsonObject reply = core.call("test_sign_in", {{"token", QString::fromStdString(*token)}});
    ASSERT_FALSE(reply.contains("error")) << QJsonDocument(reply).toJson().toStdString();
    ASSERT_TRUE(core.close());
  }

  TempDir root;
  LocalService service;
  QString data, screens;
  QString program = QStringLiteral(QMR_APP);  // the app the tools run in
};

}  // namespace qmr
