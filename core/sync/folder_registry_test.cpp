/*
 * Runs the engine's folder registry against real temporary directories, a fake clock and fake
 * links. A test first calls start(), since the engine used through the rig's `eng` comes from
 * there; it then feeds in device lists and peer states and compares the folder list, the
 * configuration file, the offers or the status text. Peer evaluation is replaced by a recorder, so
 * adding a folder shows which peers would be evaluated without a pull following from it. Folders
 * enter in three ways: addFolderForTest, startFolder, and AddFolder, which also makes the
 * directory and saves the configuration.
 */
#include "core/sync/folder_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/base/state_file.h"
#include "core/base/utf8.h"
#include "core/sync/engine.h"
#include "core/sync/folder_state.h"
#include "tests/support/await.h"
#include "tests/support/engine_rig.h"
#include "tests/support/fails_with.h"
#include "tests/support/fake_link.h"

namespace qmr {
namespace {

using namespace std::chrono_literals;
using qmr::testing::FailsWith;
namespace fs = std::filesystem;

// The default generation of 1 lets tests that do not care about generations leave it out; a test
// that tells two offers of one folder apart passes its own.
FolderInfo info(std::string id, std::string label, std::string rel = "", int64_t gen = 1) {
  return FolderInfo{std::move(id), std::move(label), std::move(rel), gen};
}

// The name given here is the one the peer announces, which can differ from its name in the device
// list; several tests give both to see which is shown.
PeerState holding(std::string name, std::vector<FolderInfo> folders) {
  PeerState s;
  s.Name = std::move(name);
  s.Folders = std::move(folders);
  return s;
}

// A file that cannot be read gives "", so a search for expected text fails as an ordinary check
// instead of ending the test program.
std::string fileText(const std::string& path) {
  auto t = readRegularFile(path);
  return t ? *t : "";
}

class FolderRegistry : public ::testing::Test {
 protected:
  // Runs before start(), so the engine comes up with a configuration path inside the rig's own
  // directory and with the recorder in place of evaluation.
  void SetUp() override {
    rig.cfg->path = rig.dir.file("config.json");
    // The recorder shares the lock m with evals() and clearEvals(), so a test may read the list
    // while the engine is still adding to it.
    rig.opt.seams.evalPeer = [this](Engine&, const std::string& dev) {
      std::lock_guard g(m);
      evaluated.push_back(dev);
    };
  }
  Engine& start() { return rig.start(); }
  // A folder record whose directory lies in the test's tree.
  Folder rec(std::string id, std::string label, const std::string& rel) {
    // The path is only composed here; the directory does not exist until AddFolder or the test
    // makes it.
    return Folder{std::move(id), std::move(label), tree.file(rel), ""};
  }
  // Registers a link to `who` whose far end answers pings and reads every stream.
  void link(const Identity& who) {
    // The link ID is the running count as 16 hex digits, "0000000000000001" for a test's first
    // link, so two links of one test never share an ID.
    auto [mine, theirs] =
        fakeLinkPair(clock, rig.id(), who.id, fmt::format("{:016x}", ++links), lanPath());
    // The responder is in place before the engine learns of the link, so a ping sent straight from
    // addLink finds its far end answering.
    far.push_back(std::make_unique<PingResponder>(theirs));
    rig.eng->addLink(mine);
    // A failed ASSERT leaves this helper, not the test that called it; the test goes on without
    // the link.
    ASSERT_TRUE(rig.eng->link(who.id));
  }
  void clearEvals() {
    std::lock_guard g(m);
    evaluated.clear();
  }
  std::vector<std::string> evals() {
    std::lock_guard g(m);
    return evaluated;
  }
  std::vector<std::string> labels() {
    std::vector<std::string> out;
    for (auto& f : rig.eng->Folders()) out.push_back(f->Label());
    return out;
  }

