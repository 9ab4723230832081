// The folder's task: the watcher, the first scan, requests, follow-ups and the periodic tick,
// driven by a fake clock and real inotify events.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "core/base/log.h"
#include "core/sync/folder_state.h"
#include "core/sync/folder_test_util.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_files.h"

namespace qmr {
namespace {

using namespace std::chrono_literals;
using testing::ent;
using testing::kSecond;
using testing::LogCapture;
using testing::putFile;

constexpr std::string_view kMe = "MEMEMEMEMEMEMEME";
constexpr auto kWait = 10s;  // real time allowed for the task to get somewhere

class FolderTaskTest : public ::testing::Test {
 public:  // the table cases below reach the fixture through a reference
  void SetUp() override { ASSERT_TRUE(makeDirs(root)); }
  void TearDown() override {
    if (fs) fs->join();
  }

  void start() {
    hooks.watchEvent = [this](std::string_view name) {
      Lock l(mu);
      events.emplace_back(name);
      cv.notifyAll();
    };
    fs = FolderState::create(data, std::string(kMe), Folder{"f1", "Docs", root, ""}, {}, clock,
                             hooks);
    fs->start();
  }
  // Waits until the watcher has handled an event with this name (events come in order).
  bool awaitEvent(const std::string& name) {
    Time deadline = realClock().now() + kWait;
    Lock l(mu);
    while (std::find(events.begin(), events.end(), name) == events.end()) {
      if (!realClock().waitUntil(cv, l, deadline)) return false;
    }
    return true;
  }
  // The same for the n-th event with this name.
  bool awaitEventCount(const std::string& name, ptrdiff_t n) {
    Time deadline = realClock().now() + kWait;
    Lock l(mu);
    while (std::count(events.begin(), events.end(), name) < n) {
      if (!realClock().waitUntil(cv, l, deadline)) return false;
    }
    return true;
  }
  bool awaitScans(uint64_t n) { return fs->awaitScansForTest(n, kWait); }

  int64_t now() const { return clock.wallNanos(); }
  std::string at(const std::string& rel) const { return root + "/" + rel; }
  void put(const std::string& rel, std::chrono::nanoseconds age = 10s) {
    ASSERT_TRUE(putFile(at(rel), "data", now() - age.count()));
  }
  std::optional<Entry> entry(const std::string& rel) const {
    auto files = fs->snapshot();
    auto it = files.find(rel);
    if (it == files.end()) return std::nullopt;
    return it->second;
  }

