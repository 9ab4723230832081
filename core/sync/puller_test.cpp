// The Puller against a scripted source of files: no engine, no link, no session.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/link/buf_io.h"
#include "core/link/session.h"
#include "core/sync/folder_errors.h"
#include "core/sync/folder_state.h"
#include "core/sync/folder_test_util.h"
#include "core/sync/puller.h"
#include "core/sync/receive_batch.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_files.h"

namespace qmr {
namespace {

using testing::ent;
using testing::kSecond;

constexpr std::string_view kPeerID = "PEERPEERPEERPEER";

// A body held in memory, handed out a few bytes at a time.
class MemoryBody final : public Reader {
 public:
  MemoryBody(const std::string& data, size_t step) : data(data), step(step) {}
  Result<size_t> read(std::span<uint8_t> buf) override {
    if (at == data.size()) return errEOF;
    size_t n = std::min({buf.size(), data.size() - at, step});
    std::memcpy(buf.data(), data.data() + at, n);
    at += n;
    return n;
  }
  size_t left() const { return data.size() - at; }

 private:
  const std::string& data;
  const size_t step;
  size_t at = 0;
};

// Answers requests in the order asked, as a session's stream does; a receiver that leaves part
// of a body unread puts it out of step, and every later take fails as a broken stream would.
class ScriptedSource final : public FileSource {
 public:
  Result<> askFile(const std::string& path) override {
    asked.push_back(path);
    queue.push_back(path);
    return {};
  }
  Result<> takeFile(const session::Receiver& receive) override {
    takes.push_back(asked.size());  // how many requests were out when this reply came
    if (broken || queue.empty()) return transferError(errUnexpectedEOF);
    std::string path = queue.front();
    queue.pop_front();
    if (auto it = refusals.find(path); it != refusals.end()) return it->second;
    const std::string& data = files.at(path);
    Entry header = ent(static_cast<int64_t>(data.size()), mtime, false, false, kPeerID);
    MemoryBody body(data, step);
    auto r = receive(header, body);
    if (body.left() > 0) {
      broken = true;
      return transferError(r ? fail(Code::Protocol, "body left unread") : r.error());
    }
    return r;
  }

  std::map<std::string, std::string> files;
  std::map<std::string, Error> refusals;  // paths the peer refuses, with its refusal
  int64_t mtime = 0;
  size_t step = 7;  // the most a body hands out per read
  std::vector<std::string> asked;
  std::vector<size_t> takes;
  bool broken = false;

 private:
  std::deque<std::string> queue;
};

class PullerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(makeDirs(root));
    ASSERT_TRUE(makeDirs(tmp.file("data/index")));
    t = realClock().wallNanos() - 100 * kSecond;
    source.mtime = t;
  }
  void open() {
    folder = FolderState::create(tmp.file("data"), "MEMEMEMEMEMEMEME",
                                 Folder{"f1", "Docs", root, ""}, {}, realClock(), hooks);
    folder->scan();
  }
  void peerFile(const std::string& path, std::string data) {
    peerIndex[path] = ent(static_cast<int64_t>(data.size()), t, false, false, kPeerID);
    source.files[path] = std::move(data);
  }
  PullOutcome run() {
    PullPlan plan = planPull(folder->snapshot(), peerIndex, realClock().wallNanos());
    Puller puller(*folder, source,
                  PullEnv{"Bee", [this](const std::string& s) { statuses.push_back(s); }});
    return puller.run(plan, peerIndex);
  }

  TempDir tmp;
  testing::LogCapture log;
  const std::string root = tmp.file("folder");
  FolderTestHooks hooks;
  std::shared_ptr<FolderState> folder;
  Index peerIndex;
  ScriptedSource source;
  std::vector<std::string> statuses;
  int64_t t = 0;
};

// Small files are asked for ahead, all before the first reply, and land in the plan's order
// with the progress shown before each entry.
TEST_F(PullerTest, AppliesThePlanAskingSmallFilesAhead) {
  open();
  for (int i = 0; i < 5; i++) peerFile("d/f" + std::to_string(i), "file " + std::to_string(i));
  peerIndex["d"] = ent(0, t, false, true, kPeerID);
  PullOutcome out = run();
  ASSERT_FALSE(out.err) << out.err->text();
  EXPECT_EQ(out.applied, 6);
  EXPECT_EQ(source.asked, (std::vector<std::string>{"d/f0", "d/f1", "d/f2", "d/f3", "d/f4"}));
  EXPECT_EQ(source.takes.front(), 5u);  // every request was out before the first reply
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(readFile(root + "/d/f" + std::to_string(i)), "file " + std::to_string(i));
  }
  EXPECT_EQ(statuses.front(), "Syncing with Bee (1 of 6)");
  EXPECT_EQ(statuses.back(), "Syncing with Bee (6 of 6)");
}

