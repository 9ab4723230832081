/*
 * Exercises how the engine keeps its device list and the peers' announced states in "peers.json":
 * the exact text, what a load accepts, when a write happens and what a failed one leaves. Fixture
 * tests build an engine over a temporary directory, drive it with SetDevices, onPeerState,
 * scheduleSave or saveCacheNow, and compare the file or what the engine reports. Time is a
 * FakeClock, so a delayed save comes due only when a test advances it, and the write it starts has
 * to be awaited. The last test leaves the engine out and calls encodeCache and decodeCache
 * directly.
 */
#include "core/sync/peer_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/sync/engine.h"
#include "tests/support/await.h"
#include "tests/support/engine_rig.h"

namespace qmr {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The stream is a temporary that closes at the end of the statement, so the data is in the file
// before an engine made afterwards looks for it.
void writeAll(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

class PeerCacheTest : public testing::Test {
 protected:
  // Declared before the rig that is built on it, so it is also destroyed after it.
  FakeClock clock;
  EngineRig rig{clock, 1, "self"};
  std::shared_ptr<const Identity> b = testIdentity(2), c = testIdentity(3), d = testIdentity(4);
  std::string path() { return rig.dir.file("peers.json"); }
};

// Pins the file byte for byte. Bee has its optional fields set and Cee has none, which shows which
// keys disappear when unset (platform, times, flags, reach, relay) and which stay: an empty folder
// list is still written as [].
TEST_F(PeerCacheTest, GoldenText) {
  Engine& e = rig.make();
  Device bee = deviceOf(*b, "Bee", true);
  bee.Platform = "linux-laptop";
  bee.Created = 1700000000;
  bee.LastSeen = 1767225600000;
  bee.SameNetwork = true;
  // Cee is passed first on purpose of the comparison below: the file's order follows the ids, not
  // the order of this list.
  e.SetDevices({deviceOf(*c, "Cee"), bee});
  PeerState st;
  st.Name = "Bee";
  st.Folders = {FolderInfo{"f1", "Docs", "Documents", 5}, FolderInfo{"f2", "Tmp", "", 0}};
  st.Reach = {c->id};
  st.Relay = true;
  e.onPeerState(b->id, st);
  PeerState cst;
  cst.Name = "Cee";
  e.onPeerState(c->id, cst);
  e.saveCacheNow();

  // Doubled braces are fmt's escape for one literal brace; single ones are filled from the
  // arguments.
  std::string beeRec = fmt::format(R"(  {{
   "id": "{}",
   "name": "Bee",
   "pub": "{}",
   "platform": "linux-laptop",
   "created": 1700000000,
   "last_seen": 1767225600000,
   "online": true,
   "same_network": true
  }})",
                                   b->id, PubText(b->pub));
  std::string ceeRec = fmt::format(R"(  {{
   "id": "{}",
   "name": "Cee",
   "pub": "{}"
  }})",
                                   c->id, PubText(c->pub));
  // Folder "f2" has an empty Rel and a zero gen: the "rel" key is dropped, but "gen" is written
  // even when 0.
  std::string beeState = fmt::format(R"(  "{}": {{
   "name": "Bee",
   "folders": [
    {{
     "id": "f1",
     "label": "Docs",
     "rel": "Documents",
     "gen": 5
    }},
    {{
     "id": "f2",
     "label": "Tmp",
     "gen": 0
    }}
   ],
   "reach": [
    "{}"
   ],
   "relay": true
  }})",
                                     b->id, c->id);
  std::string ceeState = fmt::format(R"(  "{}": {{
   "name": "Cee",
   "folders": []
  }})",
                                     c->id);
  // Ids belong to the test keys, so which one sorts first is computed here. Devices and states
  // both go by id, hence one flag for the two lists.
  bool bFirst = b->id < c->id;
  std::string want = "{\n \"devices\": [\n" + (bFirst ? beeRec : ceeRec) + ",\n" +
                     (bFirst ? ceeRec : beeRec) + "\n ],\n \"states\": {\n" +
                     (bFirst ? beeState : ceeState) + ",\n" + (bFirst ? ceeState : beeState) +
                     "\n }\n}";
  EXPECT_EQ(readAll(path()), want);
  // Only the read, write and execute bits are compared; the file must be 0600, private to its
  // owner.
  EXPECT_EQ(fs::status(path()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(path() + ".tmp"));
}

// An empty device list is written as null while an empty state map is {}, and a load has to take
// that null back as an empty list.
TEST_F(PeerCacheTest, EmptyListIsNull) {
  Engine& e = rig.make();
  e.saveCacheNow();
  EXPECT_EQ(readAll(path()), "{\n \"devices\": null,\n \"states\": {}\n}");
  // The first engine is shut down before a second one opens the same directory, so the two never
  // use the file at once.
  rig.shutdown();
  EngineRig again{clock, 1, "self"};
  again.opt.DataDir = rig.dir.path();
  EXPECT_TRUE(again.make().Devices().empty());
}

