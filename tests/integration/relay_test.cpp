// Three cores in one process on the real clock, each an App signed in to one account of an
// in-process qmr-service (all three online there) with its LAN transport on loopback. The
// beacons join Alpha and Beta, and Beta and Charlie, but not Alpha and Charlie: those two reach
// each other only through Beta, whose connectors relay them. Charlie joins Alpha's folder and
// files sync both ways through Beta, which never syncs the folder itself. Then Alpha and
// Charlie sight each other: a LAN link replaces the relayed one and Beta's relay streams go.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/account/config.h"
#include "core/account/encoding.h"
#include "core/base/state_file.h"
#include "core/bridge/app.h"
#include "core/bridge/dispatcher.h"
#include "core/net/lan_net.h"
#include "services/server_testing.h"
#include "tests/support/await.h"
#include "tests/support/lan_core.h"
#include "tests/support/local_service.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_files.h"

namespace qmr {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kFolderID[] = "5eedf01de7000002";

// Every file below `root` (relative path -> contents).
std::map<std::string, std::string> treeOf(const std::string& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::end(it); it.increment(ec)) {
    if (ec) break;
    if (it->is_regular_file()) {
      out[fs::relative(it->path(), root).string()] = readFile(it->path().string());
    }
  }
  return out;
}

struct Core : LanCore {
  Core(uint8_t seed, std::string n) : LanCore(std::move(n)), seed(seed) {
    std::array<uint8_t, 32> s{};
    s.fill(seed);
    ident = *IdentityFromSeed(s);
    key = "plain1:" + base64Std(s);
  }
  uint8_t seed;
  std::string key;
  std::shared_ptr<const Identity> ident;
  TempDir tree;

  const std::string& id() const { return ident->id; }
  std::string shared() { return tree.file("Shared"); }

  // Opens the core signed in to `account` at `service`; with the folder when `owner`.
  Result<> open(const std::string& account, const std::string& service, bool owner) {
    EXPECT_TRUE(writeStateFile(dir.file("device.key"), key));
    Config c;
    c.deviceID = id();
    c.name = name;
    c.account = Account{account, "test", "", false};
    c.path = dir.file("config.json");
    if (owner) {
      fs::create_directories(shared());
      c.folders = {Folder{kFolderID, "Shared", shared(), ""}};
    }
    EXPECT_TRUE(c.save());

    AppOptions o = lanOptions("127.0.0.1");
    o.Service = service;
    auto a = OpenApp(dir.path(), o, realClock());
    if (!a) return a.error();
    app = *a;
    return app->Start();
  }

  // This core's snapshot row of device `deviceID`, or null.
  ordered_json row(const std::string& deviceID) {
    for (const auto& d : app->Snapshot().devices) {
      if (d.value("id", "") == deviceID) return d;
    }
    return nullptr;
  }
  std::string pathTo(const Core& other) {
    auto li = eng().link(other.id());
    return li ? String(li->path()) : "";
  }
};

class RelayCores : public testing::Test {
 protected:
  void SetUp() override {
    auto s = server.start();
    ASSERT_TRUE(s) << s.error().text();
    auto acct = createAccountForTest(*server);
    ASSERT_TRUE(acct);
    account = *acct;
    for (Core* c : {&A, &B, &C}) {
      ASSERT_TRUE(addDeviceForTest(*server, account, PubText(c->ident->pub), c->name));
    }
  }
  void TearDown() override {
    for (Core* c : {&A, &B, &C}) c->close();
  }

  // Both ends hold one link to each other, with this path text and the same link ID.
  bool linkedBy(Core& x, Core& y, const std::string& path) {
    auto a = x.eng().link(y.id());
    auto b = y.eng().link(x.id());
    return a && b && String(a->path()) == path && String(b->path()) == path && a->id() == b->id();
  }

  LocalService server;
  std::string account;
  Core A{61, "Alpha"}, B{62, "Beta"}, C{63, "Charlie"};
};

