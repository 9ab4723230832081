// Two devices, Alpha and Bravo, each an engine with one synced folder in this process, linked
// over loopback TCP with TLS and the multiplexer, each listing both devices: a tree synced both
// ways, edits, deletions kept in the trash of the side that applies them, a concurrent edit,
// a local edit while a file arrives, a restore that beats the deletion, the status texts, a
// directory and a file in each other's place, paths past PATH_MAX, equal times with other
// contents, and a file still changing while it is asked for.
// Then, with Bravo's folder or trash on a volume of its own (needs root): a folder that ignores
// letter case, a folder too small for the file that comes, and a trash with no room left.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include "core/base/fd.h"
#include "core/base/intern.h"
#include "core/base/safe_rel.h"
#include "core/sync/confined_fs.h"
#include "core/sync/index_file.h"
#include "core/sync/receive_batch.h"
#include "core/sync/scan.h"
#include "tests/integration/sync_device.h"
#include "tests/support/await.h"
#include "tests/support/log_capture.h"
#include "tests/support/scratch_mount.h"
#include "tests/support/tcp_pair.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_files.h"

namespace qmr {
namespace {

using namespace std::chrono_literals;
using synctest::SyncDevice;

constexpr int64_t kSecond = 1'000'000'000;

// Two engines settle within seconds, more slowly under a sanitizer on a busy machine: a minute
// only keeps a broken build from hanging.
template <class F>
bool eventually(F cond) {
  return qmr::eventually(std::move(cond), std::chrono::seconds(60));
}

bool setMTime(const std::string& path, int64_t ns) {
  struct timespec ts[2];
  ts[0].tv_sec = ns / kSecond;
  ts[0].tv_nsec = ns % kSecond;
  ts[1] = ts[0];
  return ::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW) == 0;
}

// Writes a file (with its parents) and dates it; a time well in the past lets the next scan
// record it at once.
void put(const std::string& path, std::string_view text, int64_t mtime) {
  ASSERT_TRUE(makeDirs(path.substr(0, path.rfind('/'))));
  ASSERT_TRUE(writeFile(path, text));
  ASSERT_TRUE(setMTime(path, mtime));
}

// Every entry below `dir`: relative path -> file text, or "<dir>" for a directory.
std::map<std::string, std::string> tree(const std::string& dir, const std::string& prefix = "") {
  std::map<std::string, std::string> out;
  for (const auto& name : listDir(dir)) {
    std::string path = dir + "/" + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      out[prefix + name] = "<dir>";
      for (auto& [p, t] : tree(path, prefix + name + "/")) out[p] = t;
    } else {
      out[prefix + name] = readFile(path);
    }
  }
  return out;
}

using Tree = std::map<std::string, std::string>;

class Sync : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(makeDirs(A.folderPath));
    ASSERT_TRUE(makeDirs(B.folderPath));
    old = realClock().wallNanos() - 1000 * kSecond;
  }
  // Starts both devices, lists both on each, and links them.
  void startAndLink() {
    ASSERT_TRUE(A.start(hooksFor(A)));
    ASSERT_TRUE(B.start(hooksFor(B)));
    for (auto* d : {&A, &B}) d->eng->SetDevices({A.device(), B.device()});
    auto conns = tcpConnPair();
    ASSERT_TRUE(conns) << conns.error().text();
    auto r = synctest::linkUp(A, B, std::move(*conns));
    ASSERT_TRUE(r) << r.error().text();
  }
  // Bravo again after a stop, linked to Alpha once Alpha has let go of the old link.
  void restartAndLinkB() {
    ASSERT_TRUE(eventually([&] { return !A.eng->link(B.id()); }));
    ASSERT_TRUE(B.start(hooksFor(B)));
    B.eng->SetDevices({A.device(), B.device()});
    auto conns = tcpConnPair();
    ASSERT_TRUE(conns) << conns.error().text();
    auto r = synctest::linkUp(A, B, std::move(*conns));
    ASSERT_TRUE(r) << r.error().text();
  }
  // Hooks that count each file put in place and hand each point of a receive to the test's
  // current handler.
  FolderTestHooks hooksFor(SyncDevice& d) {
    FolderTestHooks h;
    h.openFileError = [this, &d](std::string_view rel) {
      std::function<void(SyncDevice&, std::string_view)> fn;
      {
        std::lock_guard g(m);
        fn = onServe;
      }
      if (fn) fn(d, rel);
      return 0;
    };
    h.receivePoint = [this, &d](ReceivePoint p, std::string_view rel) {
      std::function<void(SyncDevice&, ReceivePoint, std::string_view)> fn;
      {
        std::lock_guard g(m);
        fn = onReceive;
        if (p == ReceivePoint::Renamed) received[{&d, std::string(rel)}]++;
      }
      if (fn) fn(d, p, rel);
    };
    return h;
  }
  // How many times `d` put a received `rel` in place.
  int receivedBy(const SyncDevice& d, const std::string& rel) {
    std::lock_guard g(m);
    auto it = received.find({&d, rel});
    return it == received.end() ? 0 : it->second;
  }
  // Both engines have no pull running or waiting.
  bool quiet() {
    return A.eng->workersRunningForTest() == 0 && B.eng->workersRunningForTest() == 0;
  }
  void setOnReceive(std::function<void(SyncDevice&, ReceivePoint, std::string_view)> fn) {
    std::lock_guard g(m);
    onReceive = std::move(fn);
  }
  // Runs on the serving device's thread just before it opens a file it was asked for.
  void setOnServe(std::function<void(SyncDevice&, std::string_view)> fn) {
    std::lock_guard g(m);
    onServe = std::move(fn);
  }
  std::string a(const std::string& rel) const { return A.folderPath + "/" + rel; }
  std::string b(const std::string& rel) const { return B.folderPath + "/" + rel; }
  static Tree trashOf(const SyncDevice& d) { return tree(d.dataDir + "/trash/f1"); }
  // Files of a tree only (recovered copies keep their directories).
  static Tree filesOf(const Tree& t) {
    Tree out;
    for (const auto& [p, text] : t) {
      if (text != "<dir>") out[p] = text;
    }
    return out;
  }
  // Each kept copy's text under its name with the time stamp cut out: "x (…).txt" -> "x.txt".
  static Tree unstamped(const Tree& t) {
    Tree out;
    for (const auto& [p, text] : filesOf(t)) {
      size_t open = p.rfind(" (");
      size_t close = p.find(')', open == std::string::npos ? 0 : open);
      if (open == std::string::npos || close == std::string::npos) {
        out[p] = text;
      } else {
        out[p.substr(0, open) + p.substr(close + 1)] = text;
      }
    }
    return out;
  }

  // Both folders hold `want`, and both indexes agree on every live entry.
  bool converged(const Tree& want) {
    if (tree(A.folderPath) != want || tree(B.folderPath) != want) return false;
    auto live = [](const Index& idx) {
      std::map<std::string, std::pair<int64_t, bool>> out;
      for (const auto& [p, e] : idx) {
        if (!e.Deleted) out[p] = {e.Dir ? 0 : e.Size, e.Dir};
      }
      return out;
    };
    return live(A.folder->snapshot()) == live(B.folder->snapshot());
  }
  bool idle() { return A.eng->Status("f1") == "Up to date" && B.eng->Status("f1") == "Up to date"; }

  TempDir tmp;
  LogCapture log;
  SyncDevice A{51, "Alpha", tmp.file("a-data"), tmp.file("a-folder")};
  SyncDevice B{52, "Bravo", tmp.file("b-data"), tmp.file("b-folder")};
  int64_t old = 0;  // a time well in the past
  std::mutex m;
  std::function<void(SyncDevice&, ReceivePoint, std::string_view)> onReceive;
  std::function<void(SyncDevice&, std::string_view)> onServe;
  std::map<std::pair<const SyncDevice*, std::string>, int> received;  // guarded by m
};

