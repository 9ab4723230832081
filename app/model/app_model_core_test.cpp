// AppModel on the real core (libqmrcore.so through include/qmr.h) with qmr-service in this
// process; the core opens no network port.
#include <fcntl.h>
#include <sys/stat.h>

#include <QProcess>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "app/model/app_model.h"
#include "app/model/presentation.h"
#include "services/server_testing.h"
#include "tests/support/local_service.h"
#include "tests/support/qt_await.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace qmr::app {
namespace {

constexpr char kClient[] = "app-test-client";

std::vector<std::string> threadNames() {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(e.path() / "comm");
    std::string n;
    std::getline(in, n);
    names.push_back(n);
  }
  return names;
}
bool hasPumpThread() {
  auto names = threadNames();
  return std::find(names.begin(), names.end(), "core-pump") != names.end();
}

class RealCore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = server.start();
    ASSERT_TRUE(s) << s.error().text();
    svc::setOidcClientForTest(*server, {kClient, ""});
    env.emplace(std::vector<std::pair<std::string, std::optional<std::string>>>{
        {"QMR_NO_LISTEN", "1"}, {"QMR_ACCOUNT", server->url()}, {"HOME", home.path()}});
  }

  std::unique_ptr<AppModel> model(const QString& dataDir) {
    AppModel::Options o;
    o.dataDir = dataDir;
    o.service = QString::fromStdString(server->url());
    return std::make_unique<AppModel>(o);
  }

  // An ID token of the test provider bound to the open core's device key.
  QString idToken(AppModel& m) {
    auto nonce = m.core().call<AppleNonce>("apple_nonce");
    EXPECT_TRUE(nonce) << nonce.error().message.toStdString();
    svc::IdTokenClaims claims;
    claims.aud = kClient;
    claims.sub = "ann-sub";
    claims.email = "ann@example.com";
    claims.nonce = nonce ? nonce->nonce.toStdString() : "";
    auto t = svc::mintIdTokenForTest(*server, claims);
    EXPECT_TRUE(t) << t.error().text();
    return t ? QString::fromStdString(*t) : QString();
  }

  LocalService server;
  TempDir home;
  TempDir data;
  std::optional<ScopedEnv> env;
};

TEST_F(RealCore, FollowsTheCoreThroughSignInAndAFolder) {
  auto m = model(QString::fromStdString(data.file("core")));
  m->start();
  ASSERT_FALSE(m->startError()) << m->startError()->toStdString();
  EXPECT_TRUE(m->pumpRunning());
  EXPECT_FALSE(m->snap().signedIn);
  EXPECT_FALSE(m->snap().deviceId.isEmpty());
  EXPECT_EQ(m->statusLine(), "Not signed in");
  EXPECT_TRUE(eventuallyQt(hasPumpThread));

  bool done = false;
  m->run("test_sign_in", {{"token", idToken(*m)}}, [&] { done = true; });
  ASSERT_TRUE(eventuallyQt([&] { return done; }));
  EXPECT_FALSE(m->alert()) << m->alert()->message.toStdString();
  ASSERT_TRUE(eventuallyQt([&] { return m->snap().signedIn && m->snap().service.connected; }));
  ASSERT_TRUE(m->snap().account);
  EXPECT_EQ(m->snap().account->provider, "test");
  EXPECT_EQ(m->statusLine(), "No folders yet");

  QString folder = QString::fromStdString(home.file("Docs"));
  done = false;
  m->run("add_folder", {{"path", folder}}, [&] { done = true; });
  ASSERT_TRUE(eventuallyQt([&] { return done; }));
  EXPECT_FALSE(m->alert()) << m->alert()->message.toStdString();
  ASSERT_EQ(m->snap().folderList().size(), 1);
  EXPECT_EQ(m->snap().folderList()[0].path, folder);
  ASSERT_TRUE(eventuallyQt([&] { return m->statusLine() == "Waiting for your other computers"; }))
      << m->statusLine().toStdString();
  EXPECT_EQ(m->statusTone(), Tone::Waiting);

  // A failing command: its alert, then its completion.
  done = false;
  m->run("rename_device", {{"name", ""}}, [&] { done = true; });
  ASSERT_TRUE(eventuallyQt([&] { return done; }));
  ASSERT_TRUE(m->alert());
  EXPECT_EQ(m->alert()->title, "That didn't work");
  EXPECT_EQ(m->alert()->message, "Use a name of 1 to 64 characters.");

  // A kept copy in the trash: the pump's next snapshot counts it and the list is read.
  QString id = m->snap().folderList()[0].id;
  std::filesystem::path trash = data.file("core") + "/trash/" + id.toStdString();
  std::filesystem::create_directories(trash);
  std::ofstream(trash / "notes (2024-03-01 10-00-00).txt") << "old";
  ASSERT_TRUE(eventuallyQt([&] { return m->recovered().size() == 1; }));
  EXPECT_EQ(m->snap().recovered, 1);
  EXPECT_EQ(m->recovered()[0].name, "notes.txt");
  EXPECT_EQ(m->recovered()[0].folderId, id);

  m->stop();
  EXPECT_FALSE(m->pumpRunning());
  EXPECT_FALSE(hasPumpThread());
  auto after = m->core().call<Snapshot>("snapshot");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), coreError("not started"));
}

TEST_F(RealCore, DataDirectoryBelowAFile) {
  std::ofstream(data.file("file")) << "x";
  auto m = model(QString::fromStdString(data.file("file") + "/core"));
  m->start();
  ASSERT_TRUE(m->startError());
  EXPECT_EQ(*m->startError(), "data folder " + QString::fromStdString(data.file("file")) +
                                  "/core: Not a directory");
  EXPECT_FALSE(m->pumpRunning());
  EXPECT_FALSE(hasPumpThread());
  EXPECT_EQ(m->snap(), Snapshot{});
  EXPECT_EQ(m->statusLine(), "Could not start");
  m->stop();
}

TEST_F(RealCore, DataDirectoryHeldByAnotherProcess) {
  QString dir = QString::fromStdString(data.file("core"));
  QProcess other;
  other.start(QStringLiteral(QMR_DRIVE), {"--data", dir, "--options", R"({"no_listen":true})"});
  ASSERT_TRUE(other.waitForStarted());
  ASSERT_TRUE(eventuallyQt([&] {
    other.waitForReadyRead(100);
    return other.peek(64).startsWith("opened");
  }));
  auto m = model(dir);
  m->start();
  ASSERT_TRUE(m->startError());
  EXPECT_EQ(*m->startError(), "Another copy of Quillmere+ is using this data folder.");
  EXPECT_FALSE(m->pumpRunning());
  m->stop();
  other.closeWriteChannel();
  other.kill();
  other.waitForFinished();
}

}  // namespace
}  // namespace qmr::app