  // The order of these members matters: they are destroyed in reverse, so the rig goes before m
  // and `evaluated`, which its recorder uses, and before the clock it was built with.
  FakeClock clock;
  TempDir tree;  // the folders' directories
  std::mutex m;
  std::vector<std::string> evaluated;
  std::vector<std::unique_ptr<PingResponder>> far;  // after the rig: ended once it is gone
  int links = 0;
  EngineRig rig{clock, 1, "desk"};
  std::shared_ptr<const Identity> b = testIdentity(2), c = testIdentity(3), d = testIdentity(4);
};

// "é" starts with the byte C3 in UTF-8, above the ASCII letters, so "étude" comes after "Zeta" and
// not among the words in e.
TEST_F(FolderRegistry, FoldersAreSortedByLowerCasedLabel) {
  Engine& e = start();
  const char* names[] = {"b", "Zeta", "A", "étude", "C", "a"};
  int i = 0;
  for (const char* n : names) {
    // The IDs follow the array: "b" is f0, "Zeta" f1, "A" f2, "étude" f3, "C" f4 and "a" f5. The
    // lookups at the end rely on this numbering.
    e.addFolderForTest(idleFolder(rig.dir.path(), clock, info(fmt::format("f{}", i++), n)));
  }
  // "A" and "a" are equal keys: the folder ID orders them ("f2" before "f5").
  EXPECT_EQ(labels(), (std::vector<std::string>{"A", "a", "b", "C", "Zeta", "étude"}));
  EXPECT_TRUE(e.HasFolder("f3"));
  EXPECT_FALSE(e.HasFolder("f9"));
  EXPECT_EQ(e.folder("f4")->Label(), "C");
  EXPECT_FALSE(e.folder("f9"));
}

// None of the directories is created by the test, so the answers have to come from the paths as
// text. Letter case, doubled or trailing slashes, "." and ".." must make no difference.
TEST_F(FolderRegistry, PathConflicts) {
  Engine& e = start();
  struct Synced {
    const char* id;
    const char* label;
    const char* path;
  };
  const Synced synced[] = {
      {"f1", "Docs", "/Users/a/docs"},
      {"f2", "Letters", "/x/a"},
      {"f3", "Top", "/y/deep/er"},
  };
  for (const auto& s : synced) {
    // With no callback the folder state starts no announcer thread, and it is registered here
    // without being started, so nothing scans these paths.
    e.addFolderForTest(FolderState::create(rig.dir.path(), rig.id(),
                                           Folder{s.id, s.label, s.path, ""}, nullptr, clock));
  }
  struct Case {
    const char* path;
    const char* want;
  };
  // "/x/ab" begins with the characters of "/x/a" and "/y/deep/er" with those of "/y/deep/e", yet
  // neither pair conflicts: a match has to end where a path component ends.
  const Case cases[] = {
      {"/Users/a/Docs", "That folder is already synced as \"Docs\"."},
      {"/USERS/A/DOCS/", "That folder is already synced as \"Docs\"."},
      {"/Users//a/./b/../docs", "That folder is already synced as \"Docs\"."},
      {"/x/ab", ""},
      {"/x", "That folder contains \"Letters\", which is already synced."},
      {"/x/", "That folder contains \"Letters\", which is already synced."},
      {"/x/a/", "That folder is already synced as \"Letters\"."},
      {"/x/a/b", "That folder is inside \"Letters\", which is already synced."},
      {"/X/A/b/c", "That folder is inside \"Letters\", which is already synced."},
      {"/y", "That folder contains \"Top\", which is already synced."},
      {"/y/deep/e", ""},
      {"/z", ""},
      // The first folder in label order decides: "Docs" before "Letters".
      {"/", "That folder contains \"Docs\", which is already synced."},
  };
  for (const auto& c : cases) EXPECT_EQ(e.pathConflict(c.path), c.want) << c.path;
}

// Follows one successful add through its effects: directory, configuration record and file,
// running folder, the peers' marks, evaluation, update signal and status.
TEST_F(FolderRegistry, AddFolderRegistersSavesStartsAndEvaluates) {
  Engine& e = start();
  e.SetDevices({deviceOf(*b, "Bee"), deviceOf(*c, "Cee")});
  e.onPeerState(b->id, holding("Bee", {info("new1", "New", "", 77), info("other", "O")}));
  e.onPeerState(c->id, holding("Cee", {}));
  // Bee's generation 77 of "new1" is marked as already synced, as if left from an earlier time. If
  // the add kept that mark, Bee's files would look already fetched and the new folder could stay
  // empty.
  e.setSyncedForTest(b->id, "new1", 77);
  e.setSyncedForTest(b->id, "other", 5);
  // Drops what the setup above may have recorded, so the later comparison sees just the
  // evaluations that come after this point.
  clearEvals();
  int updatesBefore = *rig.updates;

  Folder f = rec("new1", "New", "deep/down/new");
  ASSERT_TRUE(e.AddFolder(f).has_value());
  // "deep" and "down" did not exist either, so the missing parents are made along with the folder.
  EXPECT_TRUE(fs::is_directory(f.path));
  // The bits add up to mode 0755: 0700 for the owner, 0050 for the group and 0005 for others.
  EXPECT_EQ((fs::status(f.path).permissions() & fs::perms::all),
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                fs::perms::others_read | fs::perms::others_exec);
  ASSERT_EQ(rig.cfg->folders.size(), 1u);
  EXPECT_EQ(rig.cfg->folders[0].path, f.path);
  // The quotes are part of the search, so the ID has to appear in the saved file as a whole JSON
  // string.
  EXPECT_NE(fileText(rig.cfg->path).find("\"new1\""), std::string::npos);
  ASSERT_TRUE(e.HasFolder("new1"));
  // A finished first scan shows that the folder's task runs. The wait counts real time, since the
  // fake clock would not move by itself.
  EXPECT_TRUE(e.folder("new1")->awaitScansForTest(1, 20s));  // started
  // The peer's generation of the new folder counts as new; the others stay.
  auto pb = e.peerInfo(b->id);
  ASSERT_TRUE(pb);
  EXPECT_EQ(pb->synced, (std::map<std::string, int64_t>{{"other", 5}}));
  // Every known peer is evaluated, in device ID order.
  std::vector<std::string> want = {b->id, c->id};
  // The IDs come from test identities, whose order is not obvious here, so the expected list is
  // sorted rather than written out.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(evals(), want);
  EXPECT_TRUE(eventually([&] { return *rig.updates > updatesBefore; }));
  // Bee holds the folder, but this test never links to it.
  EXPECT_EQ(e.Status("new1"), "Waiting to reach Bee");
}

// A refusal must leave no trace: after each case the configuration file, its records and the
// engine's folder list are compared with the state after the one good add.
TEST_F(FolderRegistry, AddFolderRefusals) {
  Engine& e = start();
  ASSERT_TRUE(e.AddFolder(rec("f1", "Docs", "docs")).has_value());
  std::ofstream(tree.file("plain")) << "x";
  std::string before = fileText(rig.cfg->path);
  struct Case {
    const char* name;
    Folder f;
    Code code;
    std::string text;
  };
  // "DOCS" is refused as the same folder as "docs" by its path alone, whatever the file system
  // makes of letter case. For "plain/x" the error names "plain", the component that is in the way,
  // and not the path asked for.
  const Case cases[] = {
      {"same ID", rec("f1", "Other", "other"), Code::Invalid,
       "That folder is already synced on this device."},
      {"same folder", rec("f2", "Again", "DOCS"), Code::Invalid,
       "That folder is already synced as \"Docs\"."},
      {"inside", rec("f3", "In", "docs/in"), Code::Invalid,
       "That folder is inside \"Docs\", which is already synced."},
      {"path is a file", rec("f4", "File", "plain"), Code::Io,
       "mkdir " + tree.file("plain") + ": Not a directory"},
      {"below a file", rec("f5", "Below", "plain/x"), Code::Io,
       "mkdir " + tree.file("plain") + ": Not a directory"},
  };
  for (const auto& c : cases) {
    auto r = e.AddFolder(c.f);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().code, c.code) << c.name;
    EXPECT_EQ(r.error().text(), c.text) << c.name;
    EXPECT_EQ(fileText(rig.cfg->path), before) << c.name;
    EXPECT_EQ(rig.cfg->folders.size(), 1u) << c.name;
    EXPECT_EQ(e.Folders().size(), 1u) << c.name;
  }
  // The ID and path checks come first; otherwise a refused folder would leave an empty directory
  // behind.
  EXPECT_FALSE(fs::exists(tree.file("other")));  // refused before the directory is made
  EXPECT_FALSE(fs::exists(tree.file("docs/in")));
}

// The record has to be in the configuration for the save to write it, so a failed save must take
// it out again, or memory would list a folder that does not run.
TEST_F(FolderRegistry, FailedConfigSaveDropsTheRecordAndStartsNothing) {
  Engine& e = start();
  std::ofstream(tree.file("blocker")) << "x";
  // The configuration's parent is now a plain file, so its directory cannot be made and the save
  // fails for certain, whatever rights the test runs with.
  rig.cfg->path = tree.file("blocker") + "/config.json";
  Folder f = rec("f1", "Docs", "docs");
  auto r = e.AddFolder(f);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r, FailsWith(Code::Io, "mkdir " + tree.file("blocker") + ": Not a directory"));
  EXPECT_TRUE(rig.cfg->folders.empty());
  EXPECT_FALSE(e.HasFolder("f1"));
  EXPECT_TRUE(fs::is_directory(f.path));  // made before the save was tried
  EXPECT_TRUE(evals().empty());
  // Once the configuration can be written again, the same add succeeds, with one record.
  rig.cfg->path = rig.dir.file("config.json");
  // The directory left by the failed attempt is no obstacle: an existing directory is accepted.
  ASSERT_TRUE(e.AddFolder(f).has_value());
  EXPECT_EQ(rig.cfg->folders.size(), 1u);
}

