// Two cores, A and B, each an App with its own data directory and no network port, joined by a
// real link (TLS 1.3 and the multiplexer over a kernel socket pair, each side checking the
// other with its engine's trust rule), on one fake clock: a folder A syncs is offered to B,
// a deletion on A changes what B is offered, B's taking the folder up shows on A, and A's
// status follows the link.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "core/base/fd.h"
#include "core/base/tcp_conn.h"
#include "core/bridge/app.h"
#include "core/bridge/dispatcher.h"
#include "core/sync/folder_state.h"
#include "tests/support/await.h"
#include "tests/support/engine_rig.h"
#include "tests/support/home_env.h"
#include "tests/support/link_pair.h"

namespace qmr {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Sets both times of `path` to the wall time `t`.
void setMTime(const std::string& path, WallTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = ns / 1'000'000'000;
  ts[0].tv_nsec = ts[1].tv_nsec = ns % 1'000'000'000;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
}

class TwoCores : public testing::Test {
 protected:
  struct Core {
    TempDir dir;
    std::shared_ptr<App> app;
    Engine& eng() { return app->engine(); }
    const std::shared_ptr<const Identity>& ident() { return eng().options().Identity; }
    Device device(std::string name) {
      Device d;
      d.ID = ident()->id;
      d.Name = std::move(name);
      d.Pub = PubText(ident()->pub);
      return d;
    }
    // The snapshot as the "snapshot" method hands it back.
    ordered_json snapshot() {
      auto r = call(*app, "snapshot", {});
      return r ? *r : ordered_json();
    }
  };

  void SetUp() override {
    for (auto [core, name] : {std::pair{&A, "Alpha"}, std::pair{&B, "Bravo"}}) {
      AppOptions o;
      o.Engine.LANPort = o.Engine.BeaconPort = o.Engine.UDPPort = -1;  // "no_listen"
      o.noConnectorForTest = true;  // every link here is made by hand
      auto a = OpenApp(core->dir.path(), o, clock);
      ASSERT_TRUE(a.has_value()) << a.error().text();
      core->app = *a;
      core->eng().withConfig([&](Config& c) { c.name = std::string(name) + " (own name)"; });
      ASSERT_TRUE(core->app->Start().has_value());
    }
    for (auto* core : {&A, &B}) core->eng().SetDevices({A.device("Alpha"), B.device("Bravo")});
  }
  void TearDown() override {
    for (auto* core : {&A, &B}) {
      if (!core->app) continue;
      auto tasks = core->eng().tasks();
      core->app->Stop();
      EXPECT_TRUE(tasks->waitIdle(20s));
    }
  }

  // A real link from A to B (TLS and the multiplexer over a kernel socket pair), registered at
  // both ends.
  std::shared_ptr<Link> linkAB() {
    LinkPairOptions o;
    o.clock = &clock;
    o.dialler = A.ident();
    o.acceptor = B.ident();
    o.diallerTrust = A.eng().trustFunc();
    o.acceptorTrust = B.eng().trustFunc();
    o.expected = B.ident()->id;
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      ADD_FAILURE() << "socketpair: " << std::strerror(errno);
      return nullptr;
    }
    auto dial = connFromFd(Fd(sv[0]), clock);
    auto accept = connFromFd(Fd(sv[1]), clock);
    EXPECT_TRUE(dial && accept);
    if (!dial || !accept) return nullptr;
    auto pair = linkPairOver(*dial, *accept, o);
    EXPECT_TRUE(pair.has_value()) << pair.error().text();
    if (!pair) return nullptr;
    A.eng().addLink(pair->dialler);
    B.eng().addLink(pair->acceptor);
    EXPECT_TRUE(A.eng().link(B.ident()->id));
    EXPECT_TRUE(B.eng().link(A.ident()->id));
    return pair->dialler;
  }

  // Awaits `cond`, moving the clock only through the control senders' short pauses (a change
  // goes out 150 ms after its kick), so no longer timer or deadline passes on the way.
  template <class F>
  bool drive(F cond) {
    return eventually([&] {
      if (cond()) return true;
      for (Time x : clock.waiterDeadlines()) {
        if (x > clock.now() && x <= clock.now() + kKickPause) {
          clock.advance(x - clock.now());
          break;
        }
      }
      return false;
    });
  }

  static ordered_json rowOf(const ordered_json& list, const std::string& id) {
    if (!list.is_array()) return nullptr;
    for (const auto& row : list) {
      if (row["id"] == id) return row;
    }
    return nullptr;
  }

  FakeClock clock;
  TempDir home, tree;
  HomeFor homeEnv{home.path()};
  Core A, B;
};