// A file this folder refuses when its reply comes (a link took its name) costs neither the
// stream nor the files after it; the failure is the run's, named by its path.
TEST_F(PullerTest, ARefusedFileKeepsTheSourceInStep) {
  hooks.receivePoint = [this](ReceivePoint p, std::string_view rel) {
    if (p == ReceivePoint::Received && rel == "a") {
      ASSERT_EQ(::symlink("elsewhere", (root + "/b").c_str()), 0);
    }
  };
  open();
  peerFile("a", "aaa");
  peerFile("b", std::string(5000, 'b'));
  peerFile("c", "ccc");
  PullOutcome out = run();
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err->text(), "b: " + errNotRegular.message);
  EXPECT_FALSE(isConnError(*out.err));
  EXPECT_FALSE(source.broken);
  EXPECT_EQ(out.applied, 2);
  EXPECT_EQ(readFile(root + "/a"), "aaa");
  EXPECT_EQ(readFile(root + "/c"), "ccc");
}

// Files still being written on the peer are refused without costing the stream; as long as
// nothing else fails, the run's failure says so (errFileChanging: the jobs wait for the file
// rather than back off), and any other failure comes first, wherever it stands.
TEST_F(PullerTest, FilesStillChangingThereAreNamedOnlyWhenNothingElseFailed) {
  open();
  peerFile("a", "aaa");
  peerFile("b", "bbb");
  peerFile("c", "ccc");
  peerFile("d", "ddd");
  source.refusals.emplace("b", errFileChanging);
  PullOutcome out = run();
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err->text(), "b: file changed, try again");
  EXPECT_TRUE(out.err->is(errFileChanging));
  EXPECT_EQ(out.applied, 3);
  EXPECT_FALSE(source.broken);
  EXPECT_EQ(readFile(root + "/d"), "ddd");

  // Again, with b still changing there and more files after it, one of which fails otherwise.
  peerFile("e", "eee");
  peerFile("f", "fff");
  peerFile("g", "ggg");
  source.refusals.emplace("e", errFileChanging);
  source.refusals.emplace("f", fail(Code::Unavailable, "cannot read file"));
  out = run();
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err->text(), "f: cannot read file");
  EXPECT_FALSE(out.err->is(errFileChanging));
  EXPECT_EQ(out.applied, 1);
  EXPECT_EQ(readFile(root + "/g"), "ggg");
  EXPECT_EQ(source.asked.size(), 8u);  // b again, e, f and g; not a, c or d
}

// A broken source ends the run at once: what came before it stays, nothing after it is tried.
TEST_F(PullerTest, ABrokenSourceEndsTheRun) {
  open();
  peerFile("a", "aaa");
  ASSERT_FALSE(run().err);
  source.broken = true;  // the stream is out of step from here on
  peerFile("c", "ccc");
  peerFile("d", "ddd");
  PullOutcome out = run();
  ASSERT_TRUE(out.err);
  EXPECT_TRUE(isConnError(*out.err));
  EXPECT_EQ(out.err->text(), "c: transfer: unexpected EOF");
  EXPECT_EQ(out.applied, 0);
  EXPECT_EQ(readFile(root + "/a"), "aaa");
  EXPECT_NE(::access((root + "/c").c_str(), F_OK), 0);
  EXPECT_NE(::access((root + "/d").c_str(), F_OK), 0);
}