// A stopped engine must not take on a folder, since nothing would end its task afterwards; the
// refusal also has to come without a record in the configuration.
TEST_F(FolderRegistry, AddFolderAfterStopIsRefused) {
  Engine& e = start();
  e.Stop();
  auto r = e.AddFolder(rec("f1", "Docs", "docs"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, Code::Cancelled);
  EXPECT_EQ(r.error().text(), "engine stopped");
  EXPECT_TRUE(rig.cfg->folders.empty());
  EXPECT_TRUE(e.Folders().empty());
}

// Adds that race: one wins, the others meet the winner in the checks under the engine's lock.
TEST_F(FolderRegistry, ConcurrentAddsRegisterOnce) {
  Engine& e = start();
  struct Case {
    const char* name;
    std::function<Folder(int)> folder;
  };
  // In the second case adder 0 uses "n", adder 1 "n/n", up to adder 5 with six levels. Of two such
  // paths one contains the other, so whichever adder wins, the other five conflict with it.
  const Case cases[] = {
      {"same ID", [&](int i) { return rec("same", "S", fmt::format("s{}", i)); }},
      {"nested paths",
       [&](int i) {
         std::string rel = "n";
         for (int k = 0; k < i; k++) rel += "/n";
         return rec(fmt::format("n{}", i), "N", rel);
       }},
  };
  for (const auto& c : cases) {
    // The winner of the first case stays registered, so the second case starts at one folder and
    // must end at two.
    size_t before = rig.cfg->folders.size();
    // `go` is a starting gate: a thread counts itself in and spins until six have arrived, so the
    // adds overlap instead of running in the order the threads were created.
    std::atomic<int> go{0}, ok{0};
    std::vector<std::thread> adders;
    for (int i = 0; i < 6; i++) {
      adders.emplace_back([&, i] {
        go++;
        while (go < 6) std::this_thread::yield();
        if (e.AddFolder(c.folder(i))) ok++;
      });
    }
    // The threads use `go`, `ok` and the case by reference, so they must have ended before the
    // counts are read and the round's variables go away.
    for (auto& t : adders) t.join();
    EXPECT_EQ(ok, 1) << c.name;
    EXPECT_EQ(rig.cfg->folders.size(), before + 1) << c.name;
    EXPECT_EQ(e.Folders().size(), before + 1) << c.name;
  }
}

// Removing ends the syncing and deletes the saved index and root record, while the user's files
// and the folder's trash stay.
TEST_F(FolderRegistry, RemoveFolderKeepsFilesAndDropsItsState) {
  Engine& e = start();
  Folder f = rec("f1", "Docs", "docs");
  ASSERT_TRUE(fs::create_directories(f.path));
  std::ofstream(f.path + "/a.txt") << "hello";
  fs::last_write_time(f.path + "/a.txt",
                      fs::file_time_type::clock::now() - std::chrono::hours(24 * 365 * 10));
  ASSERT_TRUE(e.AddFolder(f).has_value());
  ASSERT_TRUE(e.AddFolder(rec("f2", "Keep", "keep")).has_value());
  // This shared pointer keeps the state alive after the engine has let go of it, so its flags can
  // still be looked at below.
  auto st = e.folder("f1");
  ASSERT_TRUE(st->awaitScansForTest(1, 20s));
  ASSERT_TRUE(fs::exists(rig.dir.file("index/f1.json")));
  ASSERT_TRUE(fs::exists(rig.dir.file("index/f1.root")));
  // The trash is made by hand, because no pull runs here that would fill it.
  fs::create_directories(rig.dir.file("trash/f1"));
  std::ofstream(rig.dir.file("trash/f1/a.txt")) << "old";
  // A stored text would win over the others, so after the removal the idle text shows that this
  // one was dropped with the folder.
  e.setStatus("f1", "Problem syncing with Bee: link closed");
  EXPECT_EQ(e.Status("f1"), "Problem syncing with Bee: link closed");
  int updatesBefore = *rig.updates;

  e.RemoveFolder("f1");
  EXPECT_FALSE(e.HasFolder("f1"));
  EXPECT_TRUE(st->stopClosed());
  EXPECT_TRUE(st->isRemoved());
  EXPECT_TRUE(fs::exists(f.path + "/a.txt"));
  EXPECT_TRUE(fs::exists(rig.dir.file("trash/f1/a.txt")));
  EXPECT_FALSE(fs::exists(rig.dir.file("index/f1.json")));
  EXPECT_FALSE(fs::exists(rig.dir.file("index/f1.root")));
  EXPECT_EQ(e.Status("f1"), "Not on any other computer yet");
  ASSERT_EQ(rig.cfg->folders.size(), 1u);
  EXPECT_EQ(rig.cfg->folders[0].id, "f2");
  EXPECT_EQ(fileText(rig.cfg->path).find("\"f1\""), std::string::npos);
  EXPECT_TRUE(eventually([&] { return *rig.updates > updatesBefore; }));
  // Nothing of it comes back: a later scan request finds the task ended.
  st->requestScan();
  // save() on a removed folder returns without writing, so the index file just deleted is not made
  // again.
  st->save();
  EXPECT_FALSE(fs::exists(rig.dir.file("index/f1.json")));
}

// Index files are named index/ plus the ID plus ".json". Read that way, "../config" and
// "index/../../config" both lead to config.json in the rig's directory, which must survive.
TEST_F(FolderRegistry, RemoveUnknownOrBadIDStillSavesAndDeletesNothingElse) {
  Engine& e = start();
  ASSERT_TRUE(e.AddFolder(rec("f1", "Docs", "docs")).has_value());
  const char* ids[] = {"nope", "../config", "", "index/../../config"};
  for (const char* id : ids) {
    // The name differs in each round, so the text looked for cannot come from the save of an
    // earlier round.
    e.withConfig([&](Config& c) { c.name = std::string("renamed ") + id; });
    e.RemoveFolder(id);
    EXPECT_NE(fileText(rig.cfg->path).find(std::string("renamed ") + id), std::string::npos) << id;
    EXPECT_TRUE(e.HasFolder("f1")) << id;
  }
  EXPECT_TRUE(fs::exists(rig.cfg->path));
}

// Two tasks on one ID would share an index file, so the second start has to stop the first and
// take its place in the list.
TEST_F(FolderRegistry, StartingAnIDAgainReplacesAndStopsTheOldFolder) {
  Engine& e = start();
  e.startFolder(rec("f1", "First", "one"));
  auto first = e.folder("f1");
  ASSERT_TRUE(first);
  e.startFolder(rec("f1", "Second", "two"));
  EXPECT_TRUE(first->stopClosed());
  EXPECT_EQ(labels(), std::vector<std::string>{"Second"});
}

// Offers are merged by folder ID across the listed devices: folders synced here are left out, a
// linked device is preferred, and the listed name goes before the announced one.
TEST_F(FolderRegistry, NetworkFolders) {
  Engine& e = start();
  auto dn = deviceOf(*d, "");  // listed without a name
  e.SetDevices({deviceOf(*b, "Bee"), deviceOf(*c, "Cee"), dn});
  link(*c);
  // Bee also offers "mine"; because it is registered here, it must be missing from the result.
  e.addFolderForTest(idleFolder(rig.dir.path(), clock, info("mine", "Mine")));
  // b (not linked) and c (linked) offer "both"; whichever ID sorts first, the linked one wins.
  e.onPeerState(b->id,
                holding("b-announced", {info("both", "Both", "", 1),
                                        info("onlyB", "zeta", "Work/Z", 9), info("mine", "Mine")}));
  e.onPeerState(c->id, holding("c-announced", {info("both", "Both", "", 2)}));
  e.onPeerState(d->id, holding("Dee", {info("fromD", "alpha", "", 3)}));
  auto got = e.NetworkFolders();
  // The expected order follows the labels: "alpha", "both", "zeta".
  std::vector<NetFolder> want(3);
  // The cast assigns just the announced part of the offer; the device's name, ID and reachability
  // are filled in separately.
  static_cast<FolderInfo&>(want[0]) = info("fromD", "alpha", "", 3);
  want[0].From = "Dee";  // listed without a name: the announced one
  want[0].FromID = d->id;
  static_cast<FolderInfo&>(want[1]) = info("both", "Both", "", 2);
  // The device list's "Cee" is shown, not the "c-announced" that came with the state.
  want[1].From = "Cee";
  want[1].FromID = c->id;
  want[1].Reachable = true;
  static_cast<FolderInfo&>(want[2]) = info("onlyB", "zeta", "Work/Z", 9);
  want[2].From = "Bee";
  want[2].FromID = b->id;
  EXPECT_EQ(got, want);

  // A device that leaves the list offers nothing more, though its state still counts for the
  // idle status of a folder it holds.
  e.addFolderForTest(idleFolder(rig.dir.path(), clock, info("fromD", "alpha")));
  // The fourth device leaves the list and then announces once more, so its offers are held back
  // because it is unlisted and not because its state is old.
  e.SetDevices({deviceOf(*b, "Bee"), deviceOf(*c, "Cee")});
  e.onPeerState(d->id, holding("Dee", {info("fromD", "alpha", "", 3), info("dOnly", "D")}));
  for (const auto& nf : e.NetworkFolders()) EXPECT_NE(nf.FromID, d->id) << nf.ID;
  // With no list entry to name it, the device appears under the name it announced.
  EXPECT_EQ(e.Status("fromD"), "Waiting to reach Dee");
}

// Neither device is linked, so reachability cannot decide between the two offers; without a fixed
// rule the choice could change from one listing to the next.
TEST_F(FolderRegistry, EqualReachabilityKeepsTheFirstOffer) {
  Engine& e = start();
  e.SetDevices({deviceOf(*b, "Bee"), deviceOf(*c, "Cee")});
  e.onPeerState(b->id, holding("B", {info("x", "X", "", 1)}));
  e.onPeerState(c->id, holding("C", {info("x", "X", "", 2)}));
  auto got = e.NetworkFolders();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].Reachable);
  EXPECT_EQ(got[0].FromID, std::min(b->id, c->id));  // met first, in device ID order
}