  TempDir tmp;
  FakeClock clock;
  std::string root = tmp.file("folder");
  std::string data = tmp.file("data");
  FolderTestHooks hooks;
  std::shared_ptr<FolderState> fs;
  Mutex mu{"leaf"};
  CondVar cv;
  std::vector<std::string> events;
};

TEST_F(FolderTaskTest, FirstScanRemovesLeftoverTemporaryFilesOnly) {
  put("a");
  put(".qmrbox-tmp-0123456789ab");
  put("sub/.qmrbox-tmp-aaaaaaaaaaaa");
  put(".qmrbox-tmp-notours.txt");  // not the form our writes use: left alone
  start();
  fs->waitScanned();
  ASSERT_TRUE(awaitScans(1));
  EXPECT_FALSE(exists(at(".qmrbox-tmp-0123456789ab")));
  EXPECT_FALSE(exists(at("sub/.qmrbox-tmp-aaaaaaaaaaaa")));
  EXPECT_TRUE(exists(at(".qmrbox-tmp-notours.txt")));
  EXPECT_TRUE(entry("a"));
  EXPECT_FALSE(entry(".qmrbox-tmp-0123456789ab"));

  // Later scans leave them: a receive may be writing one.
  const uint64_t scans = fs->scansForTest();
  put(".qmrbox-tmp-bbbbbbbbbbbb");
  fs->requestScan();
  ASSERT_TRUE(awaitScans(scans + 1));
  EXPECT_TRUE(exists(at(".qmrbox-tmp-bbbbbbbbbbbb")));
}

TEST_F(FolderTaskTest, ATooRecentFileIsPickedUpByTheFollowUpScan) {
  put("keep");
  put("a", 500ms);
  start();
  ASSERT_TRUE(awaitScans(1));
  EXPECT_FALSE(entry("a"));
  clock.advance(2500ms);
  ASSERT_TRUE(awaitScans(2));
  EXPECT_EQ(*entry("a"), ent(4, now() - 3 * kSecond, false, false, kMe));
}

// With every directory watched and nothing else seen since, the follow-up looks at the
// too-recent files alone, and records them as a walk would.
TEST_F(FolderTaskTest, AFollowUpForTooRecentFilesLooksAtThoseAlone) {
  put("keep");
  put("sub/old");
  put("a", 500ms);
  put("sub/b", 500ms);
  start();
  ASSERT_TRUE(awaitScans(1));
  EXPECT_FALSE(entry("a"));
  EXPECT_FALSE(entry("sub/b"));
  const int64_t gen = fs->Gen();
  clock.advance(2500ms);
  ASSERT_TRUE(awaitScans(2));
  EXPECT_EQ(fs->rechecksForTest(), 1u);
  EXPECT_EQ(*entry("a"), ent(4, now() - 3 * kSecond, false, false, kMe));
  EXPECT_EQ(*entry("sub/b"), ent(4, now() - 3 * kSecond, false, false, kMe));
  EXPECT_GT(fs->Gen(), gen);
  // Nothing left too recent: no further follow-up.
  clock.advance(2500ms);
  EXPECT_EQ(fs->scansForTest(), 2u);
}

// Beyond kRecheckAtMost too-recent files, the follow-up walks the whole folder.
TEST_F(FolderTaskTest, AFollowUpForManyTooRecentFilesWalksTheWholeFolder) {
  put("keep");
  for (size_t i = 0; i <= kRecheckAtMost; i++) put("many/f" + std::to_string(i), 500ms);
  start();
  ASSERT_TRUE(awaitScans(1));
  EXPECT_EQ(fs->snapshot().size(), 2u);  // "keep" and "many"
  clock.advance(2500ms);
  ASSERT_TRUE(awaitScans(2));
  EXPECT_EQ(fs->rechecksForTest(), 0u);
  EXPECT_EQ(fs->snapshot().size(), kRecheckAtMost + 3);
}

// Any change the watcher sees while a follow-up waits makes the next scan a whole walk, so an
// edit elsewhere, a rename across directories or a deletion is found as before; the
// follow-up after it looks at the too-recent files alone only when nothing is pending.
TEST_F(FolderTaskTest, AChangeSeenWhileAFollowUpWaitsIsFoundByAWholeWalk) {
  struct Case {
    const char* name;
    std::function<void(FolderTaskTest&)> change;
    std::vector<std::string> events;  // the change's events, by name
    std::function<void(FolderTaskTest&)> afterWalk;
    uint64_t rechecks;  // after the follow-up
    std::function<void(FolderTaskTest&)> afterFollowUp;
  };
  const std::vector<Case> cases = {
      {"an edit elsewhere",
       [](FolderTaskTest& t) {
         const struct timespec times[2] = {{0, UTIME_OMIT}, {t.now() / kSecond - 5, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, t.at("sub/x").c_str(), times, 0), 0);
       },
       {"x"},
       [](FolderTaskTest& t) {
         EXPECT_GT(t.entry("sub/x")->MTime, t.now() - 10 * kSecond);  // was 20 s back
       },
       1,
       [](FolderTaskTest&) {}},
      {"a rename across directories",
       [](FolderTaskTest& t) {
         ASSERT_EQ(::rename(t.at("sub/x").c_str(), t.at("sub2/x").c_str()), 0);
       },
       {"x", "x"},
       [](FolderTaskTest& t) {
         EXPECT_TRUE(t.entry("sub2/x"));
         EXPECT_TRUE(t.fs->missingForTest().contains("sub/x"));
       },
       0,
       [](FolderTaskTest& t) { EXPECT_TRUE(t.entry("sub/x")->Deleted); }},
      {"a deletion",
       [](FolderTaskTest& t) { ASSERT_EQ(::unlink(t.at("sub/x").c_str()), 0); },
       {"x"},
       [](FolderTaskTest& t) { EXPECT_TRUE(t.fs->missingForTest().contains("sub/x")); },
       0,
       [](FolderTaskTest& t) { EXPECT_TRUE(t.entry("sub/x")->Deleted); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (fs) fs->join();
    fs.reset();
    events.clear();
    removeTree(root);
    removeTree(data);
    ASSERT_TRUE(makeDirs(at("sub2")));
    put("keep");
    put("sub/x", 20s);
    put("a", 500ms);
    start();
    ASSERT_TRUE(awaitScans(1));
    ASSERT_FALSE(entry("a"));
    c.change(*this);
    for (const auto& name : c.events) {
      ASSERT_TRUE(awaitEventCount(name, std::count(c.events.begin(), c.events.end(), name)));
    }
    clock.advance(400ms);  // the burst's quiet time: a whole walk
    ASSERT_TRUE(awaitScans(2));
    EXPECT_EQ(fs->rechecksForTest(), 0u);
    c.afterWalk(*this);
    EXPECT_FALSE(entry("a"));  // still too recent
    clock.advance(2100ms);     // the follow-up the first scan armed
    ASSERT_TRUE(awaitScans(3));
    EXPECT_EQ(fs->rechecksForTest(), c.rechecks);
    EXPECT_EQ(*entry("a"), ent(4, now() - 3 * kSecond, false, false, kMe));
    c.afterFollowUp(*this);
  }
}

// The follow-up is a whole walk whenever a change could go unseen by the watcher.
TEST_F(FolderTaskTest, AFollowUpWalksTheWholeFolderWhenSomethingIsUnwatched) {
  struct Case {
    const char* name;
    std::function<void(FolderTestHooks&)> setUp;
  };
  const std::vector<Case> cases = {
      {"no watcher",
       [](FolderTestHooks& h) { h.watcherErrorForTest = fail(Code::Io, "inotify_init1: no"); }},
      {"a directory without a watch",
       [](FolderTestHooks& h) {
         h.addWatchError = [](std::string_view rel) { return rel == "sub" ? EACCES : 0; };
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (fs) fs->join();
    fs.reset();
    removeTree(root);
    removeTree(data);
    hooks = {};
    c.setUp(hooks);
    LogCapture log;
    put("keep");
    put("sub/x", 20s);
    put("a", 500ms);
    start();
    ASSERT_TRUE(awaitScans(1));
    // Changed where no watcher sees it: only a walk finds it.
    ASSERT_TRUE(putFile(at("sub/x"), "changed", now() - 10 * kSecond));
    clock.advance(2500ms);
    ASSERT_TRUE(awaitScans(2));
    EXPECT_EQ(fs->rechecksForTest(), 0u);
    EXPECT_TRUE(entry("a"));
    EXPECT_EQ(entry("sub/x")->Size, 7);
  }
}

TEST_F(FolderTaskTest, ADeletionSeenByTheWatcherIsRecordedByTheFollowUp) {
  put("keep");
  put("a");
  start();
  ASSERT_TRUE(awaitScans(1));
  ASSERT_TRUE(entry("a"));
  const uint64_t arms = fs->armsForTest();
  ASSERT_EQ(::unlink(at("a").c_str()), 0);
  ASSERT_TRUE(fs->awaitArmsForTest(arms + 1, kWait));
  clock.advance(400ms);
  const int64_t firstMissing = now();
  ASSERT_TRUE(awaitScans(2));
  EXPECT_FALSE(entry("a")->Deleted);
  clock.advance(2500ms);
  ASSERT_TRUE(awaitScans(3));
  EXPECT_EQ(*entry("a"), ent(0, firstMissing, true, false, kMe));
}

TEST_F(FolderTaskTest, FiftyEventsMakeOneScan) {
  // Real files carry the real time: put the fake clock a minute past it.
  clock.setWall(std::chrono::system_clock::now() + 60s);
  start();
  ASSERT_TRUE(awaitScans(1));
  for (int i = 0; i < 50; i++) {
    ASSERT_TRUE(writeFile(at("f" + std::to_string(i)), "x"));
  }
  ASSERT_EQ(::mkdir(at("last").c_str(), 0755), 0);  // one event, after all the others
  ASSERT_TRUE(awaitEvent("last"));
  EXPECT_GE(fs->armsForTest(), 1u);
  EXPECT_EQ(fs->scansForTest(), 1u);
  clock.advance(400ms);
  ASSERT_TRUE(awaitScans(2));
  EXPECT_EQ(fs->snapshot().size(), 51u);
  clock.advance(1s);
  EXPECT_EQ(fs->scansForTest(), 2u);
}

// While pulls apply entries, the watcher's bursts wait for the last one's end: one scan then,
// which records the edit made meanwhile.
TEST_F(FolderTaskTest, BurstsWhilePullsApplyWaitForTheLastOnesEnd) {
  clock.setWall(std::chrono::system_clock::now() + 60s);
  start();
  ASSERT_TRUE(awaitScans(1));
  fs->beginApplying();
  fs->beginApplying();
  ASSERT_TRUE(writeFile(at("edited"), "x"));
  // The file's events may come in more than one read, each arming the burst's quiet timer
  // again: a directory made after it is the last event, so every arm precedes the advance.
  ASSERT_EQ(::mkdir(at("last").c_str(), 0755), 0);
  ASSERT_TRUE(awaitEvent("last"));
  clock.advance(400ms);  // the burst is over
  clock.advance(1s);
  EXPECT_EQ(fs->scansForTest(), 1u);
  fs->endApplying();
  clock.advance(1s);
  EXPECT_EQ(fs->scansForTest(), 1u);  // one pull still applies
  EXPECT_FALSE(fs->snapshot().contains("edited"));
  fs->endApplying();
  ASSERT_TRUE(awaitScans(2));
  EXPECT_TRUE(fs->snapshot().contains("edited"));
  clock.advance(1s);
  EXPECT_EQ(fs->scansForTest(), 2u);  // the held burst asked once
}

// A user's file in a directory that a pull made moments before: that directory has no watch
// yet, but its making was an event, so the scan the held burst asks for when the pull ends
// walks it and records the file; from then on it is watched.
TEST_F(FolderTaskTest, AUserFileInADirectoryAPullJustMadeIsRecorded) {
  clock.setWall(std::chrono::system_clock::now() + 60s);
  start();
  ASSERT_TRUE(awaitScans(1));
  EXPECT_EQ(fs->watchCountForTest(), 1u);
  fs->beginApplying();
  ASSERT_EQ(::mkdir(at("made").c_str(), 0755), 0);  // as the pull makes it
  ASSERT_TRUE(writeFile(at("made/mine.txt"), "the user's"));
  ASSERT_TRUE(awaitEvent("made"));
  clock.advance(400ms);  // the burst is over, held back by the pull
  EXPECT_EQ(fs->scansForTest(), 1u);
  fs->endApplying();
  ASSERT_TRUE(awaitScans(2));
  auto idx = fs->snapshot();
  ASSERT_TRUE(idx.contains("made/mine.txt"));
  EXPECT_EQ(idx.at("made/mine.txt").Size, 10);
  EXPECT_EQ(fs->watchCountForTest(), 2u);
  // The next edit inside it raises an event of its own.
  ASSERT_TRUE(writeFile(at("made/later.txt"), "x"));
  ASSERT_TRUE(awaitEvent("later.txt"));
}

TEST_F(FolderTaskTest, ADirectoryWithoutAWatchIsCaughtByThePeriodicRescan) {
  put("top");
  put("sub/x");
  hooks.addWatchError = [](std::string_view rel) { return rel == "sub" ? ENOSPC : 0; };
  LogCapture log;
  setDebugEnabled(true);
  start();
  ASSERT_TRUE(awaitScans(1));
  EXPECT_EQ(fs->watchCountForTest(), 1u);  // the folder itself only
  ASSERT_TRUE(putFile(at("sub/x"), "changed", now() - 10 * kSecond));
  clock.advance(kRescanEvery);
  ASSERT_TRUE(awaitScans(2));
  setDebugEnabled(false);
  EXPECT_EQ(entry("sub/x")->Size, 7);
  EXPECT_EQ(log.matching("[Docs]"),
            (std::vector<std::string>{
                "debug: [Docs] 1 folder(s) not watched (no inotify watches left); rescanned "
                "every 120 s",
                "debug: [Docs] 1 folder(s) not watched (no inotify watches left); rescanned "
                "every 120 s"}));
}

TEST_F(FolderTaskTest, WithoutAWatcherTheFolderIsStillRescanned) {
  hooks.watcherErrorForTest = fail(Code::Io, "inotify_init1: Too many open files");
  LogCapture log;
  start();
  ASSERT_TRUE(awaitScans(1));
  EXPECT_EQ(
      log.messages(),
      (std::vector<std::string>{"[Docs] watcher unavailable: inotify_init1: Too many open files"}));
  put("a");
  clock.advance(kRescanEvery);
  ASSERT_TRUE(awaitScans(2));
  EXPECT_TRUE(entry("a"));
  clock.advance(kRescanEvery);
  ASSERT_TRUE(awaitScans(3));
}

TEST_F(FolderTaskTest, WatchesOfDirectoriesThatLeftAreDropped) {
  ASSERT_TRUE(makeDirs(at("d1")));
  ASSERT_TRUE(makeDirs(at("d2/d3")));
  start();
  ASSERT_TRUE(awaitScans(1));
  EXPECT_EQ(fs->watchCountForTest(), 4u);
  const uint64_t arms = fs->armsForTest();
  ASSERT_EQ(::rename(at("d2").c_str(), tmp.file("elsewhere").c_str()), 0);
  ASSERT_TRUE(fs->awaitArmsForTest(arms + 1, kWait));
  clock.advance(400ms);
  ASSERT_TRUE(awaitScans(2));
  EXPECT_EQ(fs->watchCountForTest(), 2u);
}

TEST_F(FolderTaskTest, TheFirstScanSignalsWhateverItFound) {
  removeTree(root);
  start();
  fs->waitScanned();
  EXPECT_EQ(fs->Problem(), kProblemNotFound);
}

TEST_F(FolderTaskTest, ARemovedFolderNeverSignalsItsFirstScan) {
  put("a");
  start();
  ASSERT_TRUE(awaitScans(1));
  fs->join();
  fs->setRemoved();
  fs =
      FolderState::create(data, std::string(kMe), Folder{"f1", "Docs", root, ""}, {}, clock, hooks);
  fs->setRemoved();
  fs->start();
  ASSERT_TRUE(awaitScans(1));
  EXPECT_FALSE(fs->waitScannedUntil(clock.now()));
  fs->closeStop();
  fs->waitScanned();
}

TEST_F(FolderTaskTest, StoppingEndsTheTaskAndLateTimersDoNothing) {
  put("keep");
  put("a", 0s);  // too recent: a follow-up is pending
  start();
  ASSERT_TRUE(awaitScans(1));
  fs->join();
  EXPECT_TRUE(fs->stopClosed());
  fs->requestScan();
  clock.advance(kRescanEvery);
  EXPECT_EQ(fs->scansForTest(), 1u);
}

}  // namespace
}  // namespace qmr