TEST_F(RelayCores, TwoDevicesLinkThroughAThirdSyncAndMoveToTheLanWhenTheyMeet) {
  LogCapture log;
  fs::create_directories(A.shared());
  ASSERT_TRUE(writeFile(A.shared() + "/hello.txt", "Hello from Alpha.\n"));
  ASSERT_TRUE(A.open(account, server->url(), true).has_value());
  ASSERT_TRUE(B.open(account, server->url(), false).has_value());
  ASSERT_TRUE(C.open(account, server->url(), false).has_value());
  for (Core* c : {&A, &B, &C}) {
    ASSERT_TRUE(waitOnlineForTest(*server, account, c->id(), true, 30s));
  }
  // Beta hears both and is heard by both; Alpha and Charlie never hear each other.
  A.targets->set({B.beaconAddr()});
  C.targets->set({B.beaconAddr()});
  B.targets->set({A.beaconAddr(), C.beaconAddr()});

  const std::string viaB = "relay via " + B.id();
  ASSERT_TRUE(eventually([&] { return linkedBy(A, C, viaB); }, 60s, 20ms))
      << A.pathTo(C) << " / " << C.pathTo(A);
  EXPECT_EQ(A.pathTo(B).substr(0, 4), "lan ");
  EXPECT_EQ(C.pathTo(B).substr(0, 4), "lan ");
  auto row = A.row(C.id());
  EXPECT_EQ(row.value("state", ""), "relay");
  EXPECT_EQ(row.value("text", ""), "Connected through Beta");
  EXPECT_EQ(row.value("via", ""), "Beta");
  EXPECT_EQ(row.value("path", ""), viaB);
  EXPECT_EQ(C.row(A.id()).value("state", ""), "relay");
  EXPECT_GE(log.count("relaying between "), 1);
  for (const auto& m : log.messages()) {
    if (m.starts_with("relaying between ")) {
      EXPECT_TRUE(m == "relaying between Alpha and Charlie" ||
                  m == "relaying between Charlie and Alpha")
          << m;
    }
  }

  // Charlie joins Alpha's folder through the relayed link; files go both ways.
  const std::string onC = C.shared();
  ASSERT_TRUE(eventually([&] { return !C.run("snapshot")["available"].is_null(); }, 60s, 20ms));
  EXPECT_TRUE(C.run("join_folder", {{"id", kFolderID}, {"path", onC}}).is_null());
  ASSERT_TRUE(
      eventually([&] { return readFile(onC + "/hello.txt") == "Hello from Alpha.\n"; }, 60s, 20ms))
      << C.eng().Status(kFolderID);
  ASSERT_TRUE(writeFile(onC + "/reply.txt", "Hello back from Charlie.\n"));
  ASSERT_TRUE(eventually(
      [&] { return readFile(A.shared() + "/reply.txt") == "Hello back from Charlie.\n"; }, 60s,
      20ms));
  ASSERT_TRUE(eventually(
      [&] {
        return A.eng().Status(kFolderID) == "Up to date" &&
               C.eng().Status(kFolderID) == "Up to date";
      },
      60s, 20ms))
      << A.eng().Status(kFolderID) << " / " << C.eng().Status(kFolderID);
  EXPECT_EQ(treeOf(A.shared()), treeOf(onC));
  EXPECT_EQ(treeOf(onC).size(), 2u);
  EXPECT_FALSE(B.eng().HasFolder(kFolderID));  // Beta carries the bytes, never the folder
  EXPECT_TRUE(B.eng().Folders().empty());
  EXPECT_TRUE(linkedBy(A, C, viaB));

  // Alpha and Charlie meet on the LAN: that link replaces the relayed one, and the relay's
  // streams end.
  auto bToA = B.eng().link(A.id());
  auto bToC = B.eng().link(C.id());
  ASSERT_TRUE(bToA && bToC);
  EXPECT_GE(bToA->handlers + bToC->handlers, 1);  // the splice runs on one of them
  A.targets->set({B.beaconAddr(), C.beaconAddr()});
  C.targets->set({B.beaconAddr(), A.beaconAddr()});
  ASSERT_TRUE(
      eventually([&] { return A.pathTo(C).starts_with("lan ") && C.pathTo(A).starts_with("lan "); },
                 60s, 20ms))
      << A.pathTo(C) << " / " << C.pathTo(A);
  EXPECT_TRUE(eventually([&] { return A.eng().link(C.id())->id() == C.eng().link(A.id())->id(); }));
  // What stays at Beta is each device's control stream.
  EXPECT_TRUE(eventually([&] { return bToA->handlers == 1 && bToC->handlers == 1; }, 30s, 20ms))
      << bToA->handlers << " " << bToC->handlers;
  EXPECT_TRUE(eventually([&] {
    return A.row(C.id()).value("state", "") == "lan" && C.row(A.id()).value("state", "") == "lan";
  }));
  EXPECT_EQ(A.row(C.id()).value("text", ""), "Connected on this network");

  // An edit still syncs over the new link.
  ASSERT_TRUE(writeFile(A.shared() + "/hello.txt", "Hello again.\n"));
  ASSERT_TRUE(
      eventually([&] { return readFile(onC + "/hello.txt") == "Hello again.\n"; }, 60s, 20ms));
  ASSERT_TRUE(eventually(
      [&] {
        return A.eng().Status(kFolderID) == "Up to date" &&
               C.eng().Status(kFolderID) == "Up to date";
      },
      60s, 20ms));
  EXPECT_EQ(treeOf(A.shared()), treeOf(onC));
  EXPECT_TRUE(B.eng().Folders().empty());
}

}  // namespace
}  // namespace qmr