// "linked" is held by an unlinked device and a linked one, and a single linked holder is enough
// for "Up to date".
TEST_F(FolderRegistry, IdleStatus) {
  Engine& e = start();
  e.SetDevices({deviceOf(*b, "Zed"), deviceOf(*c, "Amy"), deviceOf(*d, "Dee")});
  for (const char* id : {"none", "two", "linked"}) {
    e.addFolderForTest(idleFolder(rig.dir.path(), clock, info(id, id)));
  }
  // The states carry empty names, so a name in the status text must come from the device list.
  e.onPeerState(b->id, holding("", {info("two", "two"), info("linked", "linked")}));
  e.onPeerState(c->id, holding("", {info("two", "two")}));
  e.onPeerState(d->id, holding("", {info("linked", "linked")}));
  link(*d);
  // Two holders, neither linked: the smaller device ID is named, whatever the names.
  std::string first = std::min(b->id, c->id) == b->id ? "Zed" : "Amy";
  struct Case {
    const char* id;
    std::string want;
  };
  const Case cases[] = {
      {"none", "Not on any other computer yet"},
      {"two", "Waiting to reach " + first},
      {"linked", "Up to date"},
      {"unknown", "Not on any other computer yet"},
  };
  for (const auto& c : cases) EXPECT_EQ(e.Status(c.id), c.want) << c.id;
}

