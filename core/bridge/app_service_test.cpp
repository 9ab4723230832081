/*
 * Runs the App against a local coordination service and checks both sides: what the App reports
 * through its snapshot and what the service lists for the account. SetUp starts the server and
 * creates the account, and open() then prepares an App on a data folder and starts it. The
 * connection comes up on its own after that, so tests poll for it before they rely on it. Requests
 * go through call(), the same entry the dispatcher offers, and close() ends the App and waits for
 * its tasks.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "core/account/identity.h"
#include "core/base/state_file.h"
#include "core/bridge/app.h"
#include "core/bridge/dispatcher.h"
#include "core/bridge/snapshot.h"
#include "services/server.h"
#include "services/server_testing.h"
#include "tests/support/await.h"
#include "tests/support/fails_with.h"
#include "tests/support/fake_clock.h"
#include "tests/support/local_service.h"
#include "tests/support/temp_dir.h"

namespace qmr {
namespace {

using namespace std::chrono_literals;
using qmr::testing::FailsWith;

class AppServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = server.start();
    ASSERT_TRUE(s) << s.error().text();
    auto a = createAccountForTest(*server);
    ASSERT_TRUE(a);
    account = *a;
  }
  void TearDown() override { close(); }
  // Runs both at the end of a loop round and from TearDown, so a second call finds `app` null and
  // does nothing. The task handle is taken first because the engine can no longer be reached once
  // `app` is reset.
  void close() {
    if (!app) return;
    auto tasks = app->engine().tasks();
    app->Stop();
    app.reset();
    EXPECT_TRUE(tasks->waitIdle(20s));  // the service's task among them
  }

  // Opens the App with the account configured (and `removed` as given), its key listed on
  // the account, and starts it.
  void open(bool withAccount, bool removed = false, const std::string& where = "") {
    AppOptions o;
    o.Engine.LANPort = o.Engine.BeaconPort = o.Engine.UDPPort = -1;
    o.Service = server->url() + "/";
    o.serviceForTest.limits.close = 2s;
    auto a = OpenApp(where.empty() ? dir.path() : where, o, clock);
    ASSERT_TRUE(a) << a.error().text();
    app = *a;
    if (withAccount) {
      app->engine().withConfig([&](Config& c) {
        c.account = Account{account, "test", "Tester", false};
        c.removed = removed;
        ASSERT_TRUE(c.save());
      });
      // The key to list exists only once OpenApp has returned. Both the saved account and this
      // listing come before Start, so the first connection already finds the device on the
      // account.
      ASSERT_TRUE(addDeviceForTest(*server, account, PubText(app->identity().pub), "This one"));
    }
    ASSERT_TRUE(app->Start());
  }

  bool awaitConnected() {
    return eventually([&] { return app->Snapshot().service.connected; });
  }

  // Asks the server rather than the App, so a change counts only once the service has it. Sorting
  // frees the expected lists from the server's order, and a failed read gives an empty list.
  std::vector<std::string> listedNames() {
    std::vector<std::string> out;
    auto l = devicesForTest(*server, account);
    if (l) {
      for (const auto& d : *l) out.push_back(d.name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  FakeClock clock;
  TempDir dir;
  LocalService server;
  std::string account;
  std::shared_ptr<App> app;
};

TEST_F(AppServiceTest, ConnectsOnlyWhenSignedInAndNotRemoved) {
  struct Case {
    std::string name;
    bool account, removed, connection;
  };
  const Case cases[] = {
      {"signed out", false, false, false},
      {"removed", true, true, false},
      {"signed in", true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A data folder for each case keeps the account saved in one round out of the next.
    TempDir data;
    open(c.account, c.removed, data.path());
    // Having a connection and being connected are separate states: service() must give one right
    // after Start, while the snapshot may turn connected only later.
    auto conn = app->service();
    EXPECT_EQ(conn.has_value(), c.connection);
    if (!conn) {
      EXPECT_THAT(conn, FailsWith(Code::Unavailable, "Not signed in."));
    }
    if (c.connection) {
      EXPECT_TRUE(awaitConnected());
      EXPECT_EQ(encodeSnapshot(app->Snapshot())["service"].dump(), R"({"connected":true})");
    } else {
      EXPECT_EQ(encodeSnapshot(app->Snapshot())["service"].dump(), R"({"connected":false})");
    }
    // The App has to end here, before `data` goes out of scope and before the next open() assigns
    // `app`.
    close();
  }
}

TEST_F(AppServiceTest, RefusedSignInShowsInTheSnapshot) {
  svc::Faults f;
  f.refuseAuth = "the proof does not match";
  // Set before open(), so that the first sign-in to the service already meets the refusal.
  setFaultsForTest(*server, f);
  open(true);
  ASSERT_TRUE(eventually([&] { return !app->Snapshot().service.error.empty(); }));
  EXPECT_EQ(
      encodeSnapshot(app->Snapshot())["service"].dump(),
      R"({"connected":false,"error":"sign-in to the service failed: the proof does not match"})");
}

// The steps build on one another. The service's list goes from "Other" and "This one" to "Other"
// and "Studio", then to "Studio" alone, then to nothing.
TEST_F(AppServiceTest, RenameRemoveAndSignOut) {
  // This identity is only a key on the account; no App runs for it.
  auto other = IdentityFromSeed(std::array<uint8_t, 32>{9});
  ASSERT_TRUE(other);
  open(true);
  ASSERT_TRUE(addDeviceForTest(*server, account, PubText((*other)->pub), "Other"));
  ASSERT_TRUE(awaitConnected());

  auto renamed = call(*app, "rename_device", {{"name", "  Studio  "}});
  ASSERT_TRUE(renamed) << renamed.error().text();
  // Read without polling: the call must not return before the service has the new name, with the
  // spaces around it trimmed.
  EXPECT_EQ(listedNames(), (std::vector<std::string>{"Other", "Studio"}));

  auto unknown = call(*app, "remove_device", {{"id", "abcdefghijklmnop"}});
  ASSERT_FALSE(unknown);
  // The refusal comes from the service's answer to the request, which RemoveDevice hands back
  // unchanged.
  EXPECT_THAT(unknown, FailsWith(Code::Invalid, "the device is not on the account"));

  auto removed = call(*app, "remove_device", {{"id", (*other)->id}});
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_EQ(listedNames(), (std::vector<std::string>{"Studio"}));

  // This device's own ID signs it out.
  auto self = call(*app, "remove_device", {{"id", app->identity().id}});
  ASSERT_TRUE(self) << self.error().text();
  EXPECT_TRUE(listedNames().empty());
  auto snap = app->Snapshot();
  EXPECT_FALSE(snap.signedIn);
  // Leaving by one's own choice must not look like having been removed from the account.
  EXPECT_FALSE(snap.removed);
  EXPECT_FALSE(snap.account);
  EXPECT_FALSE(snap.service.connected);
  EXPECT_THAT(app->service(), FailsWith(Code::Unavailable, "Not signed in."));
  EXPECT_EQ(app->engine().getHub(), nullptr);
  EXPECT_TRUE(app->engine().Devices().empty());
  // forgetAccount ignores a failed save, so the state in memory does not prove that the account
  // left the disk; the file has to be read.
  auto saved = readRegularFile(dir.file("config.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->find("\"account\""), std::string::npos) << *saved;

  // Signed out, renaming stays local.
  ASSERT_TRUE(call(*app, "rename_device", {{"name", "Alone"}}));
  EXPECT_EQ(app->Snapshot().deviceName, "Alone");
}

}  // namespace
}  // namespace qmr
