// AppModel on the real core (libqmrcore.so through include/qmr.h) with qmr-service in this
// process; the core opens no network port. A second core, in a qmr-drive process, holds a data
// directory or shares the account for the computers list.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "app/model/app_model.h"
#include "app/model/presentation.h"
#include "services/server_testing.h"
#include "tests/support/local_service.h"
#include "tests/support/qt_await.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace qmr::app {
namespace {

using namespace std::chrono_literals;

constexpr char kClient[] = "app-test-client";
// Two cores, the service and the pump share a loaded machine: generous, only to end a hang.
constexpr auto kTwoCores = 60s;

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

// A second core on the same account: qmr-drive in a child process, the C interface alone, on
// the test's service (QMR_ACCOUNT and HOME come from this process's environment). Its calls
// are round trips over the child's standard input and output.
class DriveCore {
 public:
  explicit DriveCore(const QString& dir, const std::string& service) {
    QString options = QString::fromStdString(
        QJsonDocument(
            QJsonObject{{"no_listen", true}, {"service", QString::fromStdString(service)}})
            .toJson(QJsonDocument::Compact)
            .toStdString());
    proc.start(QStringLiteral(QMR_DRIVE), {"--data", dir, "--options", options});
  }
  ~DriveCore() {
    if (proc.state() == QProcess::NotRunning) return;
    proc.closeWriteChannel();  // end of input closes the core
    if (!proc.waitForFinished(30'000)) {
      proc.kill();
      proc.waitForFinished();
    }
  }

  // The next line the child printed, without its line break; "" when none came in time.
  QString line() {
    auto until = std::chrono::steady_clock::now() + kTwoCores;
    while (!proc.canReadLine()) {
      if (std::chrono::steady_clock::now() > until || proc.state() == QProcess::NotRunning)
        return {};
      proc.waitForReadyRead(100);
    }
    return QString::fromUtf8(proc.readLine()).trimmed();
  }
  // The reply envelope of one call.
  QJsonObject call(const QString& method, const QJsonObject& args = {}) {
    QByteArray req = method.toUtf8();
    if (!args.isEmpty()) req += ' ' + QJsonDocument(args).toJson(QJsonDocument::Compact);
    proc.write(req + '\n');
    return QJsonDocument::fromJson(line().toUtf8()).object();
  }
  // Closes the core (it leaves the service) and awaits the child's end.
  bool close() {
    proc.write("close\n");
    return line() == "closed" && proc.waitForFinished(30'000) && proc.exitCode() == 0;
  }

  QProcess proc;
};

std::vector<std::string> namesOf(const QList<Device>& list) {
  std::vector<std::string> out;
  for (const auto& d : list) out.push_back(d.name.toStdString());
  return out;
}

// The row of `id` in the model's snapshot, if listed.
std::optional<Device> rowOf(const AppModel& m, const QString& id) {
  for (const auto& d : m.snap().deviceList())
    if (d.id == id) return d;
  return std::nullopt;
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
    return idToken(nonce ? nonce->nonce : QString());
  }
  // The same account's token for another core's nonce.
  QString idToken(const QString& nonce) {
    svc::IdTokenClaims claims;
    claims.aud = kClient;
    claims.sub = "ann-sub";
    claims.email = "ann@example.com";
    claims.nonce = nonce.toStdString();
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

// The computers rules on two real cores of one account: the model's core and a second one in a
// qmr-drive process, both signed in to the service on loopback. Neither opens a network port
// (the C interface cannot aim LAN beacons at loopback, and the default ports would reach the
// real network), so the two never link: the other computer is online at the service yet out
// of reach ("waiting"), then offline once it closes. The linked states are left to the
// synthetic tables.
TEST_F(RealCore, ComputersOfTwoRealCores) {
  auto m = model(QString::fromStdString(data.file("core")));
  m->start();
  ASSERT_FALSE(m->startError()) << m->startError()->toStdString();
  bool done = false;
  auto runOk = [&](const QString& method, const CoreArgs& args) {
    done = false;
    m->run(method, args, [&] { done = true; });
    EXPECT_TRUE(eventuallyQt([&] { return done; }, kTwoCores)) << method.toStdString();
    EXPECT_FALSE(m->alert()) << method.toStdString() << ": " << m->alert()->message.toStdString();
  };
  // A name that sorts after the other computer's: this computer still comes first. Named
  // before signing in, so the account lists it under that name from the start (a rename right
  // after the sign-in can be lost: the service connection is not up yet).
  runOk("rename_device", {{"name", "Zulu"}});
  runOk("test_sign_in", {{"token", idToken(*m)}});
  runOk("add_folder", {{"path", QString::fromStdString(home.file("Docs"))}});
  ASSERT_TRUE(eventuallyQt(
      [&] {
        auto self = rowOf(*m, m->snap().deviceId);
        return m->snap().service.connected && self && self->name == "Zulu" &&
               m->statusLine() == "Waiting for your other computers";
      },
      kTwoCores))
      << m->statusLine().toStdString();
  EXPECT_EQ(m->statusTone(), Tone::Waiting);
  ASSERT_EQ(m->sortedDevices().size(), 1);
  Device self = m->sortedDevices()[0];
  EXPECT_EQ(self.state, "this");
  EXPECT_EQ(self.id.toStdString(), m->snap().deviceId.toStdString());
  EXPECT_EQ(self.text, "This computer");  // the core's own text, which the rule replaces
  EXPECT_EQ(m->text(self), "Online");
  EXPECT_EQ(m->tone(self), Tone::Good);

  // The second core signs in to the same account under the name "alpha".
  DriveCore other(QString::fromStdString(data.file("other")), server->url());
  ASSERT_EQ(other.line(), "opened");
  // Named before it signs in, like this computer.
  QJsonObject renamed = other.call("rename_device", {{"name", "alpha"}});
  ASSERT_FALSE(renamed.contains("error")) << QJsonDocument(renamed).toJson().toStdString();
  QString nonce = other.call("apple_nonce")["result"].toObject()["nonce"].toString();
  ASSERT_FALSE(nonce.isEmpty());
  QJsonObject signIn = other.call("test_sign_in", {{"token", idToken(nonce)}});
  ASSERT_FALSE(signIn.contains("error")) << QJsonDocument(signIn).toJson().toStdString();
  QString otherId = other.call("snapshot")["result"].toObject()["device_id"].toString();
  ASSERT_FALSE(otherId.isEmpty());
  ASSERT_NE(otherId, m->snap().deviceId);

  // Online at the service, but no path leads there: the connector's attempt fails and the row
  // waits. (It may read "Connecting" for a moment first.)
  ASSERT_TRUE(eventuallyQt(
      [&] {
        auto r = rowOf(*m, otherId);
        return r && r->name == "alpha" && r->state == "waiting";
      },
      kTwoCores))
      << (rowOf(*m, otherId)
              ? (rowOf(*m, otherId)->name + " " + rowOf(*m, otherId)->state).toStdString()
              : "not listed");
  auto sorted = m->sortedDevices();
  ASSERT_EQ(namesOf(sorted), (std::vector<std::string>{"Zulu", "alpha"}));
  EXPECT_EQ(sorted[0].id.toStdString(), m->snap().deviceId.toStdString());
  EXPECT_EQ(sorted[1].id.toStdString(), otherId.toStdString());
  EXPECT_EQ(m->text(sorted[0]), "Online");
  EXPECT_EQ(m->tone(sorted[0]), Tone::Good);
  EXPECT_EQ(m->text(sorted[1]), "Waiting to reach alpha");
  EXPECT_EQ(m->tone(sorted[1]), Tone::Waiting);
  // Listed but none connected.
  EXPECT_EQ(m->statusLine(), "Waiting for your other computers");
  EXPECT_EQ(m->statusTone(), Tone::Waiting);

  // The other core closes: it leaves the service, which dates its last sighting.
  ASSERT_TRUE(other.close());
  ASSERT_TRUE(eventuallyQt(
      [&] {
        auto r = rowOf(*m, otherId);
        return r && r->state == "offline" && r->lastSeen.value_or(0) > 0;
      },
      kTwoCores))
      << (rowOf(*m, otherId) ? rowOf(*m, otherId)->state.toStdString() : "not listed");
  sorted = m->sortedDevices();
  ASSERT_EQ(namesOf(sorted), (std::vector<std::string>{"Zulu", "alpha"}));
  EXPECT_EQ(sorted[0].id.toStdString(), m->snap().deviceId.toStdString());
  EXPECT_EQ(sorted[1].id.toStdString(), otherId.toStdString());
  EXPECT_EQ(sorted[1].text, "Offline");  // the core's own text, which the rule replaces
  EXPECT_EQ(m->text(sorted[1]), "Offline · last seen within the last hour");
  EXPECT_EQ(m->tone(sorted[1]), Tone::Off);
  EXPECT_EQ(m->text(sorted[0]), "Online");
  EXPECT_EQ(m->statusLine(), "Waiting for your other computers");
  EXPECT_EQ(m->statusTone(), Tone::Waiting);
  m->stop();
}

TEST_F(RealCore, DataDirectoryBelowAFile) {
  std::ofstream(data.file("file")) << "x";
  auto m = model(QString::fromStdString(data.file("file") + "/core"));
  m->start();
  ASSERT_TRUE(m->startError());
  EXPECT_EQ(*m->startError(),
            "data folder " + QString::fromStdString(data.file("file")) + "/core: Not a directory");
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