TEST_F(Sync, ATreeBothWaysWithEditsAndDeletions) {
  put(a("docs/a.txt"), "alpha a", old);
  put(a("docs/sub/b.txt"), "alpha b", old);
  put(a("top.txt"), "top", old);
  ASSERT_TRUE(makeDirs(a("empty")));
  put(b("photos/p.jpg"), std::string(300000, 'p'), old);
  put(b("notes.md"), "bravo notes", old);
  startAndLink();

  Tree want{{"docs", "<dir>"},          {"docs/a.txt", "alpha a"},
            {"docs/sub", "<dir>"},      {"docs/sub/b.txt", "alpha b"},
            {"empty", "<dir>"},         {"top.txt", "top"},
            {"photos", "<dir>"},        {"photos/p.jpg", std::string(300000, 'p')},
            {"notes.md", "bravo notes"}};
  ASSERT_TRUE(eventually([&] { return converged(want) && idle(); })) << B.eng->Status("f1");
  // Received files keep the sender's time.
  struct stat st;
  ASSERT_EQ(::stat(b("docs/a.txt").c_str(), &st), 0);
  EXPECT_EQ(mtimeNanos(st), old);

  // An edit on Alpha replaces Bravo's copy, which came from Alpha: no recovered copy.
  put(a("docs/a.txt"), "alpha a, edited", old + 10 * kSecond);
  want["docs/a.txt"] = "alpha a, edited";
  ASSERT_TRUE(eventually([&] { return converged(want); }));
  EXPECT_EQ(trashOf(B), Tree{});

  // Deletions on Alpha: Bravo's copies go to Bravo's trash; the directory goes last.
  ASSERT_EQ(::unlink(a("top.txt").c_str()), 0);
  removeTree(a("docs/sub"));
  want.erase("top.txt");
  want.erase("docs/sub");
  want.erase("docs/sub/b.txt");
  ASSERT_TRUE(eventually([&] { return converged(want); }));
  Tree trashed = trashOf(B);
  ASSERT_EQ(trashed.size(), 4u) << ::testing::PrintToString(trashed);  // two files, their dirs
  for (const auto& [p, text] : trashed) {
    if (text == "<dir>") continue;
    if (p.starts_with("top (")) {
      EXPECT_EQ(text, "top");
    } else {
      EXPECT_TRUE(p.starts_with("docs/sub/b (")) << p;
      EXPECT_EQ(text, "alpha b");
    }
  }
  EXPECT_EQ(trashOf(A), Tree{});
  auto idx = B.folder->snapshot();
  EXPECT_TRUE(idx["top.txt"].Deleted);
  EXPECT_TRUE(idx["docs/sub"].Deleted);
  EXPECT_EQ(idx["top.txt"].Origin.view(), A.id());

  // A deletion on Bravo of a file Bravo made goes the other way.
  ASSERT_EQ(::unlink(b("notes.md").c_str()), 0);
  want.erase("notes.md");
  ASSERT_TRUE(eventually([&] { return converged(want) && idle(); }));
  EXPECT_EQ(trashOf(A).size(), 1u);
}

// Both sides change one file 1.5 s or more apart: the later version wins on both, and the
// losing version is kept in the trash of the side that had it.
TEST_F(Sync, AConcurrentEditTheLaterWins) {
  put(a("c.txt"), "base", old);
  startAndLink();
  ASSERT_TRUE(eventually([&] { return converged({{"c.txt", "base"}}); }));
  put(a("c.txt"), "from alpha", old + 10 * kSecond);
  put(b("c.txt"), "from bravo, later", old + 20 * kSecond);
  ASSERT_TRUE(eventually([&] { return converged({{"c.txt", "from bravo, later"}}); }));
  ASSERT_TRUE(eventually([&] { return idle(); }));
  Tree kept = trashOf(A);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(kept.begin()->first.starts_with("c (")) << kept.begin()->first;
  EXPECT_EQ(kept.begin()->second, "from alpha");
  EXPECT_EQ(trashOf(B), Tree{});
  EXPECT_EQ(A.folder->snapshot()["c.txt"].Origin.view(), B.id());
}

