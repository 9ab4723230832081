#include "core/sync/pull.h"
#include "core/sync/pull_planner.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "core/base/conn.h"
#include "core/base/context.h"
#include "core/link/mux_error.h"
#include "core/link/session.h"
#include "core/sync/engine.h"
#include "core/sync/folder_errors.h"
#include "core/sync/folder_state.h"
#include "core/sync/folder_test_util.h"
#include "core/sync/index_file.h"
#include "core/sync/receive_batch.h"
#include "core/sync/skipped_items.h"
#include "tests/support/engine_rig.h"
#include "tests/support/fake_link.h"
#include "tests/support/test_files.h"
#include "tests/support/umask_guard.h"

namespace qmr {
namespace {

using testing::ent;
using testing::kSecond;

using testing::dir;
using testing::gone;
using testing::kSlack;
using testing::live;
using testing::T;

TEST(TakesPeerPath, UnsafeAndNeverSyncedPathsAreSkipped) {
  struct Case {
    std::string path;
    Entry peer;
    bool take;
  };
  const Case cases[] = {
      {"a.txt", live(1, T), true},
      {"docs/a.txt", live(1, T), true},
      {"docs", dir(T), true},
      {"../x", live(1, T), false},
      {"/x", live(1, T), false},
      {"a\\b", live(1, T), false},
      {"a:b", live(1, T), false},
      {"a//b", live(1, T), false},
      {"a/./b", live(1, T), false},
      {"a/", live(1, T), false},
      {"", live(1, T), false},
      {std::string("x\0y", 3), live(1, T), false},
      {"bad\xff", live(1, T), false},
      {".git/hooks/post-checkout", live(1, T), false},
      {"src/.git/config", live(1, T), false},
      {".git", dir(T), false},
      {"node_modules", dir(T), false},
      {"app/node_modules/x.js", live(1, T), false},
      {".qmrbox-tmp-0123456789ab", live(1, T), false},
      {"docs/.qmrbox-tmp-0123456789ab", live(1, T), false},
      {"docs/.DS_Store", live(1, T), false},
      {"report.TMP", live(1, T), false},
      {"~$report.docx", live(1, T), false},
      {".git", live(1, T), true},  // a file named so is synced, as scans do
      {"$RECYCLE.BIN", gone(T, true), false},
      {"old.tmp", gone(T), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(takesPeerPath(c.path, c.peer), c.take) << c.path;
  }
}

TEST(PlanPull, ApplyOrder) {
  Index local{
      {"A.txt", live(5, T)},  {"Docs", dir(T)},         {"Docs/old.txt", live(1, T)},
      {"x", dir(T)},          {"x/y", dir(T)},          {"x/y/z", dir(T)},
      {"b.txt", live(1, T)},  {"keep.txt", live(1, T)}, {"Photos", dir(T)},
      {"zz.txt", live(1, T)},
  };
  Index peer{
      {"A.txt", gone(T + kSecond)},         // frees the name for a.txt: first
      {"a.txt", live(5, T + kSecond)},      //
      {"Docs", gone(T + kSecond, true)},    // freeing "docs" by a directory deletion: still last
      {"docs", dir(T + kSecond)},           //
      {"Docs/old.txt", gone(T + kSecond)},  // a file deletion, nothing being created there
      {"x", gone(T + kSecond, true)},       //
      {"x/y", gone(T + kSecond, true)},     //
      {"x/y/z", gone(T + kSecond, true)},   //
      {"b.txt", gone(T + kSecond)},         //
      {"keep.txt", live(1, T)},             // same version: not wanted
      {"new/deep/file", live(3, T)},        //
      {"new", dir(T)},                      //
      {"new/deep", dir(T)},                 //
      {"Photos", gone(T + kSecond, true)},  //
      {"zz.txt", gone(T + kSecond)},        //
      {"ZZ.TXT", live(1, T + kSecond)},     // recased: its deletion goes first
      {"../escape", live(1, T)},            // skipped
      {".git/config", live(1, T)},          // skipped
  };
  PullPlan plan = planPull(local, peer, T);
  // clang-format off
  const std::vector<std::string> want = {
      // class 0, byte order
      "A.txt", "zz.txt",
      // class 1, byte order: parents before what they hold
      "Docs/old.txt", "ZZ.TXT", "a.txt", "b.txt", "docs", "new", "new/deep", "new/deep/file",
      // class 2: deepest first, then byte order
      "x/y/z", "x/y", "Docs", "Photos", "x"};
  // clang-format on
  EXPECT_EQ(plan.todo, want);
  EXPECT_TRUE(plan.adopt.empty());
  EXPECT_EQ(plan.futureDated, 0);
}

// Without a file deletion no name is freed: directory deletions still come last, deepest first
// and in byte order at one depth, whatever their letter case against the paths being made.
TEST(PlanPull, ApplyOrderWithoutFileDeletions) {
  Index local{
      {"B", dir(T)}, {"B/c", dir(T)}, {"a", dir(T)}, {"a/z", dir(T)}, {"a/y", dir(T)},
  };
  Index peer{
      {"B", gone(T + kSecond, true)},   {"B/c", gone(T + kSecond, true)},
      {"a", gone(T + kSecond, true)},   {"a/y", gone(T + kSecond, true)},
      {"a/z", gone(T + kSecond, true)}, {"b", dir(T + kSecond)},
      {"b/new.txt", live(2, T)},        {"c.txt", live(1, T)},
  };
  PullPlan plan = planPull(local, peer, T);
  const std::vector<std::string> want = {"b", "b/new.txt", "c.txt", "B/c", "a/y", "a/z", "B", "a"};
  EXPECT_EQ(plan.todo, want);
}

TEST(PlanPull, AFileReplacingADirectoryComesAfterWhatTheDirectoryHeld) {
  Index local{
      {"x", dir(T)}, {"x/a", live(1, T)}, {"x/b", dir(T)}, {"x/b/c", live(1, T)}, {"y", live(1, T)},
  };
  Index peer{
      {"x", live(4, T + 5 * kSecond)},       // the directory became a file
      {"x/a", gone(T + 4 * kSecond)},        //
      {"x/b", gone(T + 4 * kSecond, true)},  //
      {"x/b/c", gone(T + 4 * kSecond)},      //
      {"y", dir(T + 5 * kSecond)},           // a file became a directory: in byte order
      {"y/z", live(1, T + 5 * kSecond)},     //
  };
  PullPlan plan = planPull(local, peer, T);
  EXPECT_EQ(plan.todo, (std::vector<std::string>{"x/a", "x/b/c", "y", "y/z", "x/b", "x"}));

  // The peer has not recorded x/a as deleted yet: the file waits for the next generation.
  peer["x/a"] = live(1, T);
  plan = planPull(local, peer, T);
  EXPECT_EQ(plan.todo, (std::vector<std::string>{"x/b/c", "y", "y/z", "x/b"}));
}

// Device F replaced the directory x with a file while device D changed what x holds (or F
// edited the file x while D made it a directory). Each plans against the other's index: the
// directory stays exactly when it holds a live entry F never had (no record there, or a version
// later than F's record), whichever of the two changed later; else the later change wins.
// Never both, never neither, and F applies such a directory over its file.
TEST(PlanPull, AFileAndADirectoryAreDecidedByWhatTheDirectoryHolds) {
  auto fEnt = [](int64_t size, int64_t mtime, bool deleted = false, bool isDir = false,
                 int64_t base = 0) { return ent(size, mtime, deleted, isDir, "F", base); };
  auto dEnt = [](int64_t size, int64_t mtime, bool deleted = false, bool isDir = false) {
    return ent(size, mtime, deleted, isDir, "D");
  };
  // F's file took the directory's place at T + 9 s, deleting what it held then.
  const Index fileSide{{"x", fEnt(4, T + 10 * kSecond, false, false, T + 9 * kSecond)},
                       {"x/old", fEnt(0, T + 9 * kSecond, true)},
                       {"x/sub", fEnt(0, T + 9 * kSecond, true, true)}};
  const Index dirSide{
      {"x", dEnt(0, T, false, true)}, {"x/old", dEnt(1, T)}, {"x/sub", dEnt(0, T, false, true)}};
  struct Case {
    const char* name;
    Index f, d;     // F's and D's indexes
    bool dirStays;  // else the file wins on both
    bool overFile;  // F applies the directory over its (later) file
  };
  auto with = [](Index idx, std::initializer_list<std::pair<const std::string, Entry>> more) {
    for (const auto& [path, e] : more) idx.insert_or_assign(path, e);
    return idx;
  };
  // clang-format off
  const Case cases[] = {
      {"only what F deleted", fileSide, dirSide, false, false},
      {"a new file below", fileSide, with(dirSide, {{"x/new", dEnt(1, T + 5 * kSecond)}}), true,
       true},
      {"a new file deeper below", fileSide,
       with(dirSide, {{"x/sub/new", dEnt(1, T + 5 * kSecond)}}), true, true},
      {"a new empty directory below", fileSide,
       with(dirSide, {{"x/empty", dEnt(0, T + 5 * kSecond, false, true)}}), true, true},
      {"an edit below, later than F's deletion", fileSide,
       with(dirSide, {{"x/old", dEnt(2, T + 20 * kSecond)}}), true, true},
      {"an edit below, before F's deletion", fileSide,
       with(dirSide, {{"x/old", dEnt(2, T + 5 * kSecond)}}), false, false},
      {"a name never synced below", fileSide,
       with(dirSide, {{"x/.DS_Store", dEnt(1, T + 5 * kSecond)}}), false, false},
      {"the directory is the later change", {{"x", fEnt(4, T)}},
       {{"x", dEnt(0, T + 10 * kSecond, false, true)}}, true, false},
      {"F edited the file the directory replaced, D put a file in it",
       {{"x", fEnt(4, T + 20 * kSecond)}},
       {{"x", dEnt(0, T + 10 * kSecond, false, true)}, {"x/in", dEnt(1, T + 10 * kSecond)}},
       true, true},
      {"F edited the file the directory replaced, the directory is empty",
       {{"x", fEnt(4, T + 20 * kSecond)}}, {{"x", dEnt(0, T + 10 * kSecond, false, true)}},
       false, false},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PullPlan atF = planPull(c.f, c.d, T + 100 * kSecond);
    const PullPlan atD = planPull(c.d, c.f, T + 100 * kSecond);
    auto has = [](const PullPlan& p, const char* path) {
      return std::find(p.todo.begin(), p.todo.end(), path) != p.todo.end();
    };
    EXPECT_EQ(has(atF, "x"), c.dirStays);
    EXPECT_EQ(has(atD, "x"), !c.dirStays);
    EXPECT_EQ(atF.overFiles.contains("x"), c.overFile);
    EXPECT_TRUE(atD.overFiles.empty());
    // What D holds below the directory that F never had comes to F after the directory.
    for (const auto& [path, e] : c.d) {
      if (path == "x" || e.Deleted || !c.dirStays || !takesPeerPath(path, e)) continue;
      const bool fHas = c.f.contains(path) && !wants(c.f.at(path), e, true);
      EXPECT_EQ(has(atF, path.c_str()), !fHas) << path;
    }
  }
}

// Paths that sort between a directory and what it holds ("x-1", "x.txt") pass without deciding
// it; the local entries below a directory that the peer's last paths never reached are looked
// at when the peer's index ends.
TEST(PlanPull, ADirectoryKeepsWhatThePeersIndexNeverReached) {
  Index local{{"x", dir(T)}, {"x/mine", live(1, T + 5 * kSecond)}};
  Index peer{{"x", live(4, T + 10 * kSecond)}, {"x-1", live(1, T)}, {"x.txt", live(1, T)}};
  EXPECT_EQ(planPull(local, peer, T).todo, (std::vector<std::string>{"x-1", "x.txt"}));
  peer["y"] = live(1, T);
  EXPECT_EQ(planPull(local, peer, T).todo, (std::vector<std::string>{"x-1", "x.txt", "y"}));
  local.erase("x/mine");
  EXPECT_EQ(planPull(local, peer, T).todo, (std::vector<std::string>{"x-1", "x.txt", "y", "x"}));
}

TEST(PlanPull, AdoptsTheLargerBaseOfTheSameVersion) {
  Index local{
      {"same", live(4, T, 10)},
      {"near", live(4, T, 10)},
      {"smaller base there", live(4, T, 30)},
      {"other size", live(5, T, 10)},
      {"far apart", live(4, T, 10)},
      {"dir", dir(T)},
  };
  Index peer{
      {"same", live(4, T, 20)},
      {"near", live(4, T + kSlack - 1, 20)},
      {"smaller base there", live(4, T, 20)},
      {"other size", live(4, T, 20)},          // not wanted (smaller), not the same version
      {"far apart", live(4, T - kSlack, 20)},  // older: not wanted, not the same version
      {"dir", ent(0, T, false, true, "", 20)},
  };
  PullPlan plan = planPull(local, peer, T);
  EXPECT_TRUE(plan.todo.empty());
  using P = std::pair<std::string, int64_t>;
  // Directories too: a deletion older than the adopted base no longer applies to them.
  EXPECT_EQ(plan.adopt, (std::vector<P>{{"dir", 20}, {"near", 20}, {"same", 20}}));
}

TEST(PlanPull, CountsFutureDatedEntries) {
  constexpr int64_t kHour = 3600 * kSecond;
  Index peer{
      {"a", live(1, T + kHour)},         // exactly an hour: not counted
      {"b", live(1, T + kHour + 1)},     //
      {"c", gone(T + 2 * kHour)},        // deletions count too
      {"../d", live(1, T + 2 * kHour)},  // skipped paths do not
  };
  PullPlan plan = planPull({}, peer, T);
  EXPECT_EQ(plan.futureDated, 2);
  EXPECT_EQ(plan.todo, (std::vector<std::string>{"a", "b"}));
}

TEST(PullPlanner, AFileReplacingADirectoryWaitsForLiveEntriesBelowPastPathsBetween) {
  // "x-1" and "x.txt" sort between "x" and "x/...": the file stays open past them.
  Index local{{"x", dir(T)}, {"x/a", live(1, T)}};
  Index peer{
      {"x", live(4, T + 5 * kSecond)},
      {"x-1", live(1, T)},
      {"x.txt", gone(T)},
      {"x/a", live(1, T)},  // not yet recorded as deleted there
      {"y", live(1, T)},
  };
  EXPECT_EQ(planPull(local, peer, T).todo, (std::vector<std::string>{"x-1", "y"}));
  peer["x/a"] = gone(T + 4 * kSecond);
  EXPECT_EQ(planPull(local, peer, T).todo, (std::vector<std::string>{"x-1", "x/a", "y", "x"}));
}

TEST(PullPlanner, KeepsOnlyWhatItPlansAndStopsAtPathsOutOfOrder) {
  Index local{{"same", live(1, T)}};
  PullPlanner planner(T);
  planner.add(local, "new", live(2, T));
  planner.add(local, "same", live(1, T));
  EXPECT_TRUE(planner.inOrder());
  Index kept;
  PullPlan plan = planner.finish(kept);
  EXPECT_EQ(plan.todo, (std::vector<std::string>{"new"}));
  EXPECT_EQ(kept, (Index{{"new", live(2, T)}}));

  struct Case {
    const char* name;
    std::vector<std::string> paths;
    bool ordered;
  };
  const std::vector<Case> cases = {
      {"byte order", {"A", "B", "a", "a/b", "a0", "b"}, true},
      {"a path twice", {"a", "b", "b"}, false},
      {"backwards", {"b", "a"}, false},
      {"a directory's entries before it", {"a/b", "a"}, false},
  };
  for (const auto& c : cases) {
    PullPlanner p(T);
    for (const auto& path : c.paths) p.add({}, path, live(1, T));
    EXPECT_EQ(p.inOrder(), c.ordered) << c.name;
  }
}

TEST(KeepPlanned, KeepsExactlyThePlannedEntriesUnchanged) {
  Index local{{"same", live(1, T)}, {"d", dir(T)}, {"old", live(1, T)}};
  Index peer{
      {"same", live(1, T)},             // not wanted: dropped
      {"d", gone(T + kSecond, true)},   // wanted
      {"d/new", live(2, T + kSecond)},  // wanted
      {"old", live(3, T + kSecond)},    // wanted
      {"../x", live(1, T)},             // skipped: dropped
  };
  const Index before = peer;
  PullPlan plan = planPull(local, peer, T);
  ASSERT_EQ(plan.todo, (std::vector<std::string>{"d/new", "old", "d"}));
  // The nodes move: an entry the run holds on to is the one the plan was made from.
  const Entry* oldEntry = &peer.at("old");
  keepPlanned(peer, plan);
  EXPECT_EQ(
      peer,
      (Index{{"d", before.at("d")}, {"d/new", before.at("d/new")}, {"old", before.at("old")}}));
  EXPECT_EQ(&peer.at("old"), oldEntry);

  keepPlanned(peer, PullPlan{});
  EXPECT_TRUE(peer.empty());
}

TEST(IsConnError, StreamErrorsThroughTheChain) {
  struct Case {
    const char* name;
    Error err;
    bool conn;
  };
  const Case cases[] = {
      {"timeout", errTimeout, true},
      {"end of stream", errEOF, true},
      {"end inside a message", errUnexpectedEOF, true},
      {"closed here", errClosed, true},
      {"stream reset", errMuxStreamReset, true},
      {"session ended", wrap("session shutdown", errMuxSessionShutdown), true},
      {"wrapped timeout", wrap("a.txt", wrap("read", errTimeout)), true},
      {"a half-read body", transferError(fail(Code::Io, "disk full")), true},
      {"a half-read body inside", wrap("a.txt", transferError(errUnexpectedEOF)), true},
      {"the text alone is no transfer", fail(Code::Io, "transfer: disk full"), false},
      {"peer refusal", fail(Code::Unavailable, "file changed, try again"), false},
      {"emptied", errEmptied, false},
      {"disk error", fail(Code::Io, "write: No space left on device"), false},
      {"transfer without colon", fail(Code::Io, "transfer"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isConnError(c.err), c.conn) << c.name;
}

}  // namespace
}  // namespace qmr

// ---- the pull itself, against a scripted peer ----

namespace qmr {
namespace {

using namespace std::chrono_literals;
using testing::putFile;

// The far end of a link that answers a pull from a script: the index to send, and per path
// what to do with a "get".
struct ScriptedPeer {
  enum class Reply { Serve, Refuse, Cut };
  struct File {
    std::string data;
    Reply reply = Reply::Serve;
  };
  Index index;
  std::map<std::string, File> files;
  std::vector<std::string> asked;  // paths asked for, in order
  // File requests read before the first file is answered: above 1, a puller that waits for
  // each reply before its next request never gets one.
  size_t gather = 1;
  // When set, the text sent for every index request in place of `index`.
  std::string indexText;
  int indexAsks = 0;

  void run(const std::shared_ptr<Link>& end) {
    auto ctx = Context::root();
    auto stream = end->accept(*ctx);
    if (!stream) return;
    session s(*stream, end->peer());
    auto open = s.recv();
    if (!open || open->Kind != "sync") return (*stream)->close();
    std::deque<Msg> waiting;
    for (;;) {
      while (waiting.size() < (!waiting.empty() && waiting.front().T == "get" ? gather : 1)) {
        auto m = s.recv();
        if (!m) break;
        waiting.push_back(std::move(*m));
      }
      if (!waiting.empty() && waiting.front().T == "get") gather = 1;
      if (waiting.empty()) break;
      std::optional<Msg> m = std::move(waiting.front());
      waiting.pop_front();
      if (m->T == "bye") break;
      Msg reply;
      if (m->T == "index") {
        indexAsks++;
        if (!indexText.empty()) {
          (void)writeFrame(s.w(), indexText);
          continue;
        }
        reply.T = "index";
        reply.Files = index;
        (void)s.send(reply);
        continue;
      }
      asked.push_back(m->P);
      const File& f = files[m->P];
      if (f.reply == Reply::Refuse) {
        reply.T = "err";
        reply.Err = "file changed, try again";
        (void)s.send(reply);
        continue;
      }
      reply.T = "file";
      reply.Size = static_cast<int64_t>(f.data.size());
      reply.MTime = index[m->P].MTime;
      reply.Origin = std::string(index[m->P].Origin.view());
      (void)s.send(reply);
      size_t n = f.reply == Reply::Cut ? f.data.size() / 2 : f.data.size();
      (void)s.w().write(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(f.data.data()), n));
      (void)s.w().flush();
      if (f.reply == Reply::Cut) break;
    }
    (*stream)->close();
  }
};

class PullTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(makeDirs(root));
    ASSERT_TRUE(makeDirs(rig.dir.path() + "/index"));
    rig.opt.clock = &realClock();
    eng = &rig.start();  // the update callback runs once started
    t = realClock().wallNanos() - 100 * kSecond;
  }
  void TearDown() override {
    if (folder) folder->join();
  }
  // The local folder, its index seeded, scanned once.
  void local(const Index& seed = {}) {
    if (!seed.empty()) {
      ASSERT_TRUE(writeFile(rig.dir.path() + "/index/f1.json", encodeIndexFile(1, seed)));
    }
    FolderTestHooks hooks;
    hooks.watcherErrorForTest = fail(Code::Unavailable, "off in this test");
    // The folder's status as each file arrives.
    hooks.receivePoint = [this](ReceivePoint p, std::string_view rel) {
      if (onReceive) onReceive(p, rel);
      if (p != ReceivePoint::Received) return;
      std::string now = eng->Status("f1");
      std::lock_guard g(m);
      statuses.push_back(std::move(now));
    };
    hooks.flushError = [this](std::string_view rel) { return flushError ? flushError(rel) : 0; };
    folder = FolderState::create(rig.dir.path(), rig.id(), Folder{"f1", "Docs", root, ""}, {},
                                 realClock(), hooks);
    folder->start();
    folder->waitScanned();
    eng->addFolderForTest(folder);
  }
  Entry peerFile(const std::string& path, std::string data, int64_t mtime,
                 ScriptedPeer::Reply reply = ScriptedPeer::Reply::Serve) {
    Entry e = ent(static_cast<int64_t>(data.size()), mtime, false, false, kPeerID);
    peer.index[path] = e;
    peer.files[path] = {std::move(data), reply};
    return e;
  }
  Result<> pull() {
    auto ends =
        fakeLinkPair(realClock(), rig.id(), std::string(kPeerID), "0000000000000001", lanPath());
    auto mine = ends.first;
    std::thread far([this, end = ends.second] { peer.run(end); });
    auto r = eng->pull(folder, mine, "Bee");
    far.join();
    (void)mine->close();
    return r;
  }
  std::vector<std::string> seen() {
    std::lock_guard g(m);
    return statuses;
  }

  static constexpr std::string_view kPeerID = "PEERPEERPEERPEER";
  FakeClock clock;  // the rig's; the engine runs on the real clock
  EngineRig rig{clock, 41, "desk"};
  Engine* eng = nullptr;
  const std::string root = rig.dir.file("folder");
  std::shared_ptr<FolderState> folder;
  ScriptedPeer peer;
  int64_t t = 0;
  testing::LogCapture log;
  std::mutex m;
  std::vector<std::string> statuses;
  std::function<void(ReceivePoint, std::string_view)> onReceive;  // set before local()
  std::function<int(std::string_view)> flushError;                // the folder's flush hook
};

TEST_F(PullTest, AppliesInOrderWithProgressAndAnnounces) {
  local();
  peerFile("b.txt", "bee", t);
  peerFile("a/x.txt", "ex", t);
  peer.index["a"] = ent(0, t, false, true, kPeerID);
  ASSERT_TRUE(pull());
  EXPECT_EQ(peer.asked, (std::vector<std::string>{"a/x.txt", "b.txt"}));
  EXPECT_EQ(readFile(root + "/a/x.txt"), "ex");
  EXPECT_EQ(readFile(root + "/b.txt"), "bee");
  EXPECT_EQ(seen(),
            (std::vector<std::string>{"Syncing with Bee (2 of 3)", "Syncing with Bee (3 of 3)"}));
  EXPECT_EQ(eng->Status("f1"), "Not on any other computer yet");
  // The index was saved.
  EXPECT_NE(readFile(rig.dir.path() + "/index/f1.json").find("\"b.txt\""), std::string::npos);
}

TEST_F(PullTest, AnIndexOutOfByteOrderIsAskedForAgainAndReadWhole) {
  local();
  peerFile("a.txt", "alpha", t);
  Entry b = peerFile("b.txt", "bravo!", t + kSecond);
  // b.txt listed twice, the last one the version served; a.txt after it.
  Index first{{"b.txt", ent(99, t - kSecond, false, false, kPeerID)}};
  Index rest{{"a.txt", peer.index.at("a.txt")}, {"b.txt", b}};
  std::string one = encodeIndexMsg(first), two = encodeIndexMsg(rest);
  peer.indexText = one.substr(0, one.size() - 2) + "," + two.substr(two.find("files\":{") + 8);
  ASSERT_TRUE(pull());
  EXPECT_EQ(peer.indexAsks, 2);
  EXPECT_EQ(readFile(root + "/a.txt"), "alpha");
  EXPECT_EQ(readFile(root + "/b.txt"), "bravo!");
  EXPECT_EQ(folder->snapshot().at("b.txt").MTime, b.MTime);
  EXPECT_EQ(peer.asked, (std::vector<std::string>{"a.txt", "b.txt"}));
}

TEST_F(PullTest, ALargeIndexNotInThePlainFormIsAskedForAgainAndReadByTheParser) {
  // Over 64 KiB of text, so its reply is read by the plain form's reader first: the same index
  // written plain is taken at once (escapes included), and with a blank or a key that reader
  // does not know in it is asked for again, and every entry of it still counts.
  struct Case {
    const char* name;
    std::function<std::string(std::string)> rewrite;
    int asks;
  };
  const std::vector<Case> cases = {
      {"plain", [](std::string text) { return text; }, 1},
      {"with a blank", [](std::string text) { return text.insert(text.find("\"files\""), " "); },
       2},
      {"with an escape",
       [](std::string text) {
         const std::string plainName = "\"c.txt\"";
         return text.replace(text.find(plainName), plainName.size(), "\"\\u0063.txt\"");
       },
       1},
      {"with an unknown key",
       [](std::string text) {
         const std::string entryHead = "\"c.txt\":{";
         return text.insert(text.find(entryHead) + entryHead.size(), "\"x\":1,");
       },
       2},
  };
  local();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer = ScriptedPeer{};
    // Deletions of paths never held here apply to nothing; they make the text large.
    for (int i = 0; i < 1500; i++) {
      peer.index[fmt::format("pad/{:04}", i)] = ent(0, t, true, false, kPeerID);
    }
    const std::string name = std::string("a-") + c.name;
    // Each case's versions are newer than the last case's.
    const int64_t mtime = t + 2 * kSecond * (&c - cases.data());
    peerFile(name, name, mtime);
    peerFile("c.txt", std::string("c of ") + c.name, mtime);
    peerFile("zz.txt", name, mtime);
    peer.indexText = c.rewrite(encodeIndexMsg(peer.index));
    ASSERT_GT(peer.indexText.size(), 64u * 1024);
    ASSERT_TRUE(pull());
    EXPECT_EQ(peer.indexAsks, c.asks);
    EXPECT_EQ(peer.asked, (std::vector<std::string>{name, "c.txt", "zz.txt"}));
    EXPECT_EQ(readFile(root + "/" + name), name);
    EXPECT_EQ(readFile(root + "/c.txt"), std::string("c of ") + c.name);
    EXPECT_EQ(readFile(root + "/zz.txt"), name);
    EXPECT_FALSE(folder->snapshot().contains("pad/0000"));
  }
}

TEST_F(PullTest, NothingToPullTouchesNoStatus) {
  ASSERT_TRUE(putFile(root + "/same.txt", "same", t));
  local();
  peer.index = folder->snapshot();
  ASSERT_TRUE(pull());
  EXPECT_TRUE(peer.asked.empty());
  EXPECT_EQ(eng->Status("f1"), "Not on any other computer yet");
}

TEST_F(PullTest, ARefusedFileIsSkippedAndReported) {
  local();
  peerFile("a.txt", "aaa", t, ScriptedPeer::Reply::Refuse);
  peerFile("b.txt", "bbb", t);
  auto r = pull();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "a.txt: file changed, try again");
  EXPECT_EQ(peer.asked, (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(readFile(root + "/b.txt"), "bbb");
  EXPECT_EQ(log.matching("[Docs] a.txt: file changed, try again").size(), 1u);
}

TEST_F(PullTest, ABrokenStreamStopsThePull) {
  local();
  peerFile("a.txt", std::string(100000, 'a'), t, ScriptedPeer::Reply::Cut);
  peerFile("b.txt", "bbb", t);
  peer.index["c.txt"] = ent(0, t, true, false, kPeerID);
  auto r = pull();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("a.txt: transfer: ")) << r.error().text();
  EXPECT_TRUE(isConnError(r.error()));
  EXPECT_EQ(peer.asked, (std::vector<std::string>{"a.txt"}));
  EXPECT_EQ(listDir(root), std::vector<std::string>{});  // no temporary file either
}

// Small files are asked for before the first reply arrives (the peer answers only once it holds
// the requests for sixteen), and still land in to-do order around the other entries.
TEST_F(PullTest, SmallFilesAreAskedForAhead) {
  ASSERT_TRUE(putFile(root + "/d/f105.txt.old", "old", t - 10 * kSecond));
  local();
  std::vector<std::string> want;
  for (int i = 0; i < 20; ++i) {
    std::string path = "d/f" + std::to_string(100 + i) + ".txt";
    peerFile(path, "file " + std::to_string(i), t);
    want.push_back(path);
  }
  peer.index["d"] = ent(0, t, false, true, kPeerID);
  peer.index["d/f105.txt.old"] = ent(0, t, true, false, kPeerID);
  peer.gather = 16;
  ASSERT_TRUE(pull());
  EXPECT_EQ(peer.asked, want);
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(readFile(root + "/" + want[i]), "file " + std::to_string(i));
  EXPECT_EQ(listDir(root + "/d").size(), 20u);  // the deletion, sorted among them, applied
  EXPECT_EQ(seen().size(), 20u);
  EXPECT_EQ(seen().back(), "Syncing with Bee (21 of 21)");  // d is there already
}

// A file asked for ahead that the folder can no longer take when its reply comes (a link of
// that name appeared meanwhile): its body is dropped, the stream stays in step, and the files
// after it still arrive.
TEST_F(PullTest, AFileRefusedWhenItsReplyComesKeepsTheStream) {
  onReceive = [this](ReceivePoint p, std::string_view rel) {
    if (p == ReceivePoint::Received && rel == "a.txt") {
      ASSERT_EQ(::symlink("elsewhere", (root + "/b.txt").c_str()), 0);
    }
  };
  local();
  peerFile("a.txt", "aaa", t);
  peerFile("b.txt", std::string(5000, 'b'), t);
  peerFile("c.txt", "ccc", t);
  peer.gather = 3;  // all three are asked before the first reply
  auto r = pull();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "b.txt: " + errNotRegular.message);
  EXPECT_FALSE(isConnError(r.error()));
  EXPECT_EQ(peer.asked, (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
  EXPECT_EQ(readFile(root + "/a.txt"), "aaa");
  EXPECT_EQ(readFile(root + "/c.txt"), "ccc");
  struct stat st;
  ASSERT_EQ(::lstat((root + "/b.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// An emptied folder refuses copies; the deletions sorted after them still apply.
TEST_F(PullTest, AnEmptiedFolderStillTakesDeletions) {
  Index seed;
  seed["m.txt"] = ent(3, t, false, false, rig.id());
  seed["z.txt"] = ent(3, t, false, false, rig.id());
  local(seed);  // nothing on disk: emptied
  ASSERT_TRUE(folder->emptiedForTest());
  peerFile("a-new.txt", "new", t);
  peerFile("n-new.txt", "new", t);
  peer.index["z.txt"] = ent(0, t + 10 * kSecond, true, false, kPeerID);
  auto r = pull();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "a-new.txt: this folder is empty on this device, so nothing is copied into it");
  EXPECT_TRUE(r.error().is(errEmptied));
  EXPECT_EQ(peer.asked, std::vector<std::string>{});  // refused before asking: the stream stays
  auto idx = folder->snapshot();
  EXPECT_TRUE(idx["z.txt"].Deleted);
  EXPECT_FALSE(idx["m.txt"].Deleted);
  EXPECT_EQ(listDir(root), std::vector<std::string>{});
}

// Received files are flushed and put in place in batches: a batch ends at a deletion (which
// applies in its place in the plan) and at kBatchFiles files. Each batch's files all arrive
// before its flush, and are all flushed before the first of them is renamed; the renames follow
// the plan. (A full batch is put in place while the next files arrive, so their points may come
// between its flushes: a batch is a run of flushes among the flushes and renames.)
TEST_F(PullTest, ReceivedFilesGoInPlaceInBatchesInPlanOrder) {
  ASSERT_TRUE(putFile(root + "/d/f104.txt.old", "old", t - 10 * kSecond));
  std::vector<std::pair<ReceivePoint, std::string>> points;
  std::map<std::string, bool> oldThere;  // at f104's rename and at f105's arrival
  onReceive = [&](ReceivePoint p, std::string_view rel) {
    if ((p == ReceivePoint::Renamed && rel == "d/f104.txt") ||
        (p == ReceivePoint::Received && rel == "d/f105.txt")) {
      oldThere[std::string(rel)] = exists(root + "/d/f104.txt.old");
    }
    std::lock_guard g(m);
    points.emplace_back(p, std::string(rel));
  };
  local();
  std::vector<std::string> want;
  const int n = static_cast<int>(kBatchFiles) + 6;
  for (int i = 0; i < n; ++i) {
    std::string path = "d/f" + std::to_string(100 + i) + ".txt";
    peerFile(path, "file " + std::to_string(i), t);
    want.push_back(path);
  }
  peer.index["d"] = ent(0, t, false, true, kPeerID);
  peer.index["d/f104.txt.old"] = ent(0, t, true, false, kPeerID);
  ASSERT_TRUE(pull());

  std::vector<std::string> renamed;
  std::vector<std::vector<size_t>> batches;  // positions in `points` of each run of flushes
  std::map<std::string, size_t> receivedAt, renamedAt;
  bool afterFlush = false;  // the last flush or rename seen was a flush
  for (size_t i = 0; i < points.size(); ++i) {
    const auto& [p, rel] = points[i];
    if (p == ReceivePoint::Received) receivedAt[rel] = i;
    if (p == ReceivePoint::Renamed) {
      renamed.push_back(rel);
      renamedAt[rel] = i;
      afterFlush = false;
    }
    if (p != ReceivePoint::Flushed) continue;
    if (!afterFlush) batches.emplace_back();
    afterFlush = true;
    batches.back().push_back(i);
  }
  EXPECT_EQ(renamed, want);
  std::vector<size_t> sizes;
  for (const auto& b : batches) sizes.push_back(b.size());
  EXPECT_EQ(sizes, (std::vector<size_t>{5, kBatchFiles, 1}));
  for (const auto& b : batches) {
    for (size_t at : b) {
      const std::string& rel = points[at].second;
      EXPECT_LT(receivedAt[rel], b.front()) << rel;
      EXPECT_GT(renamedAt[rel], b.back()) << rel;
    }
  }
  EXPECT_EQ(oldThere, (std::map<std::string, bool>{{"d/f104.txt", true}, {"d/f105.txt", false}}));
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(readFile(root + "/" + want[i]), "file " + std::to_string(i));
  }
  // The deletion applied, no temporary file left.
  EXPECT_EQ(listDir(root + "/d").size(), static_cast<size_t>(n));
  EXPECT_EQ(seen().size(), static_cast<size_t>(n));
  EXPECT_EQ(seen().back(), fmt::format("Syncing with Bee ({} of {})", n + 1, n + 1));
  EXPECT_EQ(folder->snapshot()[want.back()].Origin.view(), kPeerID);
}

// A full batch is put in place while the next files arrive: its flush waits here until a file
// of the next batch has been received, which can only happen when the pull goes on meanwhile.
// Every file still ends in place, in the plan's order.
TEST_F(PullTest, AFullBatchGoesInPlaceWhileTheNextFilesArrive) {
  const int n = 2 * static_cast<int>(kBatchFiles);
  std::vector<std::string> want;
  for (int i = 0; i < n; ++i) want.push_back("f" + std::to_string(1000 + i) + ".txt");
  std::condition_variable cv;
  bool nextArrived = false;  // a file of the second batch was received
  bool overlapped = false;   // ... while the first batch's flush waited for it
  std::vector<std::string> renamed;
  onReceive = [&](ReceivePoint p, std::string_view rel) {
    std::unique_lock g(m);
    if (p == ReceivePoint::Received && rel == want[kBatchFiles]) {
      nextArrived = true;
      cv.notify_all();
    }
    if (p == ReceivePoint::Flushed && rel == want[0]) {
      overlapped = cv.wait_for(g, std::chrono::seconds(10), [&] { return nextArrived; });
    }
    if (p == ReceivePoint::Renamed) renamed.emplace_back(rel);
  };
  local();
  for (int i = 0; i < n; ++i) peerFile(want[i], "file " + std::to_string(i), t);
  ASSERT_TRUE(pull());
  EXPECT_TRUE(overlapped);
  EXPECT_EQ(renamed, want);
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(readFile(root + "/" + want[i]), "file " + std::to_string(i)) << want[i];
  }
  EXPECT_EQ(listDir(root).size(), static_cast<size_t>(n));  // no temporary file left
  EXPECT_EQ(seen().back(), fmt::format("Syncing with Bee ({} of {})", n, n));
}

// A new directory apart from the held files is made while they wait; one whose path, ignoring
// letter case, leads to a held file waits until the batch is in place.
TEST_F(PullTest, OnlyADirectoryAtAHeldFilesPathEndsABatch) {
  std::vector<std::string> flushed;
  std::map<std::string, bool> dirsThere;  // "b" and "docs" when Docs/a.txt is renamed
  onReceive = [&](ReceivePoint p, std::string_view rel) {
    if (p == ReceivePoint::Flushed) flushed.emplace_back(rel);
    if (p == ReceivePoint::Renamed && rel == "Docs/a.txt") {
      for (const char* d : {"b", "docs"}) dirsThere[d] = exists(root + "/" + d);
    }
  };
  local();
  for (const char* d : {"Docs", "a", "b", "docs"}) peer.index[d] = ent(0, t, false, true, kPeerID);
  for (const char* f : {"Docs/a.txt", "a/1.txt", "b/1.txt", "docs/b.txt"}) peerFile(f, f, t);
  ASSERT_TRUE(pull());
  EXPECT_EQ(flushed, (std::vector<std::string>{"Docs/a.txt", "a/1.txt", "b/1.txt", "docs/b.txt"}));
  EXPECT_EQ(dirsThere, (std::map<std::string, bool>{{"b", true}, {"docs", false}}));
  for (const char* f : {"Docs/a.txt", "a/1.txt", "b/1.txt", "docs/b.txt"}) {
    EXPECT_EQ(readFile(root + "/" + f), f);
  }
  EXPECT_EQ(listDir(root), (std::vector<std::string>{"Docs", "a", "b", "docs"}));
  EXPECT_EQ(seen().back(), "Syncing with Bee (8 of 8)");
}

// The stream breaks inside a file: the files that arrived whole before it still go in place,
// this device's own version of the broken one stays as it was, and no temporary file is left.
TEST_F(PullTest, ABrokenStreamInsideABatchKeepsWhatArrivedWhole) {
  ASSERT_TRUE(putFile(root + "/c.txt", "mine", t - 10 * kSecond));
  local();
  peerFile("a.txt", "aaa", t);
  peerFile("b.txt", "bbb", t);
  peerFile("c.txt", std::string(100000, 'c'), t, ScriptedPeer::Reply::Cut);
  peerFile("d.txt", "ddd", t);
  auto r = pull();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("c.txt: transfer: ")) << r.error().text();
  EXPECT_TRUE(isConnError(r.error()));
  EXPECT_EQ(listDir(root), (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
  EXPECT_EQ(readFile(root + "/a.txt"), "aaa");
  EXPECT_EQ(readFile(root + "/b.txt"), "bbb");
  EXPECT_EQ(readFile(root + "/c.txt"), "mine");
  auto idx = folder->snapshot();
  EXPECT_EQ(idx["b.txt"].Origin.view(), kPeerID);
  EXPECT_EQ(idx["c.txt"].Origin.view(), rig.id());
  EXPECT_FALSE(idx.contains("d.txt"));
  EXPECT_EQ(listDir(rig.dir.path() + "/trash"), std::vector<std::string>{});
}

// A flush that fails replaces nothing: each file of the batch is reported, the local version
// stays, no temporary file is left, and the next pull puts both in place.
TEST_F(PullTest, AFailedFlushReplacesNothingAndTheNextPullDoesIt) {
  ASSERT_TRUE(putFile(root + "/b.txt", "mine", t - 10 * kSecond));
  std::atomic<int> failures{1};
  flushError = [&](std::string_view) { return failures.fetch_sub(1) > 0 ? EIO : 0; };
  local();
  peerFile("a.txt", "aaa", t);
  peerFile("b.txt", "bbb", t);
  auto r = pull();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "a.txt: flush a.txt: Input/output error");
  EXPECT_FALSE(isConnError(r.error()));
  EXPECT_EQ(log.matching("[Docs] b.txt: flush a.txt: Input/output error").size(), 1u);
  EXPECT_EQ(listDir(root), std::vector<std::string>{"b.txt"});
  EXPECT_EQ(readFile(root + "/b.txt"), "mine");
  EXPECT_EQ(folder->snapshot()["b.txt"].Origin.view(), rig.id());

  ASSERT_TRUE(pull());
  EXPECT_EQ(listDir(root), (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(readFile(root + "/b.txt"), "bbb");
  auto kept = listDir(rig.dir.path() + "/trash/f1");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(readFile(rig.dir.path() + "/trash/f1/" + kept[0]), "mine");
}

TEST_F(PullTest, PathsTooDeepOrTooLongAreLeftOutAndNamedInTheStatus) {
  // A peer's index can hold any path: one of 35,000 components (70 KB) took a device down, and
  // again after each restart, as the peer offered it again.
  local();
  std::string deep;
  for (int i = 0; i < 35000; i++) deep += "a/";
  peerFile(deep + "x.txt", "deep", t);
  std::string deepDir;
  for (int i = 0; i < 300; i++) deepDir += "b/";
  deepDir += "d";
  peer.index[deepDir] = ent(0, t, false, true, kPeerID);
  peer.index[deep + "gone"] = ent(0, t, true, false, kPeerID);  // a deletion: nothing to name
  peerFile("ok.txt", "ok", t);
  std::string longest;  // 4,096 bytes: fine
  for (int i = 0; i < 16; i++) longest += std::string(250, 'n') + "/";
  longest += std::string(kMaxRelBytes - longest.size(), 'f');
  peerFile(longest, "longest", t);
  const std::string notice = "2 files are not synced because of their names, e.g. “" +
                             deep.substr(0, kMaxExampleBytes - 3) + "…”";
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    peer.asked.clear();
    ASSERT_TRUE(pull());
    if (round == 0) {
      EXPECT_EQ(peer.asked, (std::vector<std::string>{longest, "ok.txt"}));
    } else {
      EXPECT_TRUE(peer.asked.empty());
    }
    EXPECT_EQ(listDir(root), (std::vector<std::string>{std::string(250, 'n'), "ok.txt"}));
    EXPECT_EQ(readFile(root + "/ok.txt"), "ok");
    EXPECT_TRUE(folder->snapshot().contains(longest));
    EXPECT_EQ(eng->Status("f1"), notice);
  }
  EXPECT_EQ(
      log.matching("not synced: its path from another computer is too long or too deep").size(),
      2u);
  // Once the peer no longer lists them, nothing is left out.
  peer.index.erase(deep + "x.txt");
  peer.index.erase(deepDir);
  ASSERT_TRUE(pull());
  EXPECT_EQ(eng->Status("f1"), "Not on any other computer yet");
}

// Files arriving from a peer are made as any new file is, under the umask; a file that a new
// version replaces keeps who may read it.
TEST_F(PullTest, ReceivedFilesTakeTheUmaskAndReplacedOnesKeepTheirMode) {
  ASSERT_TRUE(putFile(root + "/private.txt", "mine", t - 100 * kSecond));
  ASSERT_EQ(::chmod((root + "/private.txt").c_str(), 0600), 0);
  local();
  struct Case {
    mode_t mask;
    mode_t made;
  };
  const Case cases[] = {{022, 0644}, {002, 0664}, {077, 0600}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mask);
    UmaskGuard umask(c.mask);
    const int64_t mtime = t + 2 * kSecond * (&c - cases);
    const std::string name = fmt::format("new-{:03o}.txt", c.mask);
    peerFile(name, "new", mtime);
    peerFile("private.txt", fmt::format("theirs {:03o}", c.mask), mtime);
    ASSERT_TRUE(pull());
    EXPECT_EQ(modeOf(root + "/" + name), c.made);
    EXPECT_EQ(readFile(root + "/private.txt"), fmt::format("theirs {:03o}", c.mask));
    EXPECT_EQ(modeOf(root + "/private.txt"), 0600u);
  }
  // The local version went to the trash with its mode.
  auto kept = listDir(rig.dir.path() + "/trash/f1");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(readFile(rig.dir.path() + "/trash/f1/" + kept[0]), "mine");
  EXPECT_EQ(modeOf(rig.dir.path() + "/trash/f1/" + kept[0]), 0600u);
}

TEST_F(PullTest, NeverSyncedPeerPathsAreSkipped) {
  local();
  peerFile(".git/hooks/post-checkout", "#!/bin/sh\nevil", t);
  peerFile(".qmrbox-tmp-0123456789ab", "junk", t);
  peerFile("ok.txt", "ok", t);
  ASSERT_TRUE(pull());
  EXPECT_EQ(peer.asked, std::vector<std::string>{"ok.txt"});
  EXPECT_EQ(listDir(root), std::vector<std::string>{"ok.txt"});
}

}  // namespace
}  // namespace qmr