// Both "a" and "b" are missing here, so the save has to create more than one level.
TEST_F(PeerCacheTest, SaveCreatesTheDataDirectory) {
  rig.opt.DataDir = rig.dir.file("a/b");
  Engine& e = rig.make();
  e.SetDevices({deviceOf(*b, "Bee")});
  e.saveCacheNow();
  EXPECT_TRUE(fs::is_regular_file(rig.dir.file("a/b/peers.json")));
}

// Each case puts a file in place, starts an engine on it and checks which devices and which states
// came through. The engine must start whatever the file holds.
TEST_F(PeerCacheTest, LoadTable) {
  // The extra text is pasted in raw before the closing brace, so it has to bring its own leading
  // comma.
  auto rec = [](const Identity& id, std::string name, std::string extra = "") {
    return fmt::format(R"({{"id":"{}","name":"{}","pub":"{}"{}}})", id.id, name, PubText(id.pub),
                       extra);
  };
  // One folder more than the 500 a state may have; atLimit below holds exactly 500, so the two
  // cases pin the boundary from both sides.
  std::string many;
  for (int i = 0; i < 501; i++)
    many += fmt::format(R"({}{{"id":"f{}","label":"L","gen":1}})", i ? "," : "", i);
  std::string atLimit;
  for (int i = 0; i < 500; i++)
    atLimit += fmt::format(R"({}{{"id":"f{}","label":"L","gen":1}})", i ? "," : "", i);
  // The id of one device with the key of another, which a load must not accept as either.
  std::string wrongID =
      fmt::format(R"({{"id":"{}","name":"fake","pub":"{}"}})", d->id, PubText(c->pub));
  std::string good = fmt::format(
      R"({{"devices":[{},{}],"states":{{"{}":{{"name":"Bee",)"
      R"("folders":[{{"id":"f1","label":"Docs","gen":3}}],"reach":["{}"]}}}}}})",
      rec(*b, "Bee", R"(,"online":true,"same_network":true)"), rec(*c, "Cee"), b->id, c->id);

  struct Case {
    const char* name;
    std::string text;  // "<dir>" makes a directory named peers.json; "<none>" no file
    std::vector<std::string> devices;
    std::map<std::string, std::string> stateNames;  // device -> announced name
  };
  // Faults come in two kinds. Text that does not parse, or a value of the wrong type, loses the
  // whole cache: a state of 5 takes the good Bee record with it. A well-typed entry that breaks a
  // rule is skipped alone, and its neighbours stay.
  const Case cases[] = {
      {"no file", "<none>", {}, {}},
      {"a directory in its place", "<dir>", {}, {}},
      {"empty file", "", {}, {}},
      {"truncated", good.substr(0, good.size() / 2), {}, {}},
      {"not an object", "[]", {}, {}},
      {"devices of the wrong type", R"({"devices":{"a":1}})", {}, {}},
      {"a record field of the wrong type", R"({"devices":[{"id":5}]})", {}, {}},
      {"a state of the wrong type",
       fmt::format(R"({{"devices":[{}],"states":{{"{}":5}}}})", rec(*b, "Bee"), b->id),
       {},
       {}},
      {"a state field of the wrong type",
       fmt::format(R"({{"devices":[{}],"states":{{"{}":{{"name":1}}}}}})", rec(*b, "Bee"), b->id),
       {},
       {}},
      {"nulls", R"({"devices":null,"states":null})", {}, {}},
      {"valid", good, {b->id, c->id}, {{b->id, "Bee"}}},
      {"a record whose ID does not match its key is skipped",
       fmt::format(R"({{"devices":[{},{}]}})", wrongID, rec(*b, "Bee")),
       {b->id},
       {}},
      {"null and empty records are skipped",
       fmt::format(R"({{"devices":[null,{{}},{}]}})", rec(*b, "Bee")),
       {b->id},
       {}},
      {"a later duplicate wins",
       fmt::format(R"({{"devices":[{},{}]}})", rec(*b, "old"), rec(*b, "new")),
       {b->id},
       {}},
      {"states of unlisted devices and null states are skipped",
       fmt::format(R"({{"devices":[{}],"states":{{"{}":{{"name":"Dee"}},"{}":null}}}})",
                   rec(*b, "Bee"), d->id, b->id),
       {b->id},
       {}},
      {"a state with 501 folders is skipped",
       fmt::format(R"({{"devices":[{},{}],"states":{{"{}":{{"name":"x","folders":[{}]}},)"
                   R"("{}":{{"name":"C"}}}}}})",
                   rec(*b, "Bee"), rec(*c, "Cee"), b->id, many, c->id),
       {b->id, c->id},
       {{c->id, "C"}}},
      {"a state with 500 folders is kept",
       fmt::format(R"({{"devices":[{}],"states":{{"{}":{{"name":"x","folders":[{}]}}}}}})",
                   rec(*b, "Bee"), b->id, atLimit),
       {b->id},
       {{b->id, "x"}}},
      {"a state with a 65-byte name is skipped",
       fmt::format(R"({{"devices":[{}],"states":{{"{}":{{"name":"{}"}}}}}})", rec(*b, "Bee"), b->id,
                   std::string(65, 'n')),
       {b->id},
       {}},
  };
  for (const auto& k : cases) {
    // A fresh directory for each case, declared before the rig so that it is still there when the
    // rig goes.
    TempDir dir;
    if (k.text == "<dir>") {
      fs::create_directory(dir.file("peers.json"));
    } else if (k.text != "<none>") {
      writeAll(dir.file("peers.json"), k.text);
    }
    EngineRig r{clock, 1, "self"};
    r.opt.DataDir = dir.path();
    Engine& e = r.make();
    std::vector<std::string> got;
    for (const auto& dev : e.Devices()) got.push_back(dev.ID);
    // Both sides are sorted, so the table says which devices load and nothing about their order.
    std::sort(got.begin(), got.end());
    auto want = k.devices;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << k.name;
    // All three ids are asked for, listed or not, so a state kept for the unlisted device would be
    // caught too.
    for (const auto& id : {b->id, c->id, d->id}) {
      auto p = e.peerInfo(id);
      auto it = k.stateNames.find(id);
      if (it == k.stateNames.end()) {
        EXPECT_TRUE(!p || !p->state) << k.name << " " << id;
      } else {
        ASSERT_TRUE(p && p->state) << k.name;
        EXPECT_EQ(p->state->Name, it->second) << k.name;
      }
    }
    // Both duplicates carry the same id, so the list above cannot tell them apart; only the name
    // shows which record won.
    if (std::string(k.name) == "a later duplicate wins") {
      EXPECT_EQ(e.deviceName(b->id), "new");
    }
    r.shutdown();
  }
}

