/*
 * Runs an app on temporary directories and a fake clock, feeds its engine folders, peers and
 * config, and compares the resulting document as text, so key order, omitted keys and nulls are
 * checked too. SetUp opens and starts the app, text() fetches the snapshot through the dispatcher,
 * and doc() builds the expected text around the parts a test cares about. The last test needs no
 * app: it encodes a record filled by hand.
 */
#include "core/bridge/snapshot.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "core/base/make_dirs.h"
#include "core/base/state_file.h"
#include "core/bridge/app.h"
#include "core/bridge/dispatcher.h"
#include "core/sync/folder_state.h"
#include "core/sync/index_file.h"
#include "tests/support/engine_rig.h"
#include "tests/support/fake_clock.h"
#include "tests/support/home_env.h"
#include "tests/support/temp_dir.h"

namespace qmr {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

FolderInfo info(std::string id, std::string label, std::string rel = "", int64_t gen = 1) {
  return FolderInfo{std::move(id), std::move(label), std::move(rel), gen};
}

PeerState holding(std::string name, std::vector<FolderInfo> folders) {
  PeerState s;
  s.Name = std::move(name);
  s.Folders = std::move(folders);
  return s;
}

// A deleted entry can be given a size, so that a deletion wrongly counted would show up in the
// byte total.
Entry entry(int64_t size, bool deleted = false, bool dir = false) {
  Entry e;
  e.Size = size;
  e.MTime = 1'700'000'000'000'000'000;
  e.Deleted = deleted;
  e.Dir = dir;
  e.Origin = *intern("0123456789abcdef");
  return e;
}

class SnapshotTest : public testing::Test {
 protected:
  void SetUp() override {
    AppOptions o;
    // With -1 for each port no transport or listener reports one, which is why doc() can expect an
    // empty network object.
    o.Engine.LANPort = o.Engine.BeaconPort = o.Engine.UDPPort = -1;
    auto a = OpenApp(data.path(), o, clock);
    ASSERT_TRUE(a.has_value()) << a.error().text();
    app = *a;
    ASSERT_TRUE(app->Start().has_value());
    // doc() has "desk" written into it, so every comparison with it needs this name.
    eng().withConfig([](Config& c) { c.name = "desk"; });
  }
  void TearDown() override {
    // TearDown runs even when an assertion ended SetUp early, and then there may be no app to
    // stop.
    if (!app) return;
    // The engine's tasks run on the fake clock: they must end before it goes.
    auto tasks = app->engine().tasks();
    // The task handle was taken first because the engine cannot be reached through app after the
    // reset; the wait can therefore come last.
    app->Stop();
    app.reset();
    EXPECT_TRUE(tasks->waitIdle(std::chrono::seconds(20)));
  }
  Engine& eng() { return app->engine(); }
  // The snapshot as the "snapshot" method writes it.
  std::string text() {
    auto r = call(*app, "snapshot", {});
    EXPECT_TRUE(r.has_value());
    // After an error the empty text makes the caller's comparison fail as well, instead of
    // dereferencing a missing result.
    return r ? dumpJson(*r) : "";
  }
  // The document's keys around the folders, offers and status rows given (their JSON text or
  // null).
  std::string doc(const std::string& account, const std::string& folders,
                  const std::string& available, int recovered = 0,
                  const std::string& devices = "null") {
    // Doubled braces are fmt's escape for a single one. The account argument is a run of keys
    // without outer braces or a trailing comma, since it is placed straight after the opening
    // brace.
    return fmt::format(
        R"({{{},"device_id":"{}","device_name":"desk","providers":null,)"
        R"("service":{{"connected":false}},"folders":{},"available":{},"devices":{},)"
        R"("recovered":{},"network":{{}}}})",
        account, app->identity().id, folders, available, devices, recovered);
  }
  // Writes an index file for `id` before its folder starts.
  void writeIndex(const std::string& id, int64_t gen, const Index& files) {
    // A failed ASSERT leaves only this helper; the test that called it goes on.
    ASSERT_TRUE(makeDirs(data.file("index")).has_value());
    ASSERT_TRUE(writeStateFile(data.file("index/" + id + ".json"), encodeIndexFile(gen, files))
                    .has_value());
  }

