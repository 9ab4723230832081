// Two cores in one process on the real clock, each an App driven through its methods as the
// app drives it, linked by their LAN transports on loopback (listeners on 127.0.0.1, beacons
// sent to each other's beacon port there). A offers a folder it adds; B joins it at the suggested
// place and the files sync; a file A deletes is kept among B's recovered files, and restoring it
// brings it back on both; B deletes another copy; B removes itself from the account, which signs it
// out and ends the link. Each core has a home folder of its own (HOME is switched around the
// calls that read it), so the suggested place on B mirrors A's.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "core/bridge/app.h"
#include "core/bridge/dispatcher.h"
#include "core/net/lan_net.h"
#include "tests/support/home_env.h"
#include "tests/support/lan_core.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_files.h"

namespace qmr {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kAccount[] = "demo-account";

struct Core : LanCore {
  using LanCore::LanCore;
  TempDir home;

  std::string id() { return eng().ID(); }
  Result<> open() {
    auto a = OpenApp(dir.path(), lanOptions("127.0.0.1"));
    if (!a) return a.error();
    app = *a;
    eng().withConfig([&](Config& c) { c.name = name; });
    if (auto r = app->Start(); !r) return r;
    // Signed in only now: no coordination-service connection is tried (there is none here),
    // while the beacons carry the account.
    eng().withConfig([&](Config& c) { c.account = Account{kAccount, "email", "", false}; });
    return {};
  }

  // Awaits `cond`, re-checked after every change this core reports (or 100 ms without one);
  // the limit only keeps a broken build from hanging.
  template <class F>
  bool await(F cond, std::chrono::seconds limit = 60s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
      if (std::chrono::steady_clock::now() > until) return false;
      app->WaitChanged(100ms);
    }
    return true;
  }
};

class JoinAndRecover : public testing::Test {
 protected:
  void TearDown() override {
    homeFor.reset();
    B.close();
    A.close();
  }
  void asHomeOf(Core& c) {
    homeFor.reset();
    homeFor.emplace(c.home.path());
  }
  // The first entry of B's "recovered" reply whose "rel" is `rel`, or null.
  ordered_json recoveredOnB(const std::string& rel) {
    auto list = B.run("recovered");
    if (!list.is_array()) return nullptr;
    for (const auto& f : list) {
      if (f["rel"] == rel) return f;
    }
    return nullptr;
  }

  Core A{"Alpha"}, B{"Bravo"};
  std::optional<HomeFor> homeFor;
};