// startFolder does not make the directory, as AddFolder would, which is what leaves the folder
// with a problem of its own.
TEST_F(FolderRegistry, StatusPrefersTheStoredTextThenTheFolderProblem) {
  Engine& e = start();
  e.startFolder(rec("f1", "Gone", "not-there"));  // never made: the scan says so
  ASSERT_TRUE(e.folder("f1")->awaitScansForTest(1, 20s));
  EXPECT_EQ(e.Status("f1"), kProblemNotFound);
  int before = *rig.updates;
  e.setStatus("f1", "Syncing with Bee (1 of 3)");
  EXPECT_EQ(e.Status("f1"), "Syncing with Bee (1 of 3)");
  EXPECT_TRUE(eventually([&] { return *rig.updates > before; }));
  // An empty text clears the stored one, and the folder's problem, there all along, shows again.
  e.setStatus("f1", "");
  EXPECT_EQ(e.Status("f1"), kProblemNotFound);
  fs::create_directories(tree.file("not-there"));
  // scan() is called directly, so its result can be checked on the next line without waiting.
  e.folder("f1")->scan();
  EXPECT_EQ(e.Status("f1"), "Not on any other computer yet");
}

// First to last: the pull's text, the folder's problem, what the folder leaves out of the
// sync, the idle text.
TEST_F(FolderRegistry, StatusNamesWhatIsLeftOutAfterTheProblemBeforeTheIdleText) {
  Engine& e = start();
  e.SetDevices({deviceOf(*b, "Bee")});
  e.onPeerState(b->id, holding("", {info("f1", "Docs")}));
  // Bee holds the folder and is linked, so the idle text below the notice is "Up to date", which
  // appears at the end once nothing else is left to say.
  link(*b);
  fs::create_directories(tree.file("docs"));
  std::ofstream(tree.file("docs/a:b.txt")) << "x";
  e.startFolder(rec("f1", "Docs", "docs"));
  auto folder = e.folder("f1");
  ASSERT_TRUE(folder->awaitScansForTest(1, 20s));
  const std::string notice = "1 file is not synced because of its name, e.g. “a:b.txt”";
  EXPECT_EQ(e.Status("f1"), notice);

  e.setStatus("f1", "Syncing with Bee (1 of 3)");
  EXPECT_EQ(e.Status("f1"), "Syncing with Bee (1 of 3)");
  e.setStatus("f1", "");
  EXPECT_EQ(e.Status("f1"), notice);

  // The directory is moved away and back, not deleted and made anew: a new directory could have
  // another identity and be refused as not the synced one.
  fs::rename(tree.file("docs"), tree.file("away"));
  folder->scan();
  EXPECT_EQ(e.Status("f1"), kProblemNotFound);
  fs::rename(tree.file("away"), tree.file("docs"));
  folder->scan();
  EXPECT_EQ(e.Status("f1"), notice);

  fs::remove(tree.file("docs/a:b.txt"));
  folder->scan();
  EXPECT_EQ(e.Status("f1"), "Up to date");
}