  TempDir data, tree, home;
  // Built from home.path(), so home must be declared before it. Suggested paths then fall under
  // the temporary home, where the tests can predict them.
  HomeFor homeEnv{home.path()};
  FakeClock clock;
  std::shared_ptr<App> app;
  std::shared_ptr<const Identity> b = testIdentity(2), c = testIdentity(3), d = testIdentity(4);
};

TEST_F(SnapshotTest, SignedOutAndNothingSynced) {
  EXPECT_EQ(text(), doc(R"("signed_in":false,"removed":false)", "null", "null"));
}

TEST_F(SnapshotTest, AccountStates) {
  struct Case {
    const char* name;
    std::optional<Account> account;
    bool removed;
    std::string want;
  };
  const Case cases[] = {
      {"no account", std::nullopt, false, R"("signed_in":false,"removed":false)"},
      {"signed in", Account{"u1", "email", "Ann", true}, false,
       R"("signed_in":true,"removed":false,)"
       R"("account":{"id":"u1","provider":"email","display":"Ann","varnel":true})"},
      {"removed", Account{"u1", "apple", "", false}, true,
       R"("signed_in":false,"removed":true,"account":{"id":"u1","provider":"apple"})"},
      {"removed without account", std::nullopt, true, R"("signed_in":false,"removed":true)"},
  };
  for (const auto& c : cases) {
    // Each case sets both fields, so nothing carries over from the case before, though the app is
    // shared.
    eng().withConfig([&](Config& cfg) {
      cfg.account = c.account;
      cfg.removed = c.removed;
    });
    EXPECT_EQ(text(), doc(c.want, "null", "null")) << c.name;
  }
}

TEST_F(SnapshotTest, MissingFolderKeepsItsCountsAndSaysSoOverAnyStatus) {
  // Only the entries of 5 and 7 bytes are live files: 2 files and 12 bytes. The plain directory,
  // the deletion of 100 bytes and the deleted directory add nothing.
  writeIndex("f1", 5,
             {{"a.txt", entry(5)},
              {"b/c.txt", entry(7)},
              {"b", entry(0, false, true)},
              {"gone.txt", entry(100, true)},
              {"olddir", entry(0, true, true)}});
  std::string gone = tree.file("gone");
  std::string file = tree.file("file");
  std::string here = tree.file("here");
  std::ofstream(file) << "x";
  fs::create_directories(here);
  fs::create_directory_symlink(here, tree.file("link"));
  eng().startFolder(Folder{"f1", "Docs", gone, ""});
  eng().startFolder(Folder{"f2", "Elsewhere", file, ""});
  eng().startFolder(Folder{"f3", "Fine", tree.file("link"), ""});
  for (const char* id : {"f1", "f2", "f3"}) {
    // Waiting for the first scan keeps it from racing the comparison. It also shows that scanning
    // a missing root does not wipe the counts loaded from the index.
    ASSERT_TRUE(eng().folder(id)->awaitScansForTest(1, 20s)) << id;
  }
  // Set after the scan, so this progress text is the one "Folder not found" has to replace.
  eng().setStatus("f1", "Syncing with Bee (1 of 2)");
  std::string folders = fmt::format(
      R"([{{"id":"f1","label":"Docs","path":"{}","status":"Folder not found","files":2,)"
      R"("bytes":12,"on_devices":null,"missing":true}},)"
      R"({{"id":"f2","label":"Elsewhere","path":"{}","status":"Folder not found","files":0,)"
      R"("bytes":0,"on_devices":null,"missing":true}},)"
      R"({{"id":"f3","label":"Fine","path":"{}","status":"Not on any other computer yet",)"
      R"("files":0,"bytes":0,"on_devices":null}}])",
      gone, file, tree.file("link"));
  EXPECT_EQ(text(), doc(R"("signed_in":false,"removed":false)", folders, "null"));
}

TEST_F(SnapshotTest, HoldersAndOffers) {
  ASSERT_TRUE(eng().AddFolder(Folder{"f1", "Docs", tree.file("docs"), ""}).has_value());
  eng().SetDevices({deviceOf(*b, "b"), deviceOf(*c, "A")});
  // 2^53 + 1 is the first whole number a double cannot hold; a trip through one would print
  // 9007199254740992 instead of the expected 9007199254740993.
  constexpr int64_t kBig = (int64_t{1} << 53) + 1;
  // b lists f1 twice; d is not on the device list and announced no name.
  eng().onPeerState(b->id, holding("bee", {info("f1", "Docs"), info("f1", "Docs"),
                                           info("up", "Up & Away", "../up", 3)}));
  // The names announced here and above, "cee" and "bee", must not appear: the device list's "A"
  // and "b" win.
  eng().onPeerState(c->id, holding("cee", {info("f1", "Docs"), info("big", "big", "Work/Big", kBig),
                                           info("plain", "Plain")}));
  // Still counted as a holder of f1, under "another device", but its folder fromD is not expected
  // among the offers.
  eng().onPeerState(d->id, holding("", {info("f1", "Docs"), info("fromD", "D")}));
  // One file under the trash directory of f1 is what makes the expected "recovered" 1.
  fs::create_directories(data.file("trash/f1/sub"));
  std::ofstream(data.file("trash/f1/sub/x.txt")) << "old";
  // Nobody is linked: the status names the holder with the smallest device ID.
  auto firstHolder = [&] {
    // The map sorts by device ID, so its first element is the smallest without the test assuming
    // how the generated IDs compare.
    std::map<std::string, std::string> names = {
        {b->id, "b"}, {c->id, "A"}, {d->id, "another device"}};
    return names.begin()->second;
  };

  std::string folders = fmt::format(
      R"([{{"id":"f1","label":"Docs","path":"{}","status":"Waiting to reach {}","files":0,)"
      R"("bytes":0,"on_devices":["A","another device","b","b"]}}])",
      tree.file("docs"), firstHolder());
  // f1 is absent because this device already has it. "Work/Big" is appended to the home directory
  // as it stands, "../up" gives way to the label, and an offer without a rel uses its label too.
  std::string available = fmt::format(
      R"([{{"id":"big","label":"big","rel":"Work/Big","gen":9007199254740993,"from":"A",)"
      R"("from_id":"{c}","reachable":false,"suggested_path":"{h}/Work/Big"}},)"
      R"({{"id":"plain","label":"Plain","gen":1,"from":"A","from_id":"{c}","reachable":false,)"
      R"("suggested_path":"{h}/Plain"}},)"
      R"({{"id":"up","label":"Up & Away","rel":"../up","gen":3,"from":"b","from_id":"{b}",)"
      R"("reachable":false,"suggested_path":"{h}/Up & Away"}}])",
      fmt::arg("b", b->id), fmt::arg("c", c->id), fmt::arg("h", home.path()));
  // The listed devices in name order; neither online nor sighted, so both offline.
  std::string devices =
      fmt::format(R"([{{"id":"{}","name":"A","state":"offline","text":"Offline"}},)"
                  R"({{"id":"{}","name":"b","state":"offline","text":"Offline"}}])",
                  c->id, b->id);
  EXPECT_EQ(text(), doc(R"("signed_in":false,"removed":false)", folders, available, 1, devices));
}

TEST_F(SnapshotTest, InvalidTextIsReplacedNeverThrown) {
  eng().SetDevices({deviceOf(*b, "b\xff")});
  eng().onPeerState(b->id, holding("", {info("x", "a\xc3")}));
  std::string got = text();
  // The literal is split because a raw string does not process escapes; the middle piece is the
  // UTF-8 form of U+FFFD, the replacement character.
  EXPECT_NE(got.find(R"("label":"a)"
                     "\xef\xbf\xbd"
                     R"(")"),
            std::string::npos)
      << got;
  // The peer announced an empty name, so "from" carries the damaged name from the device list.
  EXPECT_NE(got.find(R"("from":"b)"
                     "\xef\xbf\xbd"
                     R"(")"),
            std::string::npos)
      << got;
}

TEST(EncodeSnapshot, NetworkKeysAndServiceError) {
  Snapshot s;
  s.deviceID = "me";
  s.providers = {{"google", "Google"}};
  s.signingIn = "Google";
  s.signInError = "cancelled";
  s.service = {true, "slow"};
  // The two ports differ so that swapping them would fail the comparison; the order is nat,
  // portMap, nat64, udpPort, tcpPort.
  s.network = {"easy", "mapped", true, 47782, 47781};
  EXPECT_EQ(dumpJson(encodeSnapshot(s)),
            R"({"signed_in":false,"removed":false,"device_id":"me","device_name":"",)"
            R"("providers":[{"id":"google","name":"Google"}],"signing_in":"Google",)"
            R"("sign_in_error":"cancelled","service":{"connected":true,"error":"slow"},)"
            R"("folders":null,"available":null,"devices":null,"recovered":0,)"
            R"("network":{"nat":"easy","port_map":"mapped","nat64":true,"udp_port":47782,)"
            R"("tcp_port":47781}})");
}

}  // namespace
}  // namespace qmr