TEST_F(JoinAndRecover, AddJoinSyncDeleteRestoreAndSignOut) {
  ASSERT_TRUE(A.open().has_value());
  ASSERT_TRUE(B.open().has_value());
  A.eng().SetDevices({A.device(), B.device()});
  B.eng().SetDevices({A.device(), B.device()});
  A.targets->set({B.beaconAddr()});
  B.targets->set({A.beaconAddr()});
  ASSERT_TRUE(A.await([&] { return A.eng().link(B.id()) && B.eng().link(A.id()); }));

  // A adds a folder of its home that already holds files.
  const std::string onA = A.home.path() + "/Work/Docs";
  ASSERT_TRUE(makeDirs(onA + "/sub"));
  ASSERT_TRUE(writeFile(onA + "/keep.txt", "kept"));
  ASSERT_TRUE(writeFile(onA + "/sub/back.txt", "bring me back"));
  ASSERT_TRUE(writeFile(onA + "/gone.txt", "not wanted"));
  asHomeOf(A);
  EXPECT_EQ(A.run("check_folder", {{"path", onA}})["note"],
            "It already contains 3 items. They will be copied to your other devices too.");
  EXPECT_TRUE(A.run("add_folder", {{"path", onA + "/"}}).is_null());
  auto folders = A.run("snapshot")["folders"];
  ASSERT_TRUE(folders.is_array());
  ASSERT_EQ(folders.size(), 1u);
  const std::string folderID = folders[0]["id"];
  EXPECT_EQ(folders[0]["label"], "Docs");
  EXPECT_EQ(folders[0]["path"], onA);

  // B sees the offer, suggested at the same place below its own home, and joins it there.
  asHomeOf(B);
  ordered_json offer;
  ASSERT_TRUE(B.await([&] {
    auto available = B.run("snapshot")["available"];
    if (!available.is_array() || available.empty()) return false;
    offer = available[0];
    return true;
  }));
  EXPECT_EQ(offer["id"], folderID);
  EXPECT_EQ(offer["label"], "Docs");
  EXPECT_EQ(offer["rel"], "Work/Docs");
  EXPECT_EQ(offer["from"], "Alpha");
  EXPECT_EQ(offer["reachable"], true);
  const std::string onB = offer["suggested_path"];
  EXPECT_EQ(onB, B.home.path() + "/Work/Docs");
  EXPECT_TRUE(B.run("join_folder", {{"id", folderID}, {"path", onB}}).is_null());
  EXPECT_TRUE(B.run("snapshot")["available"].is_null());
  ASSERT_TRUE(B.await([&] {
    return readFile(onB + "/keep.txt") == "kept" &&
           readFile(onB + "/sub/back.txt") == "bring me back" &&
           readFile(onB + "/gone.txt") == "not wanted";
  }));
  EXPECT_TRUE(B.run("recovered").is_null());

  // A deletes two files: B keeps its copies among the recovered files.
  ASSERT_TRUE(fs::remove(onA + "/sub/back.txt"));
  ASSERT_TRUE(fs::remove(onA + "/gone.txt"));
  ordered_json back, gone;
  ASSERT_TRUE(B.await([&] {
    back = recoveredOnB("sub/back.txt");
    gone = recoveredOnB("gone.txt");
    return !back.is_null() && !gone.is_null();
  }));
  EXPECT_FALSE(exists(onB + "/sub/back.txt"));
  EXPECT_FALSE(exists(onB + "/gone.txt"));
  EXPECT_EQ(back["folder"], "Docs");
  EXPECT_EQ(back["folder_id"], folderID);
  EXPECT_EQ(back["name"], "back.txt");
  EXPECT_EQ(back["size"], 13);
  EXPECT_EQ(back["expires"].get<int64_t>() - back["when"].get<int64_t>(), 2592000000);
  const std::string backCopy = back["path"];
  EXPECT_TRUE(backCopy.starts_with(B.dir.path() + "/trash/" + folderID + "/sub/back ("))
      << backCopy;

  // Restoring it on B puts it back there, and the sync brings it back on A.
  EXPECT_EQ(B.run("restore_recovered", {{"path", backCopy}}),
            ordered_json({{"path", onB + "/sub/back.txt"}}));
  EXPECT_EQ(readFile(onB + "/sub/back.txt"), "bring me back");
  EXPECT_FALSE(exists(backCopy));
  ASSERT_TRUE(A.await([&] { return readFile(onA + "/sub/back.txt") == "bring me back"; }));

  // Deleting the other copy removes it for good.
  const std::string goneCopy = gone["path"];
  EXPECT_TRUE(B.run("delete_recovered", {{"path", goneCopy}}).is_null());
  EXPECT_FALSE(exists(goneCopy));
  EXPECT_TRUE(recoveredOnB("gone.txt").is_null());
  EXPECT_FALSE(exists(onA + "/gone.txt"));
  EXPECT_FALSE(exists(onB + "/gone.txt"));

  // B removes itself: signed out, it lists no devices, and the link ends at both ends.
  EXPECT_TRUE(B.run("remove_device", {{"id", B.id()}}).is_null());
  auto snap = B.run("snapshot");
  EXPECT_EQ(snap["signed_in"], false);
  EXPECT_TRUE(snap["devices"].is_null());
  ASSERT_TRUE(A.await([&] { return !A.eng().link(B.id()) && !B.eng().link(A.id()); }));
  // Its folder and the files in it stay.
  EXPECT_EQ(B.run("snapshot")["folders"].size(), 1u);
  EXPECT_EQ(readFile(onB + "/keep.txt"), "kept");
}

}  // namespace
}  // namespace qmr