TEST_F(FolderRegistry, LongStatusTextsAreCutInTheMiddleAtCharacters) {
  Engine& e = start();
  const std::string mark = "\xE2\x80\xA6";
  // Whole units are added until the size is reached, so the result may be longer than asked: 10240
  // bytes of euro signs become 3414 signs, 10242 bytes.
  auto repeat = [](std::string_view unit, size_t bytes) {
    std::string s;
    while (s.size() < bytes) s += unit;
    return s;
  };
  const std::string euros = repeat("\xE2\x82\xAC", 10240);      // 3 bytes each
  // The head's 248 bytes hold 62 faces. The 249 bytes left for the tail also hold 62, with one
  // byte unused, so the result is 499 bytes long.
  const std::string faces = repeat("\xF0\x9F\x98\x80", 10240);  // 4 bytes each
  const std::string prefix = "Problem syncing with Bee: /";
  const std::string cause = ": not deleted: Directory not empty";
  // The prefix is 27 bytes and a path unit 4, so 55 units reach byte 247 and one more "d" fills
  // the head's 248. The tail's 249 bytes are "é/" with 3, 53 units with 212 and the cause with 34.
  const std::string path = prefix + repeat("d\xC3\xA9/", 10240) + cause;
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  };
  // Cut in the middle: 497 bytes beside the mark, at most half of them before it, and the rest
  // after it, both at whole characters.
  const Case cases[] = {
      {"fits", std::string(500, 'a'), std::string(500, 'a')},
      {"one byte over", std::string(501, 'a'),
       std::string(248, 'a') + mark + std::string(249, 'a')},
      // The 83rd euro sign would cross the head's 248 bytes; the tail takes the 249 whole bytes
      // of the 251 left.
      {"10 KB of euro signs", euros,
       euros.substr(0, 246) + mark + euros.substr(euros.size() - 249)},
      {"10 KB of four-byte characters", faces,
       faces.substr(0, 248) + mark + faces.substr(faces.size() - 248)},
      // The path loses its middle; the cause at the end stays.
      {"a failure's path", path,
       prefix + repeat("d\xC3\xA9/", 220) + "d" + mark + "\xC3\xA9/" + repeat("d\xC3\xA9/", 212) +
           cause},
  };
  ASSERT_EQ(path.substr(248, 2), "\xC3\xA9");  // the head's cut falls on a two-byte character
  for (const auto& c : cases) {
    // "f1" is not registered in this test; a stored text is returned for an ID without a folder
    // too.
    e.setStatus("f1", c.text);
    std::string got = e.Status("f1");
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_LE(got.size(), kMaxStatusText) << c.name;
    EXPECT_TRUE(validUtf8(got)) << c.name;
  }
}