TEST_F(TwoCores, OfferDeletionTakeUpAndLinkLoss) {
  // A syncs a folder in its home folder holding two files last changed an hour ago.
  std::string shared = home.path() + "/Shared";
  fs::create_directories(shared);
  for (const char* name : {"keep.txt", "doomed.txt"}) {
    std::ofstream(shared + "/" + name) << "contents of " << name;
    setMTime(shared + "/" + name, clock.wallNow() - 1h);
  }
  ASSERT_TRUE(A.app->AddFolder(shared + "/").has_value());
  auto folders = A.eng().Folders();
  ASSERT_EQ(folders.size(), 1u);
  auto folder = folders[0];
  const std::string id = folder->ID();
  ASSERT_TRUE(folder->awaitScansForTest(1, 20s));
  ASSERT_EQ(folder->snapshot().size(), 2u);
  const int64_t gen = folder->Gen();

  auto link = linkAB();
  ASSERT_TRUE(link);

  // B is offered the folder: reachable, from A, with A's generation.
  auto offer = [&](int64_t g) {
    return fmt::format(
        R"({{"id":"{}","label":"Shared","rel":"Shared","gen":{},"from":"Alpha","from_id":"{}",)"
        R"("reachable":true,"suggested_path":"{}/Shared"}})",
        id, g, A.ident()->id, home.path());
  };
  ASSERT_TRUE(drive([&] { return dumpJson(rowOf(B.snapshot()["available"], id)) == offer(gen); }))
      << B.snapshot().dump();
  // A's folder is on no other device yet.
  auto row = rowOf(A.snapshot()["folders"], id);
  EXPECT_EQ(row["status"], "Not on any other computer yet");
  EXPECT_TRUE(row["on_devices"].is_null());
  EXPECT_EQ(row["files"], 2);

  // A deletion on A: the watcher's quiet time, the scan that first misses the file, and the
  // follow-up scan 2.5 s later that records the deletion and a new generation.
  uint64_t arms = folder->armsForTest();
  uint64_t scans = folder->scansForTest();
  fs::remove(shared + "/doomed.txt");
  ASSERT_TRUE(folder->awaitArmsForTest(arms + 1, 20s));
  clock.advance(400ms);
  ASSERT_TRUE(folder->awaitScansForTest(scans + 1, 20s));
  EXPECT_EQ(folder->missingForTest().size(), 1u);
  EXPECT_EQ(folder->Gen(), gen);
  clock.advance(2500ms);
  ASSERT_TRUE(folder->awaitScansForTest(scans + 2, 20s));
  const int64_t gen2 = folder->Gen();
  ASSERT_NE(gen2, gen);
  EXPECT_TRUE(folder->snapshot().at("doomed.txt").Deleted);
  ASSERT_TRUE(drive([&] { return dumpJson(rowOf(B.snapshot()["available"], id)) == offer(gen2); }))
      << B.snapshot().dump();
  EXPECT_EQ(rowOf(A.snapshot()["folders"], id)["files"], 1);

  // B takes the folder up under the offered ID: no longer offered to B; on A it is held by B,
  // which is linked.
  std::string mine = tree.file("b-shared");
  ASSERT_TRUE(B.eng().AddFolder(Folder{id, "Shared", mine, homeRel(mine)}).has_value());
  ASSERT_TRUE(drive([&] {
    auto r = rowOf(A.snapshot()["folders"], id);
    return r["status"] == "Up to date" && r["on_devices"] == ordered_json::array({"Bravo"});
  })) << A.snapshot().dump();
  EXPECT_TRUE(B.snapshot()["available"].is_null());
  EXPECT_EQ(rowOf(B.snapshot()["folders"], id)["on_devices"], ordered_json::array({"Alpha"}));

  // B pulls A's file. Once each side has pulled what the other announced and no pull runs,
  // closing the link cuts nothing short (a pull cut short keeps its problem text).
  auto syncedFrom = [&](Core& at, Core& peer) -> int64_t {
    auto p = at.eng().peerInfo(peer.ident()->id);
    if (!p || !p->synced.contains(id)) return 0;
    return p->synced.at(id);
  };
  ASSERT_TRUE(drive([&] {
    auto fa = A.eng().folder(id), fb = B.eng().folder(id);
    return fa && fb && fs::exists(mine + "/keep.txt") && syncedFrom(A, B) == fb->Gen() &&
           syncedFrom(B, A) == fa->Gen() && A.eng().workersRunningForTest() == 0 &&
           B.eng().workersRunningForTest() == 0;
  })) << A.snapshot().dump()
      << B.snapshot().dump();
  EXPECT_FALSE(fs::exists(mine + "/doomed.txt"));

  // The link ends: A still knows B holds the folder, but cannot reach it.
  (void)link->close();
  ASSERT_TRUE(drive([&] {
    return rowOf(A.snapshot()["folders"], id)["status"] == "Waiting to reach Bravo";
  })) << A.snapshot().dump();
  EXPECT_EQ(rowOf(A.snapshot()["folders"], id)["on_devices"], ordered_json::array({"Bravo"}));
  EXPECT_TRUE(drive([&] { return !B.eng().link(A.ident()->id); }));
  EXPECT_EQ(rowOf(B.snapshot()["folders"], id)["status"], "Waiting to reach Alpha");
}

}  // namespace
}  // namespace qmr