// Of four folders two survive: "b" goes for its empty label and "../x" for its id, while "a"
// without a rel and "c" with one stay. The bad entries cost neither the state nor the device, and
// a null reach reads as empty.
TEST_F(PeerCacheTest, LoadMarksOfflineKeepsSameNetworkAndFiltersEntries) {
  std::string text = fmt::format(
      R"({{"devices":[{{"id":"{}","name":"Bee","pub":"{}","online":true,"same_network":true}}],)"
      R"("states":{{"{}":{{"name":"Bee","folders":[{{"id":"a","label":"A","gen":1}},)"
      R"({{"id":"b","label":"","gen":2}},{{"id":"../x","label":"X","gen":3}},)"
      R"({{"id":"c","label":"C","rel":"docs","gen":4}}],"reach":null,"relay":true}}}}}})",
      b->id, PubText(b->pub), b->id);
  writeAll(path(), text);
  Engine& e = rig.make();
  auto list = e.Devices();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(list[0].Online);
  EXPECT_TRUE(list[0].SameNetwork);
  auto p = e.peerInfo(b->id);
  ASSERT_TRUE(p && p->state);
  ASSERT_EQ(p->state->Folders.size(), 2u);
  EXPECT_EQ(p->state->Folders[0].ID, "a");
  EXPECT_EQ(p->state->Folders[1].ID, "c");
  EXPECT_EQ(p->state->Folders[1].Rel, "docs");
  EXPECT_TRUE(p->state->Reach.empty());
  // Loading changes nothing on disk.
  EXPECT_EQ(readAll(path()), text);
  EXPECT_EQ(e.cacheWritesForTest(), 0);
}

// The delay runs from the first change, not the last. Nine more calls reach 900 ms and the write
// is still due at 2000 ms; a timer restarted by each call would fire at 2900 ms.
TEST_F(PeerCacheTest, TenChangesInOneSecondMakeOneWriteAtTwoSeconds) {
  Engine& e = rig.make();
  e.SetDevices({deviceOf(*b, "Bee")});  // the first change: scheduled now
  for (int i = 0; i < 9; i++) {
    clock.advance(100ms);
    e.scheduleSave();
  }
  clock.advance(1099ms);  // 1999 ms after the first change
  EXPECT_EQ(e.cacheWritesForTest(), 0);
  EXPECT_FALSE(fs::exists(path()));
  clock.advance(1ms);
  // The timer only sets the save going, so the count is awaited and not read straight after the
  // clock moves.
  ASSERT_TRUE(eventually([&] { return e.cacheWritesForTest() == 1; }));
  EXPECT_NE(readAll(path()).find(b->id), std::string::npos);
  // Far past any timer the nine later calls could have armed; waiting for idle tasks then makes
  // sure an extra write would have been counted.
  clock.advance(10s);
  ASSERT_TRUE(rig.tasks->waitIdle(20s));
  EXPECT_EQ(e.cacheWritesForTest(), 1);
  // A change after the write schedules the next one.
  e.scheduleSave();
  clock.advance(2s);
  EXPECT_TRUE(eventually([&] { return e.cacheWritesForTest() == 2; }));
}