// A device that lists a folder twice is counted twice, and one that is neither in the device list
// nor announces a name becomes "another device".
TEST_F(FolderRegistry, FolderHoldersKeepDuplicatesAndUnlistedPeers) {
  Engine& e = start();
  e.SetDevices({deviceOf(*b, "Bee")});
  e.onPeerState(b->id, holding("x", {info("f", "F"), info("f", "F2")}));
  e.onPeerState(c->id, holding("", {info("f", "F"), info("g", "G")}));
  auto h = e.folderHolders();
  std::vector<std::string> f = h["f"];
  // Sorted so that the check does not depend on the order in which the peers are visited.
  std::sort(f.begin(), f.end());
  EXPECT_EQ(f, (std::vector<std::string>{"Bee", "Bee", "another device"}));
  EXPECT_EQ(h["g"], std::vector<std::string>{"another device"});
  EXPECT_EQ(h.size(), 2u);
}

TEST_F(FolderRegistry, MyStateAnnouncesTheRegisteredFolders) {
  Engine& e = start();
  ASSERT_TRUE(e.AddFolder(rec("f1", "Docs", "docs")).has_value());
  auto st = e.myState();
  ASSERT_EQ(st.Folders.size(), 1u);
  // A folder without a saved index takes its generation from the clock, so the expected value is
  // read from the folder.
  EXPECT_EQ(st.Folders[0], info("f1", "Docs", "", e.folder("f1")->Gen()));
  e.RemoveFolder("f1");
  EXPECT_TRUE(e.myState().Folders.empty());
}

// In the first comparison the labels decide, "a" before "b", although the IDs are the other way
// round. In the other two "X" and "x" give the same key, so the IDs decide.
TEST(LabelKey, LowerCasesPerCodePoint) {
  EXPECT_EQ(labelKey("ÉTUDE Ω"), "étude ω");
  EXPECT_TRUE(labelLess(Folder{"b", "a", "", ""}, Folder{"a", "B", "", ""}));
  EXPECT_TRUE(labelLess(Folder{"a", "X", "", ""}, Folder{"b", "x", "", ""}));
  EXPECT_FALSE(labelLess(Folder{"b", "x", "", ""}, Folder{"a", "X", "", ""}));
}

}  // namespace
}  // namespace qmr