// Bravo's user edits a file while Alpha's version of it arrives. The decision is taken again
// just before the file is put in place.
TEST_F(Sync, ALocalEditDuringReceive) {
  startAndLink();
  struct Case {
    const char* name;
    int64_t editAfterPeer;  // the local edit's time relative to the peer's version
    bool localWins;
  };
  const Case cases[] = {
      {"the later local edit wins", 5 * kSecond, true},
      {"the older local edit loses", -5 * kSecond, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string rel = "r" + std::to_string(++n) + ".txt";
    int64_t peerTime = old + 100 * kSecond;
    setOnReceive([&, rel](SyncDevice& d, ReceivePoint p, std::string_view got) {
      if (&d == &B && p == ReceivePoint::Received && got == rel) {
        put(b(rel), "bravo's edit", peerTime + c.editAfterPeer);
      }
    });
    put(a(rel), "alpha's version", peerTime);
    std::string winner = c.localWins ? "bravo's edit" : "alpha's version";
    ASSERT_TRUE(eventually([&] {
      auto ta = tree(A.folderPath), tb = tree(B.folderPath);
      return ta.contains(rel) && ta[rel] == winner && tb.contains(rel) && tb[rel] == winner;
    }));
    ASSERT_TRUE(eventually([&] { return idle(); }));
    setOnReceive(nullptr);
    // The losing version is kept where it was overwritten.
    const SyncDevice& loserSide = c.localWins ? A : B;
    const SyncDevice& other = c.localWins ? B : A;
    std::string stem = "r" + std::to_string(n) + " (";
    auto keptBy = [&](const SyncDevice& d) {
      std::vector<std::string> out;
      for (const auto& [p, text] : trashOf(d)) {
        if (p.starts_with(stem)) out.push_back(text);
      }
      return out;
    };
    EXPECT_EQ(keptBy(loserSide),
              std::vector<std::string>{c.localWins ? "alpha's version" : "bravo's edit"});
    EXPECT_EQ(keptBy(other), std::vector<std::string>{});
  }
}

// A user edits Bravo's folder while a large receive runs there, whose own writes hold the
// watcher's scans back until the pull ends: an edit of a file already received, a new file,
// and a newer file of its own at a path still to come are all kept. The edited files win on
// both devices and Alpha keeps its overwritten versions in its trash.
TEST_F(Sync, UserEditsDuringALargeReceiveAreKept) {
  Tree want;
  auto rel = [](int i) { return fmt::format("big/d{:02}/f{:03}.txt", i / 10, i); };
  for (int i = 0; i < 600; i++) {
    std::string text = "alpha's " + std::to_string(i);
    put(a(rel(i)), text, old + 10 * kSecond);
    want[rel(i)] = text;
    want[fmt::format("big/d{:02}", i / 10)] = "<dir>";
  }
  want["big"] = "<dir>";
  std::atomic<bool> edited{false};
  setOnReceive([&](SyncDevice& d, ReceivePoint p, std::string_view got) {
    if (&d != &B || p != ReceivePoint::Received || got != rel(300) || edited.exchange(true)) {
      return;
    }
    const int64_t now = realClock().wallNanos();
    put(b(rel(0)), "bravo's edit of a received file", now);
    put(b("notes/mine.txt"), "bravo's new file", now);
    put(b(rel(599)), "bravo's file before alpha's came", now);
  });
  startAndLink();
  want[rel(0)] = "bravo's edit of a received file";
  want[rel(599)] = "bravo's file before alpha's came";
  want["notes"] = "<dir>";
  want["notes/mine.txt"] = "bravo's new file";
  ASSERT_TRUE(eventually([&] { return converged(want) && idle(); })) << B.eng->Status("f1");
  setOnReceive(nullptr);
  EXPECT_TRUE(edited.load());
  EXPECT_EQ(unstamped(trashOf(A)), (Tree{{rel(0), "alpha's 0"}, {rel(599), "alpha's 599"}}));
  EXPECT_EQ(trashOf(B), Tree{});
  EXPECT_EQ(A.eng->Status("f1"), "Up to date");
  EXPECT_EQ(B.eng->Status("f1"), "Up to date");
}

// A user puts a file of their own in a directory that Bravo's pull made moments before, while
// that pull still runs: the directory has no watch yet, but the scan after the pull finds the
// file, and Alpha gets it.
TEST_F(Sync, AUserFileInADirectoryThePullJustMadeIsSynced) {
  Tree want;
  auto rel = [](int i) { return fmt::format("new/d{:02}/f{:03}.txt", i / 10, i); };
  for (int i = 0; i < 400; i++) {
    std::string text = "alpha's " + std::to_string(i);
    put(a(rel(i)), text, old + 10 * kSecond);
    want[rel(i)] = text;
    want[fmt::format("new/d{:02}", i / 10)] = "<dir>";
  }
  want["new"] = "<dir>";
  want["new/d20/mine.txt"] = "bravo's own file";
  std::atomic<bool> written{false};
  setOnReceive([&](SyncDevice& d, ReceivePoint p, std::string_view got) {
    if (&d == &B && p == ReceivePoint::Received && got == rel(200) && !written.exchange(true)) {
      put(b("new/d20/mine.txt"), "bravo's own file", realClock().wallNanos());
    }
  });
  startAndLink();
  ASSERT_TRUE(eventually([&] { return converged(want) && idle(); })) << B.eng->Status("f1");
  setOnReceive(nullptr);
  EXPECT_TRUE(written.load());
  EXPECT_EQ(trashOf(A), Tree{});
  EXPECT_EQ(trashOf(B), Tree{});
  EXPECT_EQ(A.eng->Status("f1"), "Up to date");
  EXPECT_EQ(B.eng->Status("f1"), "Up to date");
}

// Many files at once: Bravo flushes them in batches, each file before its rename, and keeps
// its own older versions of three of them in its trash.
TEST_F(Sync, ManyFilesArriveFlushedInBatches) {
  Tree want;
  const int n = 2 * static_cast<int>(kBatchFiles) + 22;  // two batches or three
  for (int i = 0; i < n; i++) {
    std::string rel = "many/f" + std::to_string(1000 + i) + ".txt";
    std::string text = "alpha's file " + std::to_string(i);
    put(a(rel), text, old + 10 * kSecond);
    want[rel] = text;
    if (i == 7 || i == 57 || i == 107) put(b(rel), "bravo's own " + std::to_string(i), old);
  }
  want["many"] = "<dir>";
  std::vector<std::pair<ReceivePoint, std::string>> points;
  setOnReceive([&](SyncDevice& d, ReceivePoint p, std::string_view rel) {
    if (&d != &B || (p != ReceivePoint::Flushed && p != ReceivePoint::Renamed)) return;
    std::lock_guard g(m);
    points.emplace_back(p, std::string(rel));
  });
  startAndLink();
  ASSERT_TRUE(eventually([&] { return converged(want) && idle(); })) << B.eng->Status("f1");
  setOnReceive(nullptr);
  std::lock_guard g(m);
  std::map<std::string, size_t> flushedAt;
  std::vector<size_t> flushRuns;  // the files of each run of flushes
  for (size_t i = 0; i < points.size(); i++) {
    const auto& [p, rel] = points[i];
    if (p == ReceivePoint::Flushed) {
      flushedAt[rel] = i;
      if (i == 0 || points[i - 1].first != ReceivePoint::Flushed) flushRuns.push_back(0);
      flushRuns.back()++;
    } else {
      EXPECT_TRUE(flushedAt.contains(rel)) << rel << " renamed before it was flushed";
    }
  }
  EXPECT_EQ(flushedAt.size(), static_cast<size_t>(n));
  // The first batch goes at kBatchFiles files; while it is put in place the next one may take
  // more, up to kBatchFilesMax.
  ASSERT_GE(flushRuns.size(), 2u);
  EXPECT_EQ(flushRuns.front(), kBatchFiles);
  for (size_t run : flushRuns) EXPECT_LE(run, kBatchFilesMax);
  EXPECT_EQ(unstamped(trashOf(B)), (Tree{{"many/f1007.txt", "bravo's own 7"},
                                         {"many/f1057.txt", "bravo's own 57"},
                                         {"many/f1107.txt", "bravo's own 107"}}));
  EXPECT_EQ(trashOf(A), Tree{});
}

// A file deleted on Alpha and restored from Bravo's trash (moved back, its old time kept):
// Alpha takes it over its own deletion.
TEST_F(Sync, ARestoreBeatsTheDeletion) {
  put(a("keep/f.txt"), "precious", old);
  startAndLink();
  ASSERT_TRUE(eventually([&] {
    return converged({{"keep", "<dir>"}, {"keep/f.txt", "precious"}});
  }));
  ASSERT_EQ(::unlink(a("keep/f.txt").c_str()), 0);
  ASSERT_TRUE(eventually([&] { return converged({{"keep", "<dir>"}}) && idle(); }));
  Tree kept = trashOf(B);
  ASSERT_EQ(kept.size(), 2u);  // keep/ and the file
  std::string copy = std::next(kept.begin())->first;
  ASSERT_TRUE(copy.starts_with("keep/f (")) << copy;

  ASSERT_EQ(::rename((B.dataDir + "/trash/f1/" + copy).c_str(), b("keep/f.txt").c_str()), 0);
  ASSERT_TRUE(eventually([&] {
    return converged({{"keep", "<dir>"}, {"keep/f.txt", "precious"}}) && idle();
  }));
  auto e = A.folder->snapshot()["keep/f.txt"];
  EXPECT_FALSE(e.Deleted);
  EXPECT_EQ(e.MTime, old);
  EXPECT_EQ(e.Origin.view(), B.id());
  EXPECT_GT(e.Base, old);  // the deletion it supersedes
}

// What the folder's status says while a pull runs and after one fails.
TEST_F(Sync, StatusTexts) {
  put(a("one.txt"), "1", old);
  put(b("mine.txt"), "m", old);
  std::vector<std::string> during;
  setOnReceive([&](SyncDevice& d, ReceivePoint p, std::string_view) {
    if (&d == &B && p == ReceivePoint::Received) {
      std::string now = B.eng->Status("f1");  // not under `m`: other hooks take it under locks
      std::lock_guard g(m);
      during.push_back(std::move(now));
    }
  });
  startAndLink();
  ASSERT_TRUE(eventually([&] { return converged({{"one.txt", "1"}, {"mine.txt", "m"}}); }));
  ASSERT_TRUE(eventually([&] { return idle(); }));
  {
    std::lock_guard g(m);
    EXPECT_EQ(during, std::vector<std::string>{"Syncing with Alpha (1 of 1)"});
  }
  setOnReceive(nullptr);

  // Bravo's files all vanish: the folder counts as emptied, nothing is copied into it.
  ASSERT_EQ(::unlink(b("one.txt").c_str()), 0);
  ASSERT_EQ(::unlink(b("mine.txt").c_str()), 0);
  ASSERT_TRUE(eventually([&] { return B.folder->emptiedForTest(); }));
  put(a("two.txt"), "2", old);
  const std::string problem =
      "Problem syncing with Alpha: two.txt: this folder is empty on this device, so nothing is "
      "copied into it";
  ASSERT_TRUE(eventually([&] { return B.eng->Status("f1") == problem; })) << B.eng->Status("f1");
  EXPECT_GE(log.count("[Shared] sync with Alpha failed: two.txt: this folder is empty on this "
                      "device, so nothing is copied into it (retry in 10s)"),
            1);
  EXPECT_EQ(A.eng->Status("f1"), "Up to date");
  EXPECT_EQ(tree(B.folderPath), Tree{});
  EXPECT_EQ(tree(A.folderPath), (Tree{{"one.txt", "1"}, {"mine.txt", "m"}, {"two.txt", "2"}}));
}

// Both sides write a file of the same size less than 1.5 s apart, linked or while the link is
// down: the later write wins on both, the other is kept in the trash of the side that made it.
TEST_F(Sync, SameSizeEditsCloseTogether) {
  struct Case {
    const char* name;
    bool linkDown;
    int64_t bravoAfter;  // Bravo's write after Alpha's
  };
  const Case cases[] = {
      {"linked, 0.3 s apart", false, 300'000'000},
      {"while the link is down, 1 s apart", true, kSecond},
  };
  put(a("seed.txt"), "s", old);
  startAndLink();
  ASSERT_TRUE(eventually([&] { return converged({{"seed.txt", "s"}}) && idle(); }));
  Tree want{{"seed.txt", "s"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = "e" + std::to_string(++n) + ".txt";
    const int64_t t = old + 100 * kSecond * n;
    if (c.linkDown) {
      B.stop();
    }
    put(a(rel), "edit by A\n", t);
    put(b(rel), "edit by B\n", t + c.bravoAfter);
    if (c.linkDown) {
      ASSERT_TRUE(eventually([&] { return A.folder->snapshot().contains(rel); }));
      restartAndLinkB();
    }
    want[rel] = "edit by B\n";
    ASSERT_TRUE(eventually([&] { return converged(want) && idle(); }))
        << ::testing::PrintToString(tree(A.folderPath)) << A.eng->Status("f1");
    Tree kept = unstamped(trashOf(A));
    EXPECT_EQ(kept[rel], "edit by A\n");
    EXPECT_FALSE(unstamped(trashOf(B)).contains(rel));
    EXPECT_EQ(A.folder->snapshot()[rel].Origin.view(), B.id());
  }
}

// A directory replaced by a file, and a file replaced by a directory, on Bravo, linked or
// while the link is down: the later change wins on both; what Alpha held there is in its
// trash.
TEST_F(Sync, ADirectoryAndAFileTakeEachOthersPlace) {
  for (bool linkDown : {false, true}) {
    SCOPED_TRACE(linkDown ? "while the link is down" : "linked");
    const std::string d = linkDown ? "d2" : "d1", f = linkDown ? "f2" : "f1";
    put(a(d + "/in.txt"), "in " + d, old);
    put(a(d + "/sub/deep.txt"), "deep", old);
    put(a(f), "file " + f, old);
    if (!A.eng) {
      startAndLink();
    }
    ASSERT_TRUE(eventually([&] {
      auto tb = tree(B.folderPath);
      return tb.contains(d + "/sub/deep.txt") && tb.contains(f) && idle();
    }));
    if (linkDown) B.stop();
    removeTree(b(d));
    // An old time: the file is still the later change, as it took the directory's place now.
    put(b(d), "now a file\n", old);
    ASSERT_EQ(::unlink(b(f).c_str()), 0);
    put(b(f + "/inner.txt"), "inside", old);
    if (linkDown) restartAndLinkB();
    ASSERT_TRUE(eventually([&] {
      auto ta = tree(A.folderPath);
      return ta == tree(B.folderPath) && ta.contains(d) && ta[d] == "now a file\n" &&
             ta.contains(f + "/inner.txt") && idle();
    })) << ::testing::PrintToString(tree(A.folderPath))
        << " / " << ::testing::PrintToString(tree(B.folderPath)) << " " << A.eng->Status("f1");
    Tree kept = unstamped(trashOf(A));
    EXPECT_EQ(kept[d + "/in.txt"], "in " + d);
    EXPECT_EQ(kept[d + "/sub/deep.txt"], "deep");
    EXPECT_EQ(kept[f], "file " + f);
    auto idx = A.folder->snapshot();
    EXPECT_FALSE(idx[d].Dir);
    EXPECT_TRUE(idx[f].Dir);
    EXPECT_TRUE(idx[d + "/in.txt"].Deleted);
  }
  EXPECT_EQ(filesOf(trashOf(B)), Tree{});
}

// Alpha replaces the directory d with a file while Bravo puts a new file in d; and Alpha
// replaces the file f with a directory holding a file while Bravo edits f (an edit later than
// the directory). Linked, or while the link is down. In each pair the directory holds what the
// other device never had, so it stays on both, whichever changed later: Alpha's file d and
// Bravo's edit of f go to the trash of the device that had them, and what Alpha deleted in d
// to Bravo's.
TEST_F(Sync, ADirectoryHoldingWhatTheOtherNeverHadStaysOverAFile) {
  put(a("seed.txt"), "s", old);
  Tree want{{"seed.txt", "s"}};
  Tree keptA, keptB;
  for (bool linkDown : {false, true}) {
    SCOPED_TRACE(linkDown ? "while the link is down" : "linked");
    const std::string d = linkDown ? "d2" : "d1", f = linkDown ? "f2" : "f1";
    put(a(d + "/old.txt"), "old " + d, old);
    put(a(f), "file " + f, old);
    if (!A.eng) startAndLink();
    ASSERT_TRUE(eventually([&] {
      auto tb = tree(B.folderPath);
      return tb.contains(d + "/old.txt") && tb.contains(f) && idle();
    }));
    if (linkDown) B.stop();
    removeTree(a(d));
    put(a(d), "alpha's file " + d, old);
    ASSERT_EQ(::unlink(a(f).c_str()), 0);
    put(a(f + "/inner.txt"), "inner " + f, old);
    int64_t edited = realClock().wallNanos() + 2 * kSecond;  // later than Alpha's directory
    if (linkDown) {
      ASSERT_TRUE(eventually([&] {
        auto idx = A.folder->snapshot();
        return idx[f].Dir && !idx[d].Dir && idx[d + "/old.txt"].Deleted;
      }));
      edited = A.folder->snapshot()[f].MTime + 1'000'000;
    }
    put(b(d + "/new.txt"), "bravo's new " + d, old);
    put(b(f), "bravo's edit " + f, edited);
    if (linkDown) restartAndLinkB();

    want[d] = "<dir>";
    want[d + "/new.txt"] = "bravo's new " + d;
    want[f] = "<dir>";
    want[f + "/inner.txt"] = "inner " + f;
    keptA[d] = "alpha's file " + d;
    keptB[d + "/old.txt"] = "old " + d;
    keptB[f] = "bravo's edit " + f;
    ASSERT_TRUE(eventually([&] { return converged(want) && idle() && quiet(); }))
        << ::testing::PrintToString(tree(A.folderPath)) << " / "
        << ::testing::PrintToString(tree(B.folderPath)) << " " << A.eng->Status("f1") << " / "
        << B.eng->Status("f1");
    EXPECT_EQ(unstamped(trashOf(A)), keptA);
    EXPECT_EQ(unstamped(trashOf(B)), keptB);
    for (auto* dev : {&A, &B}) {
      auto idx = dev->folder->snapshot();
      EXPECT_TRUE(idx[d].Dir && !idx[d].Deleted) << dev->name;
      EXPECT_TRUE(idx[f].Dir && !idx[f].Deleted) << dev->name;
      EXPECT_TRUE(idx[d + "/old.txt"].Deleted) << dev->name;
    }
  }
}

// Opens the directories of `rel` below `root` one at a time (no path longer than a name is
// handed to the system), as deep as a folder goes; -1 when one is missing.
Fd openDeep(const std::string& root, const std::string& rel) {
  Fd cur(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (size_t start = 0; cur && start < rel.size();) {
    size_t slash = rel.find('/', start);
    if (slash == std::string::npos) slash = rel.size();
    cur = Fd(::openat(cur.get(), rel.substr(start, slash - start).c_str(),
                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    start = slash + 1;
  }
  return cur;
}

// A chain of 200 directories with a file at the bottom whose relative path is 4,096 bytes, the
// longest an index holds and one past what a single call can open (PATH_MAX counts the final
// NUL), and below it a chain deeper and longer than that bound: made on Alpha, the chain arrives
// on Bravo level by level while what lies past the bound is left out and named on Alpha; deleted
// on Alpha by its user, Bravo takes it apart level by level too, the file kept in Bravo's trash
// at its depth, and both end with only the file beside the chain left and up to date.
TEST_F(Sync, AChainPastPathMaxArrivesAndGoes) {
  constexpr int kLevels = 200;
  std::string chain;
  for (int i = 0; i < kLevels; ++i) {
    chain += fmt::format("{}a{:03}xxxxxxxxxxxxxxx", i == 0 ? "" : "/", i);
  }
  const std::string name = "f" + std::string(4096 - chain.size() - 1 - 5, 'y') + ".txt";
  const std::string file = chain + "/" + name;
  ASSERT_EQ(file.size(), size_t{PATH_MAX});
  constexpr int kPastLevels = 60;  // 260 components in all, and well past 4,096 bytes
  {
    Fd at(::open(A.folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int i = 0; i < kLevels; ++i) {
      const std::string level = fmt::format("a{:03}xxxxxxxxxxxxxxx", i);
      ASSERT_EQ(::mkdirat(at.get(), level.c_str(), 0755), 0);
      at = Fd(::openat(at.get(), level.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ASSERT_TRUE(at);
    }
    Fd out(::openat(at.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    ASSERT_TRUE(out);
    ASSERT_EQ(::write(out.get(), "at the bottom", 13), 13);
    for (int i = 0; i < kPastLevels; ++i) {
      const std::string level = fmt::format("b{:03}", i);
      ASSERT_EQ(::mkdirat(at.get(), level.c_str(), 0755), 0);
      at = Fd(::openat(at.get(), level.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ASSERT_TRUE(at);
    }
    Fd past(::openat(at.get(), "past.txt", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    ASSERT_TRUE(past);
  }
  // A folder left empty would count as emptied, and its deletions would not be recorded.
  put(a("seed.txt"), "s", old);
  startAndLink();
  ASSERT_TRUE(eventually([&] {
    auto idx = B.folder->snapshot();
    return idx.contains(file) && !idx[file].Deleted && B.eng->Status("f1") == "Up to date";
  })) << B.eng->Status("f1");
  for (const auto& [path, e] : B.folder->snapshot()) {
    EXPECT_TRUE(withinRelBounds(path)) << path.size();
  }
  EXPECT_EQ(A.eng->Status("f1").find("1 file is not synced because of its name"), 0u)
      << A.eng->Status("f1");
  {
    Fd bottom = openDeep(B.folderPath, chain);
    ASSERT_TRUE(bottom);
    Fd in(::openat(bottom.get(), name.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(in);
    char buf[32];
    EXPECT_EQ(::read(in.get(), buf, sizeof buf), 13);
    EXPECT_EQ(std::string(buf, 13), "at the bottom");
  }

  std::error_code ec;
  std::filesystem::remove_all(a(chain.substr(0, chain.find('/'))), ec);
  ASSERT_FALSE(ec) << ec.message();
  const std::vector<std::string> left{"seed.txt"};
  ASSERT_TRUE(eventually([&] {
    if (listDir(B.folderPath) != left || !idle()) return false;
    auto idx = B.folder->snapshot();
    return std::all_of(idx.begin(), idx.end(),
                       [](const auto& e) { return e.second.Deleted == (e.first != "seed.txt"); });
  })) << B.eng->Status("f1")
      << " " << listDir(B.folderPath).size();
  EXPECT_EQ(listDir(A.folderPath), left);
  EXPECT_EQ(readFile(b("seed.txt")), "s");
  EXPECT_EQ(A.eng->Status("f1"), "Up to date");
  EXPECT_EQ(B.eng->Status("f1"), "Up to date");
  EXPECT_TRUE(listDir(A.dataDir + "/trash/f1").empty());
  // Bravo's copy of the file, in its trash at the depth it had.
  Fd kept = openDeep(B.dataDir + "/trash/f1", chain);
  ASSERT_TRUE(kept);
  std::vector<std::string> names;
  {
    Fd again(::openat(kept.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* d = ::fdopendir(again.release());
    ASSERT_NE(d, nullptr);
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    }
    ::closedir(d);
  }
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0].starts_with(name.substr(0, name.size() - 4) + " (")) << names[0];
  Fd in(::openat(kept.get(), names[0].c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(in);
  char buf[32];
  EXPECT_EQ(::read(in.get(), buf, sizeof buf), 13);
}

// Each device is given a different 12-byte file with exactly the same modification time (two
// archives unpacked with their times kept), linked or while the link is down: the version of
// the device with the greater ID wins on both, the other is kept in the trash of the device
// that had it. Then both are given the same 12 bytes at one time: at most one transfer, no
// copy in either trash, and nothing is sent again while the folder changes.
TEST_F(Sync, SameSizeAndExactTimeWithOtherContents) {
  put(a("seed.txt"), "s", old);
  startAndLink();
  ASSERT_TRUE(eventually([&] { return converged({{"seed.txt", "s"}}) && idle(); }));
  SyncDevice& winner = A.id() > B.id() ? A : B;
  SyncDevice& loser = A.id() > B.id() ? B : A;
  Tree want{{"seed.txt", "s"}}, keptLoser;
  int n = 0;
  for (bool linkDown : {false, true}) {
    SCOPED_TRACE(linkDown ? "while the link is down" : "linked");
    const std::string rel = "same" + std::to_string(++n) + ".txt";
    const int64_t t = old + 100 * kSecond * n + 123'456'789;
    if (linkDown) B.stop();
    put(a(rel), "alpha's 12 b", t);
    put(b(rel), "bravo's 12 b", t);
    if (linkDown) {
      ASSERT_TRUE(eventually([&] { return A.folder->snapshot().contains(rel); }));
      restartAndLinkB();
    }
    const std::string won = &winner == &A ? "alpha's 12 b" : "bravo's 12 b";
    want[rel] = won;
    keptLoser[rel] = &winner == &A ? "bravo's 12 b" : "alpha's 12 b";
    ASSERT_TRUE(eventually([&] { return converged(want) && idle() && quiet(); }))
        << ::testing::PrintToString(tree(A.folderPath)) << " / "
        << ::testing::PrintToString(tree(B.folderPath));
    EXPECT_EQ(unstamped(trashOf(loser)), keptLoser);
    EXPECT_EQ(trashOf(winner), Tree{});
    EXPECT_EQ(receivedBy(winner, rel), 0);
    EXPECT_EQ(receivedBy(loser, rel), 1);
    EXPECT_EQ(loser.folder->snapshot()[rel].Origin.view(), winner.id());
  }

  put(a("equal.txt"), "same 12 byte", old + 500 * kSecond);
  put(b("equal.txt"), "same 12 byte", old + 500 * kSecond);
  want["equal.txt"] = "same 12 byte";
  // Identical at once; the same version on both once the loser holds the winner's.
  ASSERT_TRUE(eventually([&] {
    return converged(want) && idle() && quiet() &&
           loser.folder->snapshot()["equal.txt"].Origin.view() == winner.id();
  }));
  EXPECT_LE(receivedBy(A, "equal.txt") + receivedBy(B, "equal.txt"), 1);
  EXPECT_EQ(receivedBy(winner, "equal.txt"), 0);
  EXPECT_EQ(unstamped(trashOf(loser)), keptLoser);
  EXPECT_EQ(trashOf(winner), Tree{});
  const int before = receivedBy(loser, "equal.txt");
  put(a("more.txt"), "more", old + 600 * kSecond);
  want["more.txt"] = "more";
  ASSERT_TRUE(eventually([&] { return converged(want) && idle() && quiet(); }));
  EXPECT_EQ(receivedBy(loser, "equal.txt"), before);
  EXPECT_EQ(receivedBy(winner, "equal.txt"), 0);
}

// Alpha's file changes each time Bravo asks for it, twice, then no more: Alpha refuses it
// while it changes ("file changed, try again") and records it once it is quiet. Bravo backs
// nothing off for that: the new version arrives on Alpha's announcement, and the log says why.
TEST_F(Sync, AFileChangingWhileAskedForArrivesOnceQuiet) {
  put(a("seed.txt"), "s", old);
  startAndLink();
  ASSERT_TRUE(eventually([&] { return converged({{"seed.txt", "s"}}) && idle(); }));
  std::atomic<int> changes{2};
  setOnServe([&](SyncDevice& d, std::string_view rel) {
    if (&d != &A || rel != "grow.txt" || changes.load() == 0) return;
    changes--;
    Fd out(::open(a("grow.txt").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ASSERT_TRUE(out);
    ASSERT_EQ(::write(out.get(), "+", 1), 1);  // dated now
  });
  put(a("grow.txt"), "grow", old);
  const Tree want{{"seed.txt", "s"}, {"grow.txt", "grow++"}};
  ASSERT_TRUE(eventually([&] { return converged(want) && idle() && quiet(); }))
      << ::testing::PrintToString(tree(B.folderPath)) << " " << B.eng->Status("f1");
  EXPECT_EQ(changes.load(), 0);
  EXPECT_GE(log.count("[Shared] sync with Alpha failed: grow.txt: file changed, try again "
                      "(retry once it is quiet there, at the latest in 10s)"),
            1);
  EXPECT_EQ(log.count("[Shared] sync with Alpha failed: grow.txt: file changed, try again "
                      "(retry in 10s)"),
            0);
  auto p = B.eng->peerInfo(A.id());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->fails, 0);
  EXPECT_EQ(p->failUntil, Time{});
  EXPECT_EQ(trashOf(A), Tree{});
  EXPECT_EQ(trashOf(B), Tree{});
}

// Alpha's user puts back an old copy of a file (its old time kept) while Bravo holds a newer
// version: Alpha's next scan records the copy, and Alpha decides again against what Bravo
// already has, although Bravo's index did not change: the newer version comes back, the old
// copy goes to Alpha's trash.
TEST_F(Sync, AnOldCopyPutBackLosesToTheNewerVersion) {
  put(a("r.txt"), "v1", old);
  startAndLink();
  ASSERT_TRUE(eventually([&] { return converged({{"r.txt", "v1"}}) && idle(); }));
  put(b("r.txt"), "v2, newer", old + 100 * kSecond);
  ASSERT_TRUE(eventually([&] { return converged({{"r.txt", "v2, newer"}}) && idle(); }));
  ASSERT_EQ(filesOf(trashOf(A)).size(), 1u);  // v1 was Alpha's own

  put(a("r.txt"), "v1", old);
  ASSERT_TRUE(eventually([&] {
    return filesOf(trashOf(A)).size() == 2 && converged({{"r.txt", "v2, newer"}}) && idle();
  })) << readFile(a("r.txt"));
  for (const auto& [p, text] : filesOf(trashOf(A))) EXPECT_EQ(text, "v1") << p;
  EXPECT_EQ(filesOf(trashOf(B)), Tree{});
  EXPECT_EQ(A.folder->snapshot()["r.txt"].Origin.view(), B.id());
}

// Alpha holds a file whose name other computers may not hold. It stays on Alpha only, and
// Alpha's status, where the user can rename it, says so; Bravo is simply up to date.
TEST_F(Sync, ANameOtherComputersCannotHoldStaysAndIsNamed) {
  put(a("Meeting 10:30.txt"), "minutes", old);
  put(a("agenda.txt"), "agenda", old);
  startAndLink();
  const std::string notice = "1 file is not synced because of its name, e.g. “Meeting 10:30.txt”";
  ASSERT_TRUE(eventually([&] {
    return tree(A.folderPath) == Tree{{"Meeting 10:30.txt", "minutes"}, {"agenda.txt", "agenda"}} &&
           tree(B.folderPath) == Tree{{"agenda.txt", "agenda"}} && A.eng->Status("f1") == notice &&
           B.eng->Status("f1") == "Up to date";
  })) << A.eng->Status("f1")
      << " / " << B.eng->Status("f1");
  for (auto* d : {&A, &B}) {
    auto idx = d->folder->snapshot();
    EXPECT_EQ(idx.size(), 1u);
    EXPECT_TRUE(idx.contains("agenda.txt"));
  }
  EXPECT_EQ(log.count("[Shared] Meeting 10:30.txt: not synced: its name can't be used on every "
                      "computer"),
            1);
}

// Bravo deletes a directory in which Alpha holds a file whose name never syncs: Alpha keeps
// the directory and that file, the synced file beside it goes to Alpha's trash, and Bravo gets
// the directory back, so both hold the same tree (but for the file that never syncs, which
// Alpha's status names) instead of differing for good.
TEST_F(Sync, ADeletedDirectoryHoldingANameThatNeverSyncsComesBack) {
  put(a("notes/Meeting 10:30.txt"), "minutes", old);
  put(a("notes/agenda.txt"), "agenda", old);
  put(a("seed.txt"), "s", old);
  startAndLink();
  const std::string notice =
      "1 file is not synced because of its name, e.g. “notes/Meeting 10:30.txt”";
  ASSERT_TRUE(eventually([&] {
    return tree(B.folderPath) ==
               Tree{{"notes", "<dir>"}, {"notes/agenda.txt", "agenda"}, {"seed.txt", "s"}} &&
           B.eng->Status("f1") == "Up to date";
  })) << B.eng->Status("f1");

  std::error_code ec;
  std::filesystem::remove_all(b("notes"), ec);
  ASSERT_FALSE(ec) << ec.message();
  const Tree alpha{{"notes", "<dir>"}, {"notes/Meeting 10:30.txt", "minutes"}, {"seed.txt", "s"}};
  const Tree bravo{{"notes", "<dir>"}, {"seed.txt", "s"}};
  ASSERT_TRUE(eventually([&] {
    return tree(A.folderPath) == alpha && tree(B.folderPath) == bravo &&
           A.eng->Status("f1") == notice && B.eng->Status("f1") == "Up to date";
  })) << A.eng->Status("f1")
      << " / " << B.eng->Status("f1") << " / " << tree(B.folderPath).size();
  Tree trashed = trashOf(A);
  std::erase_if(trashed, [](const auto& e) { return e.second == "<dir>"; });
  ASSERT_EQ(trashed.size(), 1u);
  EXPECT_EQ(trashed.begin()->second, "agenda");
  EXPECT_TRUE(trashOf(B).empty()) << "Bravo's user deleted it there";
  for (auto* d : {&A, &B}) {
    auto idx = d->folder->snapshot();
    ASSERT_TRUE(idx.contains("notes"));
    EXPECT_FALSE(idx["notes"].Deleted);
  }
}

// ---- Bravo's folder or trash on a volume of its own (needs root) ----

class SyncOnVolumes : public Sync {
 protected:
  void TearDown() override {
    A.stop();
    B.stop();
    volume.reset();  // nothing holds it open any more: a clean unmount
  }
  std::optional<ScratchMount> volume;
};

// Bravo's folder ignores letter case (ext4 casefold, exfat, vfat or exFAT over FUSE), Alpha's
// does not. While Bravo is off, Alpha's user renames A.txt to a.txt and the directory Docs to
// docs, and makes report.txt, while Bravo's user makes Report.TXT. Back on, Bravo takes both
// new spellings (the deletions of the old ones go first and keep their copies) and refuses
// report.txt with the clash and the name on its disk; Alpha, which can hold both, takes
// Report.TXT.
TEST_F(SyncOnVolumes, ACaseInsensitiveFolder) {
  const std::string at = tmp.file("mnt");
  ASSERT_TRUE(makeDirs(at));
  auto m = ScratchMount::caseInsensitive(at, tmp.path());
  if (!m) GTEST_SKIP() << m.error().text();
  volume.emplace(std::move(*m));
  SCOPED_TRACE(volume->kind());
  B.folderPath = volume->folder();
  const int64_t t = old / (2 * kSecond) * (2 * kSecond);  // FAT-style volumes keep coarse times
  put(a("A.txt"), "first", t);
  put(a("Docs/Inner/x.txt"), "inner", t);
  startAndLink();
  ASSERT_TRUE(eventually([&] {
    return converged({{"A.txt", "first"},
                      {"Docs", "<dir>"},
                      {"Docs/Inner", "<dir>"},
                      {"Docs/Inner/x.txt", "inner"}}) &&
           idle();
  })) << B.eng->Status("f1");

  B.stop();
  ASSERT_EQ(::rename(a("A.txt").c_str(), a("a.txt").c_str()), 0);
  ASSERT_EQ(::rename(a("Docs").c_str(), a("docs").c_str()), 0);
  put(a("report.txt"), "alpha's report", t + 20 * kSecond);
  put(b("Report.TXT"), "bravo's report", t);
  // Alpha has recorded the old spellings as deleted (two seconds after it first missed them).
  ASSERT_TRUE(eventually([&] {
    auto idx = A.folder->snapshot();
    for (const char* gone : {"A.txt", "Docs", "Docs/Inner", "Docs/Inner/x.txt"}) {
      if (!idx.contains(gone) || !idx[gone].Deleted) return false;
    }
    for (const char* live : {"a.txt", "docs/Inner/x.txt", "report.txt"}) {
      if (!idx.contains(live) || idx[live].Deleted) return false;
    }
    return true;
  }));
  restartAndLinkB();

  const Tree onB{{"a.txt", "first"},
                 {"docs", "<dir>"},
                 {"docs/Inner", "<dir>"},
                 {"docs/Inner/x.txt", "inner"},
                 {"Report.TXT", "bravo's report"}};
  const std::string clash =
      "Problem syncing with Alpha: report.txt: a name that differs only in case is in the way "
      "(\"Report.TXT\" is on disk)";
  ASSERT_TRUE(eventually([&] { return tree(B.folderPath) == onB && B.eng->Status("f1") == clash; }))
      << B.eng->Status("f1") << "\n"
      << ::testing::PrintToString(tree(B.folderPath));
  Tree onA = onB;
  onA["report.txt"] = "alpha's report";
  ASSERT_TRUE(eventually([&] { return tree(A.folderPath) == onA; }))
      << ::testing::PrintToString(tree(A.folderPath));
  EXPECT_EQ(unstamped(trashOf(B)), (Tree{{"A.txt", "first"}, {"Docs/Inner/x.txt", "inner"}}));
  EXPECT_EQ(trashOf(A), Tree{});

  auto idx = B.folder->snapshot();
  for (const char* gone : {"A.txt", "Docs", "Docs/Inner", "Docs/Inner/x.txt"}) {
    EXPECT_TRUE(idx[gone].Deleted) << gone;
  }
  EXPECT_EQ(idx["a.txt"].Origin.view(), A.id());
  EXPECT_FALSE(idx.contains("report.txt"));
  EXPECT_EQ(idx["Report.TXT"].Origin.view(), B.id());
}

// Bravo's folder is a 16 MiB volume, and Alpha's newer version of Bravo's own file is 24 MiB.
// The copy runs out of room: its temporary file goes, Bravo's file stays as it was, and the
// folder's status and the log name the problem (the pull is tried again after the back-off).
TEST_F(SyncOnVolumes, AFolderTooSmallForTheFile) {
  auto m = ScratchMount::tmpfs(B.folderPath);
  if (!m) GTEST_SKIP() << m.error().text();
  volume.emplace(std::move(*m));
  put(b("doc.txt"), "bravo's own", old);
  put(a("doc.txt"), std::string(24 << 20, 'a'), old + 10 * kSecond);
  startAndLink();
  const std::string why = "doc.txt: write: No space left on device";
  ASSERT_TRUE(eventually([&] {
    return B.eng->Status("f1") == "Problem syncing with Alpha: " + why;
  })) << B.eng->Status("f1");
  EXPECT_GE(log.count("[Shared] sync with Alpha failed: " + why + " (retry in 10s)"), 1);
  EXPECT_EQ(listDir(B.folderPath), std::vector<std::string>{"doc.txt"});
  EXPECT_EQ(readFile(b("doc.txt")), "bravo's own");
  EXPECT_EQ(trashOf(B), Tree{});
  auto e = B.folder->snapshot()["doc.txt"];
  EXPECT_EQ(e.Origin.view(), B.id());
  EXPECT_EQ(e.Size, 11);
}

// Bravo's folder is a 16 MiB volume; Alpha has a 24 MiB file that sorts first and 300 small
// ones. The file that does not fit holds back none of the others: they all arrive, the status
// names the big one, and it is tried again after the back-off.
TEST_F(SyncOnVolumes, AFileThatDoesNotFitHoldsBackNothingElse) {
  auto m = ScratchMount::tmpfs(B.folderPath);
  if (!m) GTEST_SKIP() << m.error().text();
  volume.emplace(std::move(*m));
  put(a("a-big.bin"), std::string(24 << 20, 'b'), old);
  Tree small;
  for (int i = 0; i < 300; i++) {
    std::string rel = fmt::format("s/{:03}.txt", i);
    small[rel] = std::string(1000 + i, 'x');
    put(a(rel), small[rel], old);
  }
  startAndLink();
  const std::string problem =
      "Problem syncing with Alpha: a-big.bin: write: No space left on device";
  // Names only while it runs: a reader holding the big temporary file open would keep its
  // room taken after it is removed.
  ASSERT_TRUE(eventually([&] {
    return listDir(b("s")).size() == small.size() && B.eng->Status("f1") == problem;
  })) << B.eng->Status("f1")
      << " " << listDir(b("s")).size();
  EXPECT_EQ(filesOf(tree(B.folderPath)), small);
  EXPECT_EQ(A.eng->Status("f1"), "Up to date");
  EXPECT_EQ(filesOf(tree(A.folderPath)).size(), 301u);
  EXPECT_FALSE(B.folder->snapshot().contains("a-big.bin"));
  for (const auto& name : listDir(B.folderPath)) EXPECT_FALSE(isTempFileName(name)) << name;
  EXPECT_EQ(trashOf(B), Tree{});
}

// Alpha's folder is on ext4 (or whatever the test directory is), Bravo's on exFAT, which keeps
// coarser times. Both write a file of the same size 0.3 s apart: the later wins on both, once;
// the copy Bravo received, its time rounded by exFAT, is never taken for another version, and
// nothing is transferred again while the rest of the folder changes.
TEST_F(SyncOnVolumes, SameSizeEditsOnAVolumeThatRoundsTimes) {
  const std::string at = tmp.file("mnt");
  ASSERT_TRUE(makeDirs(at));
  auto m = ScratchMount::exfat(at, tmp.path());
  if (!m) GTEST_SKIP() << m.error().text();
  volume.emplace(std::move(*m));
  SCOPED_TRACE(volume->kind());
  B.folderPath = volume->folder();
  const int64_t s = old / kSecond * kSecond + 137'000'000;  // a time no volume keeps exactly
  put(a("seed.txt"), "seed", s);
  startAndLink();
  ASSERT_TRUE(eventually([&] { return converged({{"seed.txt", "seed"}}) && idle(); }));
  put(b("c.txt"), "edit by B\n", s + 10 * kSecond);
  put(a("c.txt"), "edit by A\n", s + 10 * kSecond + 300'000'000);
  const Tree want{{"seed.txt", "seed"}, {"c.txt", "edit by A\n"}};
  ASSERT_TRUE(eventually([&] { return converged(want) && idle() && quiet(); }))
      << ::testing::PrintToString(tree(B.folderPath));
  EXPECT_EQ(unstamped(trashOf(B)), (Tree{{"c.txt", "edit by B\n"}}));
  EXPECT_EQ(trashOf(A), Tree{});

  // More changes on both sides make both decide every path again.
  put(a("more-a.txt"), "a", s + 20 * kSecond);
  put(b("more-b.txt"), "b", s + 20 * kSecond);
  Tree more = want;
  more["more-a.txt"] = "a";
  more["more-b.txt"] = "b";
  ASSERT_TRUE(eventually([&] { return converged(more) && idle() && quiet(); }));
  EXPECT_EQ(receivedBy(B, "seed.txt"), 1);
  EXPECT_EQ(receivedBy(A, "seed.txt"), 0);
  EXPECT_EQ(receivedBy(B, "c.txt"), 1);
  EXPECT_EQ(receivedBy(A, "c.txt"), 0);
  EXPECT_EQ(receivedBy(A, "more-b.txt"), 1);
  EXPECT_EQ(receivedBy(B, "more-a.txt"), 1);
}

// Bravo's trash is on a volume with no room left. Alpha has deleted a file Bravo holds, and
// has a newer version of a file Bravo changed: without a copy in the trash neither the deletion
// nor the overwrite goes ahead. Once there is room again, the retry applies both, each with
// its copy.
TEST_F(SyncOnVolumes, ATrashWithNoRoomLeft) {
  const std::string trash = B.dataDir + "/trash";
  ASSERT_TRUE(makeDirs(trash));
  auto m = ScratchMount::tmpfs(trash);
  if (!m) GTEST_SKIP() << m.error().text();
  volume.emplace(std::move(*m));
  {
    Fd filler(::open((trash + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(filler);
    const std::string chunk(1 << 20, 'f');
    while (::write(filler.get(), chunk.data(), chunk.size()) > 0) {
    }
    ASSERT_EQ(errno, ENOSPC);
  }
  put(b("gone.txt"), "to be deleted", old);
  put(b("mine.txt"), "bravo's edit", old);
  put(a("mine.txt"), "alpha's version", old + 20 * kSecond);
  // Alpha deleted gone.txt after Bravo's version of it.
  {
    Index seed;
    seed["gone.txt"] = Entry{0, old + 20 * kSecond, true, false, *intern(A.id()), 0};
    ASSERT_TRUE(makeDirs(A.dataDir + "/index"));
    ASSERT_TRUE(writeFile(A.dataDir + "/index/f1.json", encodeIndexFile(1, seed)));
  }
  startAndLink();
  const std::string prefix = "Problem syncing with Alpha: gone.txt: ";
  ASSERT_TRUE(eventually([&] { return B.eng->Status("f1").starts_with(prefix); }))
      << B.eng->Status("f1");
  EXPECT_NE(B.eng->Status("f1").find("No space left on device"), std::string::npos)
      << B.eng->Status("f1");
  auto failed = [&](const std::string& rel) {
    for (const auto& line : log.messages()) {
      if (line.starts_with("[Shared] " + rel + ": ") &&
          line.find("No space left on device") != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(failed("gone.txt"));
  EXPECT_TRUE(eventually([&] { return failed("mine.txt"); }));
  EXPECT_EQ(tree(B.folderPath),
            (Tree{{"gone.txt", "to be deleted"}, {"mine.txt", "bravo's edit"}}));
  EXPECT_EQ(trashOf(B), Tree{});
  auto idx = B.folder->snapshot();
  EXPECT_FALSE(idx["gone.txt"].Deleted);
  EXPECT_EQ(idx["mine.txt"].Origin.view(), B.id());

  // Room again: the retry deletes and overwrites, each with its copy kept.
  ASSERT_EQ(::unlink((trash + "/filler").c_str()), 0);
  ASSERT_TRUE(eventually([&] {
    return converged({{"mine.txt", "alpha's version"}}) && idle();
  })) << B.eng->Status("f1");
  EXPECT_EQ(unstamped(trashOf(B)),
            (Tree{{"gone.txt", "to be deleted"}, {"mine.txt", "bravo's edit"}}));
}

}  // namespace
}  // namespace qmr