// What happens at a file's name after the file was asked for and before its body comes is
// decided when the file would go in place, as for any change meanwhile: a user's new file
// there wins, a link is never followed nor replaced, a parent swapped for a link is never
// written through. The files around it still land and the source stays in step.
TEST_F(PullerTest, AChangeAfterTheAskIsDecidedBeforeTheRename) {
  struct Case {
    const char* name;
    std::function<void()> meanwhile;  // when the first file's body is in
    std::string error;                // the run's first failure, "" for none
    std::function<void()> check;      // the state at "d/b" afterwards
  };
  const std::string outside = tmp.file("outside");
  const Case cases[] = {
      {"a user's new file", [&] { ASSERT_TRUE(writeFile(root + "/d/b", "mine")); }, "",
       [&] { EXPECT_EQ(readFile(root + "/d/b"), "mine"); }},
      {"a link",
       [&] { ASSERT_EQ(::symlink((outside + "/victim").c_str(), (root + "/d/b").c_str()), 0); },
       "d/b: " + errNotRegular.message,
       [&] {
         char target[256] = {};
         ASSERT_GT(::readlink((root + "/d/b").c_str(), target, sizeof target - 1), 0);
         EXPECT_EQ(std::string(target), outside + "/victim");
       }},
      {"its folder swapped for a link",
       [&] {
         ASSERT_EQ(::rename((root + "/d").c_str(), (root + "/d.old").c_str()), 0);
         ASSERT_EQ(::symlink(outside.c_str(), (root + "/d").c_str()), 0);
       },
       "d/b: mkdir d: Not a directory",
       [&] { EXPECT_EQ(listDir(root + "/d.old"), std::vector<std::string>{}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    removeTree(root);
    removeTree(outside);
    ASSERT_TRUE(makeDirs(root + "/d"));
    ASSERT_TRUE(makeDirs(outside));
    ASSERT_TRUE(writeFile(outside + "/victim", "outside"));
    source = ScriptedSource();
    source.mtime = t;
    peerIndex.clear();
    hooks.receivePoint = [&](ReceivePoint p, std::string_view rel) {
      if (p == ReceivePoint::Received && rel == "a") c.meanwhile();
    };
    open();
    peerFile("a", "aaa");
    peerFile("d/b", "peer's b");
    peerFile("e", "eee");
    PullOutcome out = run();
    EXPECT_EQ(source.asked, (std::vector<std::string>{"a", "d/b", "e"}));
    if (c.error.empty()) {
      EXPECT_FALSE(out.err) << out.err->text();
    } else {
      ASSERT_TRUE(out.err);
      EXPECT_EQ(out.err->text(), c.error);
    }
    EXPECT_FALSE(source.broken);
    EXPECT_EQ(readFile(root + "/a"), "aaa");
    EXPECT_EQ(readFile(root + "/e"), "eee");
    c.check();
    EXPECT_EQ(listDir(outside), std::vector<std::string>{"victim"});
    EXPECT_EQ(readFile(outside + "/victim"), "outside");
  }
}

}  // namespace
}  // namespace qmr

namespace qmr {
namespace {

// A large file fills a batch, which is flushed on its own thread while the next one arrives,
// and goes in place only after its flush and before the file after it; a flush that fails costs
// that file alone. Every file ends up byte for byte as sent, or (its flush failed) not at all, with
// no temporary file left.
TEST_F(PullerTest, ALargeFileIsFlushedWhileTheNextArrives) {
  struct Case {
    const char* name;
    bool failA;  // the flush of "a" fails
  };
  for (const Case& c : {Case{"flushed", false}, Case{"a's flush fails", true}}) {
    SCOPED_TRACE(c.name);
    removeTree(root);
    ASSERT_TRUE(makeDirs(root));
    peerIndex.clear();
    source = ScriptedSource();
    source.mtime = t;
    source.step = 64 * 1024;
    std::mutex mu;
    std::vector<std::string> events;  // "point rel", in the order they happened
    hooks.receivePoint = [&](ReceivePoint p, std::string_view rel) {
      const char* what = p == ReceivePoint::Received   ? "received"
                         : p == ReceivePoint::Flushed  ? "flushed"
                         : p == ReceivePoint::Renaming ? "renaming"
                                                       : nullptr;
      if (what == nullptr) return;
      std::lock_guard l(mu);
      events.push_back(std::string(what) + " " + std::string(rel));
    };
    hooks.flushError = [&](std::string_view what) { return c.failA && what == "a" ? EIO : 0; };
    open();
    const std::string big(static_cast<size_t>(kBatchBytes), 'A');
    peerFile("a", big);
    peerFile("b", std::string(static_cast<size_t>(kBatchBytes), 'B'));
    peerFile("c", "small");
    PullOutcome out = run();
    auto at = [&](const std::string& e) {
      return std::find(events.begin(), events.end(), e) - events.begin();
    };
    // Each rename waits for its own flush; the order is kept. (That the next file may arrive
    // meanwhile is PullTest.AFullBatchGoesInPlaceWhileTheNextFilesArrive's; here it is a race.)
    if (!c.failA) {
      EXPECT_LT(at("flushed a"), at("renaming a"));
      EXPECT_LT(at("renaming a"), at("renaming b"));
    }
    EXPECT_LT(at("flushed b"), at("renaming b"));
    EXPECT_LT(at("renaming b"), at("renaming c"));
    if (c.failA) {
      ASSERT_TRUE(out.err);
      EXPECT_EQ(out.err->text(), "a: flush a: Input/output error");
      EXPECT_EQ(out.err->code, Code::Io);
      EXPECT_EQ(out.applied, 2);
      EXPECT_EQ(events.end(), std::find(events.begin(), events.end(), "renaming a"));
      EXPECT_NE(::access((root + "/a").c_str(), F_OK), 0);
      EXPECT_EQ(listDir(root), (std::vector<std::string>{"b", "c"}));
    } else {
      ASSERT_FALSE(out.err) << out.err->text();
      EXPECT_EQ(out.applied, 3);
      EXPECT_TRUE(readFile(root + "/a") == big);
      EXPECT_EQ(listDir(root), (std::vector<std::string>{"a", "b", "c"}));
    }
    EXPECT_TRUE(readFile(root + "/b") == source.files["b"]);
    EXPECT_EQ(readFile(root + "/c"), "small");
  }
}

}  // namespace
}  // namespace qmr