TEST_F(PeerCacheTest, DelayedSaveAfterStopIsSkipped) {
  Engine& e = rig.make();
  e.SetDevices({deviceOf(*b, "Bee")});
  e.Stop();
  // Stop() has written once itself, while the delayed write armed by SetDevices is still two
  // seconds away.
  EXPECT_EQ(e.cacheWritesForTest(), 1);
  // A newer engine on the same directory has written its own file meanwhile.
  writeAll(path(), "newer engine's file");
  clock.advance(2s);
  ASSERT_TRUE(rig.tasks->waitIdle(20s));
  EXPECT_EQ(readAll(path()), "newer engine's file");
  EXPECT_EQ(e.cacheWritesForTest(), 1);
}

TEST_F(PeerCacheTest, FailedWriteLeavesTheOldFile) {
  Engine& e = rig.make();
  e.SetDevices({deviceOf(*b, "Bee")});
  e.saveCacheNow();
  std::string before = readAll(path());
  ASSERT_EQ(e.cacheWritesForTest(), 1);
  // A directory under the temporary name makes opening that file for writing fail, whatever user
  // runs the test.
  fs::create_directory(path() + ".tmp");  // the sibling cannot be created
  // The list must differ from the saved one, or a write that got through would leave the same text
  // and go unnoticed.
  e.SetDevices({});
  e.saveCacheNow();
  EXPECT_EQ(readAll(path()), before);
  EXPECT_EQ(e.cacheWritesForTest(), 1);
  fs::remove(path() + ".tmp");
  e.saveCacheNow();  // the next save replaces it
  EXPECT_EQ(readAll(path()), "{\n \"devices\": null,\n \"states\": {}\n}");
}

// A leftover temporary file is neither read nor in the way: the next save replaces its content and
// moves it into place.
TEST_F(PeerCacheTest, StaleSiblingIsOverwritten) {
  writeAll(path(), "{\"devices\":null}");
  writeAll(path() + ".tmp", "half a file from a crash");
  Engine& e = rig.make();
  e.SetDevices({deviceOf(*b, "Bee")});
  e.saveCacheNow();
  EXPECT_NE(readAll(path()).find(b->id), std::string::npos);
  EXPECT_FALSE(fs::exists(path() + ".tmp"));
}

TEST_F(PeerCacheTest, ConcurrentSavesNeverLeaveOlderData) {
  // Savers race a change of the list; once it is made, each saves a few more times. Whatever
  // order the writes land in, the file ends with the newest copy.
  Engine& e = rig.make();
  std::atomic<bool> changed{false};
  std::vector<std::thread> savers;
  for (int i = 0; i < 8; i++) {
    savers.emplace_back([&] {
      while (!changed) e.saveCacheNow();
      // These saves start after the flag was seen, so their copies include Bee; an older copy
      // still on its way must not land on top of them.
      for (int j = 0; j < 3; j++) e.saveCacheNow();
    });
  }
  e.SetDevices({deviceOf(*b, "Bee")});
  // Set only once SetDevices has returned, which is what guarantees that the saves after the loop
  // see the new list.
  changed = true;
  for (auto& t : savers) t.join();
  EXPECT_NE(readAll(path()).find(b->id), std::string::npos);
  EXPECT_FALSE(fs::exists(path() + ".tmp"));
}

// The id "x" and key "p" do not belong together, yet both come back: decodeCache restores the text
// as it is, and the match of id and key that LoadTable expects is not its rule.
TEST(PeerCacheText, DecodeRoundTrip) {
  Device dev;
  dev.ID = "x";
  dev.Name = "n";
  dev.Pub = "p";
  auto st = std::make_shared<const PeerState>(PeerState{"n", {}, {"r"}, true});
  auto text = encodeCache({dev}, {{"x", st}});
  auto back = decodeCache(text);
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->Devices.size(), 1u);
  EXPECT_EQ(back->Devices[0], dev);
  ASSERT_TRUE(back->States.at("x").has_value());
  EXPECT_EQ(*back->States.at("x"), *st);
}

}  // namespace
}  // namespace qmr
