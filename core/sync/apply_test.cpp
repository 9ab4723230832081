#include "core/sync/apply.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <utility>

#include "core/base/conn.h"
#include "core/link/buf_io.h"
#include "core/sync/casefold.h"
#include "core/sync/confined_fs.h"
#include "core/sync/folder_errors.h"
#include "core/sync/folder_identity.h"
#include "core/sync/folder_state.h"
#include "core/sync/folder_test_util.h"
#include "core/sync/index_file.h"
#include "core/sync/receive_batch.h"
#include "core/sync/scan.h"
#include "tests/support/fake_clock.h"
#include "tests/support/scratch_mount.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_files.h"

namespace qmr {
namespace {

using testing::ent;
using testing::kSecond;
using testing::LogCapture;
using testing::putFile;
using testing::setMTime;

constexpr std::string_view kMe = "MEMEMEMEMEMEMEME";
constexpr std::string_view kPeer = "PEERPEERPEERPEER";
constexpr std::string_view kOther = "OTHEROTHEROTHERO";

// A file body from a string, handed out in small reads; it may end early (a stream that broke).
class BodyOf final : public Reader {
 public:
  explicit BodyOf(std::string data, size_t endAfter = std::string::npos, size_t step = 3)
      : data(std::move(data)), endAfter(endAfter), step(step) {}
  Result<size_t> read(std::span<uint8_t> buf) override {
    size_t limit = std::min(data.size(), endAfter);
    if (at >= limit) return at < data.size() ? errUnexpectedEOF : errEOF;
    size_t n = std::min({buf.size(), limit - at, step});
    std::copy_n(data.data() + at, n, buf.data());
    at += n;
    return n;
  }
  size_t taken() const { return at; }

 private:
  std::string data;
  size_t endAfter;
  size_t step;
  size_t at = 0;
};

// Every file below `dir`, as paths relative to it, sorted; directories are not listed.
std::vector<std::string> filesBelow(const std::string& dir, const std::string& prefix = "") {
  std::vector<std::string> out;
  for (const auto& name : listDir(dir)) {
    std::string path = dir + "/" + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      for (auto& sub : filesBelow(path, prefix + name + "/")) out.push_back(std::move(sub));
    } else {
      out.push_back(prefix + name);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A file's text, "<dir>" for a directory, "<missing>" for nothing.
std::string content(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return "<dir>";
  return readFile(path);
}

class ApplyTest : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(makeDirs(root));
    ASSERT_TRUE(makeDirs(data + "/index"));
    ASSERT_TRUE(makeDirs(outside));
    clock.setWall(realClock().wallNow());
    t = clock.wallNanos() - 100 * kSecond;
  }

  // The folder state over `root`, its index seeded with `seed` (when not empty).
  FolderState& open(const Index& seed = {}) {
    if (!seed.empty()) {
      EXPECT_TRUE(writeFile(data + "/index/f1.json", encodeIndexFile(1, seed)));
    }
    fs = FolderState::create(data, std::string(kMe), Folder{"f1", "Docs", root, ""}, {}, clock,
                             hooks);
    return *fs;
  }
  std::optional<Entry> entry(const std::string& rel) {
    return fs->withIndex([&](const Index& files, int64_t) -> std::optional<Entry> {
      auto it = files.find(rel);
      if (it == files.end()) return std::nullopt;
      return it->second;
    });
  }
  std::vector<std::string> trash() { return filesBelow(data + "/trash/f1"); }
  std::vector<std::string> temps(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& n : listDir(dir)) {
      if (n.starts_with(kTempPrefix)) out.push_back(n);
    }
    return out;
  }
  // A local file written on this device and indexed as such.
  void local(const std::string& rel, std::string_view text, int64_t mtime, Index& seed,
             std::string_view origin = kMe) {
    ASSERT_TRUE(putFile(root + "/" + rel, text, mtime));
    seed[rel] = ent(static_cast<int64_t>(text.size()), mtime, false, false, origin);
  }
  Result<> receive(const std::string& rel, const std::string& text, int64_t mtime,
                   std::string_view origin = kPeer) {
    BodyOf body(text);
    return fs->receive(rel, ent(static_cast<int64_t>(text.size()), mtime, false, false, origin),
                       body);
  }

  TempDir tmp;
  FakeClock clock;
  LogCapture log;
  const std::string root = tmp.file("folder");
  const std::string data = tmp.file("data");
  const std::string outside = tmp.file("outside");
  int64_t t = 0;  // a time well before now
  FolderTestHooks hooks;
  std::shared_ptr<FolderState> fs;
};

TEST_F(ApplyTest, ReceiveOutcomes) {
  struct Case {
    const char* name;
    std::function<void(ApplyTest&, Index&)> setup;
    std::string rel;
    std::string text;
    int64_t mtimeAfterT;      // the peer's time, after t
    std::string error;        // "" for success
    std::string onDisk;       // what rel holds afterwards ("<missing>" for nothing)
    size_t trashed;           // recovered copies made
    std::string_view origin;  // of the entry afterwards ("" when unchanged/none)
  };
  const Case cases[] = {
      {"new file with new parents", nullptr, "a/b/c.txt", "hello", 0, "", "hello", 0, kPeer},
      {"empty file", nullptr, "empty", "", 0, "", "", 0, kPeer},
      {"overwrites a local version, keeping it",
       [](ApplyTest& x, Index& s) { x.local("doc.txt", "mine", x.t, s); }, "doc.txt", "theirs",
       10 * kSecond, "", "theirs", 1, kPeer},
      {"overwrites another device's version without a copy",
       [](ApplyTest& x, Index& s) { x.local("doc.txt", "old", x.t, s, kOther); }, "doc.txt",
       "theirs", 10 * kSecond, "", "theirs", 0, kPeer},
      {"an unindexed local file is recorded first and kept",
       [](ApplyTest& x, Index&) { ASSERT_TRUE(putFile(x.root + "/new.txt", "local", x.t)); },
       "new.txt", "theirs", 10 * kSecond, "", "theirs", 1, kPeer},
      {"a newer local version wins",
       [](ApplyTest& x, Index& s) { x.local("doc.txt", "mine", x.t + 20 * kSecond, s); }, "doc.txt",
       "theirs", 10 * kSecond, "", "mine", 0, kMe},
      {"a directory holding a live file in the way",
       [](ApplyTest& x, Index& s) { x.local("d/in.txt", "in", x.t, s); }, "d", "x", 10 * kSecond,
       std::string(kErrFolderInTheWay), "<dir>", 0, ""},
      // A directory gives way to a later file once nothing live is indexed below it; one made
      // just now is the later change and stays.
      {"an emptied directory gives way to a later file",
       [](ApplyTest& x, Index& s) {
         ASSERT_TRUE(makeDirs(x.root + "/d"));
         s["d"] = ent(0, x.t, false, true, kMe);
         s["d/in.txt"] = ent(0, x.t, true, false, kOther);
       },
       "d", "x", 10 * kSecond, "", "x", 0, kPeer},
      {"an unindexed directory is the later change",
       [](ApplyTest& x, Index&) { ASSERT_TRUE(makeDirs(x.root + "/d")); }, "d", "x", 0, "", "<dir>",
       0, ""},
      {"a link in the way",
       [](ApplyTest& x, Index&) {
         ASSERT_EQ(::symlink((x.outside + "/t").c_str(), (x.root + "/l").c_str()), 0);
       },
       "l", "x", 0, errNotRegular.message, "<missing>", 0, ""},
      {"unsafe path", nullptr, "../x", "x", 0, "bad file header", "<missing>", 0, ""},
      {"NUL in the path", nullptr, std::string("x\0y", 3), "x", 0, "bad file header", "<missing>",
       0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    removeTree(root);
    removeTree(data);
    removeTree(outside);
    ASSERT_TRUE(makeDirs(root));
    ASSERT_TRUE(makeDirs(data + "/index"));
    ASSERT_TRUE(makeDirs(outside));
    Index seed;
    if (c.setup) c.setup(*this, seed);
    open(seed);
    int64_t before = fs->Gen();
    clock.advance(std::chrono::seconds(1));
    auto r = receive(c.rel, c.text, t + c.mtimeAfterT);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
      EXPECT_EQ(fs->Gen(), before);
    }
    EXPECT_EQ(content(root + "/" + c.rel), c.onDisk);
    EXPECT_EQ(trash().size(), c.trashed);
    if (!c.origin.empty()) {
      auto e = entry(c.rel);
      ASSERT_TRUE(e);
      EXPECT_EQ(e->Origin.view(), c.origin);
      EXPECT_EQ(e->Size, static_cast<int64_t>(readFile(root + "/" + c.rel).size()));
    }
    if (c.origin == kPeer) {
      struct stat st;
      ASSERT_EQ(::stat((root + "/" + c.rel).c_str(), &st), 0);
      EXPECT_EQ(mtimeNanos(st), t + c.mtimeAfterT);
      EXPECT_EQ((st.st_mode & 07777), 0644u);
      EXPECT_EQ(entry(c.rel)->MTime, t + c.mtimeAfterT);
      EXPECT_GT(fs->Gen(), before);
    }
    EXPECT_EQ(filesBelow(outside), std::vector<std::string>{});
    for (const auto& f : filesBelow(root)) EXPECT_FALSE(f.find(kTempPrefix) != f.npos) << f;
  }
  // New parents are made 0755.
  (void)receive("p/q/r.txt", "x", t);
  struct stat st;
  ASSERT_EQ(::stat((root + "/p/q").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(ApplyTest, BadHeadersWriteNothing) {
  open();
  struct Case {
    const char* name;
    Entry e;
  };
  const Case cases[] = {
      {"2 TiB", ent(int64_t{2} << 40, t)},
      {"1 TiB and one byte", ent(kMaxReceiveSize + 1, t)},
      {"negative", ent(-1, t)},
      {"a directory", ent(0, t, false, true)},
  };
  for (const auto& c : cases) {
    BodyOf body("xyz");
    auto r = fs->receive("big.bin", c.e, body);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), "bad file header") << c.name;
    EXPECT_EQ(r.error().code, Code::Protocol) << c.name;
    EXPECT_EQ(body.taken(), 0u) << c.name;
  }
  EXPECT_EQ(filesBelow(root), std::vector<std::string>{});
}

TEST_F(ApplyTest, AShortBodyLeavesTheLocalFileAndNoTemporaryFile) {
  Index seed;
  local("doc.txt", "mine", t, seed);
  open(seed);
  BodyOf body("0123456789", 4);
  auto r = fs->receive("doc.txt", ent(10, t + 10 * kSecond, false, false, kPeer), body);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "transfer: unexpected EOF");
  EXPECT_TRUE(r.error().is(errUnexpectedEOF));
  EXPECT_EQ(readFile(root + "/doc.txt"), "mine");
  EXPECT_EQ(filesBelow(root), std::vector<std::string>{"doc.txt"});
  EXPECT_EQ(trash(), std::vector<std::string>{});
  EXPECT_EQ(entry("doc.txt")->Origin.view(), kMe);
}

// Bodies longer than several copy buffers and writeback steps, read in pieces that straddle
// both: every byte lands in order, and a stream that breaks after the disk was asked to write
// part of the file still leaves the local file alone and no temporary file behind.
TEST_F(ApplyTest, LargeBodies) {
  const size_t size = 2 * static_cast<size_t>(kReceiveWritebackStep) + 12345;
  std::string text(size, '\0');
  for (size_t i = 0; i < size; i++) text[i] = static_cast<char>((i * 131 + i / 4099) & 0xff);
  struct Case {
    const char* name;
    size_t endAfter;
    std::string error;  // "" for success
  };
  const Case cases[] = {
      {"whole", std::string::npos, ""},
      {"broken after the first step", static_cast<size_t>(kReceiveWritebackStep) + 777,
       "transfer: unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    removeTree(root);
    removeTree(data);
    ASSERT_TRUE(makeDirs(root));
    ASSERT_TRUE(makeDirs(data + "/index"));
    Index seed;
    local("big.bin", "mine", t, seed, kOther);
    open(seed);
    BodyOf body(text, c.endAfter, kReceiveChunk / 3 + 1);
    Entry e = ent(static_cast<int64_t>(size), t + 10 * kSecond, false, false, kPeer);
    auto r = fs->receive("big.bin", e, body);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_TRUE(readFile(root + "/big.bin") == text);
      EXPECT_EQ(entry("big.bin")->Size, static_cast<int64_t>(size));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
      EXPECT_EQ(readFile(root + "/big.bin"), "mine");
    }
    EXPECT_EQ(filesBelow(root), std::vector<std::string>{"big.bin"});
  }
}

// A failed trash copy must not let the overwrite go ahead: the local change would be lost.
TEST_F(ApplyTest, AFailedTrashCopyKeepsTheLocalFileAndFails) {
  Index seed;
  local("doc.txt", "mine", t, seed);
  open(seed);
  ASSERT_TRUE(writeFile(data + "/trash", "a file where the trash should be"));
  auto r = receive("doc.txt", "theirs", t + 10 * kSecond);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "mkdir trash: Not a directory");
  EXPECT_EQ(readFile(root + "/doc.txt"), "mine");
  EXPECT_EQ(filesBelow(root), std::vector<std::string>{"doc.txt"});
  EXPECT_EQ(entry("doc.txt")->Origin.view(), kMe);
  // The entry is tried again by the next pull, and then goes through.
  ASSERT_EQ(::unlink((data + "/trash").c_str()), 0);
  ASSERT_TRUE(receive("doc.txt", "theirs", t + 10 * kSecond));
  EXPECT_EQ(readFile(root + "/doc.txt"), "theirs");
  ASSERT_EQ(trash().size(), 1u);
  EXPECT_EQ(readFile(data + "/trash/f1/" + trash()[0]), "mine");
}

// Between keeping the copy and the rename the target is never missing: a crash there leaves the
// old file, which a scan cannot take for a deletion.
TEST_F(ApplyTest, TheTargetStaysInPlaceUntilTheRename) {
  Index seed;
  local("doc.txt", "mine", t, seed);
  std::vector<std::string> seen;
  hooks.receivePoint = [&](ReceivePoint p, std::string_view) {
    if (p == ReceivePoint::Kept || p == ReceivePoint::Renaming) {
      seen.push_back(readFile(root + "/doc.txt"));
    }
  };
  open(seed);
  ASSERT_TRUE(receive("doc.txt", "theirs", t + 10 * kSecond));
  EXPECT_EQ(seen, (std::vector<std::string>{"mine", "mine"}));
  EXPECT_EQ(readFile(root + "/doc.txt"), "theirs");
}

// A local edit made while the peer's version arrives: decided again under the lock.
TEST_F(ApplyTest, LocalEditDuringReceive) {
  struct Case {
    const char* name;
    std::string edit;
    int64_t editAfterT;
    bool peerWins;
  };
  const Case cases[] = {
      {"edit 1.5 s after the peer's version wins", "my edit", 11'500'000'000, false},
      {"edit close to it and not smaller wins", "my longer edit", 10 * kSecond + 1, false},
      {"edit close to it and smaller loses to the peer", "mine", 10 * kSecond - 1, true},
      {"edit older than the peer's version loses", "my long edit", 5 * kSecond, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    removeTree(root);
    removeTree(data);
    ASSERT_TRUE(makeDirs(data + "/index"));
    Index seed;
    local("doc.txt", "orig", t, seed, kOther);
    hooks.receivePoint = [&](ReceivePoint p, std::string_view) {
      if (p == ReceivePoint::Received) {
        ASSERT_TRUE(putFile(root + "/doc.txt", c.edit, t + c.editAfterT));
      }
    };
    open(seed);
    ASSERT_TRUE(receive("doc.txt", "the peer's", t + 10 * kSecond));
    auto e = entry("doc.txt");
    if (c.peerWins) {
      EXPECT_EQ(readFile(root + "/doc.txt"), "the peer's");
      EXPECT_EQ(e->Origin.view(), kPeer);
      ASSERT_EQ(trash().size(), 1u);  // the local edit is kept
      EXPECT_EQ(readFile(data + "/trash/f1/" + trash()[0]), c.edit);
    } else {
      EXPECT_EQ(readFile(root + "/doc.txt"), c.edit);
      EXPECT_EQ(e->Origin.view(), kMe);
      EXPECT_EQ(e->MTime, t + c.editAfterT);
      EXPECT_EQ(trash(), std::vector<std::string>{});
    }
    EXPECT_EQ(filesBelow(root), std::vector<std::string>{"doc.txt"});
  }
}

// A file the user puts at a path the index holds nothing live at, after every check and just
// before the rename: the rename never replaces it unseen. It is decided again like any local
// version: kept in place when it is the later change, kept in the trash when the peer's is.
TEST_F(ApplyTest, AFileAppearingAtANewPathJustBeforeTheRenameIsNotLost) {
  struct Case {
    const char* name;
    bool indexedDeleted;  // the index holds the path's deletion, else nothing
    int64_t mineAfterT;   // the user's file's time
    bool peerWins;
  };
  const Case cases[] = {
      {"a later file of the user's stays", false, 20 * kSecond, false},
      {"an earlier one goes to the trash", false, 0, true},
      {"a later one at a deleted path stays", true, 20 * kSecond, false},
      {"an earlier one at a deleted path goes to the trash", true, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    removeTree(root);
    removeTree(data);
    ASSERT_TRUE(makeDirs(root + "/sub"));
    ASSERT_TRUE(makeDirs(data + "/index"));
    Index seed;
    seed["keep.txt"] = ent(1, t, false, false, kMe);  // an index file is written only when seeded
    ASSERT_TRUE(putFile(root + "/keep.txt", "k", t));
    if (c.indexedDeleted) seed["sub/doc.txt"] = ent(0, t - kSecond, true, false, kOther);
    hooks.receivePoint = [&](ReceivePoint p, std::string_view) {
      if (p == ReceivePoint::Renaming) {
        ASSERT_TRUE(putFile(root + "/sub/doc.txt", "mine, unscanned", t + c.mineAfterT));
      }
    };
    open(seed);
    ASSERT_TRUE(receive("sub/doc.txt", "the peer's", t + 10 * kSecond));
    auto e = entry("sub/doc.txt");
    ASSERT_TRUE(e);
    if (c.peerWins) {
      EXPECT_EQ(readFile(root + "/sub/doc.txt"), "the peer's");
      EXPECT_EQ(e->Origin.view(), kPeer);
      ASSERT_EQ(trash().size(), 1u);
      EXPECT_EQ(readFile(data + "/trash/f1/" + trash()[0]), "mine, unscanned");
    } else {
      EXPECT_EQ(readFile(root + "/sub/doc.txt"), "mine, unscanned");
      EXPECT_EQ(e->Origin.view(), kMe);
      EXPECT_EQ(e->MTime, t + c.mineAfterT);
      EXPECT_EQ(trash(), std::vector<std::string>{});
    }
    EXPECT_EQ(filesBelow(root), (std::vector<std::string>{"keep.txt", "sub/doc.txt"}));
  }
}

TEST_F(ApplyTest, DeleteOutcomes) {
  struct Case {
    const char* name;
    std::function<void(ApplyTest&, Index&)> setup;
    std::string rel;
    Entry peer;         // relative to t
    std::string error;  // "" for success
    bool onDiskAfter;   // rel still there
    size_t trashed;
    bool recorded;       // the peer's deletion is the entry afterwards
    std::string logged;  // a log line, "" for none
  };
  auto later = [this](bool dir = false) { return ent(0, t + 10 * kSecond, true, dir, kPeer); };
  const Case cases[] = {
      {"a file goes to the trash",
       [](ApplyTest& x, Index& s) { x.local("a/doc.txt", "mine", x.t, s); }, "a/doc.txt", later(),
       "", false, 1, true, ""},
      {"an older deletion does nothing",
       [](ApplyTest& x, Index& s) { x.local("doc.txt", "mine", x.t + 20 * kSecond, s); }, "doc.txt",
       later(), "", true, 0, false, ""},
      {"a deletion older than the base does nothing",
       [](ApplyTest& x, Index& s) {
         x.local("doc.txt", "mine", x.t, s);
         s["doc.txt"].Base = x.t + 20 * kSecond;
       },
       "doc.txt", later(), "", true, 0, false, ""},
      {"an empty directory goes",
       [](ApplyTest& x, Index& s) {
         ASSERT_TRUE(makeDirs(x.root + "/d"));
         s["d"] = ent(0, x.t, false, true, kMe);
       },
       "d", later(true), "", false, 0, true, ""},
      {"a directory holding a file stays unrecorded",
       [](ApplyTest& x, Index& s) {
         x.local("d/keep.txt", "k", x.t, s);
         s["d"] = ent(0, x.t, false, true, kMe);
       },
       "d", later(true), "", true, 0, false, ""},
      {"a link stays, logged",
       [](ApplyTest& x, Index& s) {
         ASSERT_TRUE(writeFile(x.outside + "/target", "t"));
         ASSERT_EQ(::symlink((x.outside + "/target").c_str(), (x.root + "/l").c_str()), 0);
         s["l"] = ent(1, x.t, false, false, kMe);
       },
       "l", later(), "", true, 0, false,
       "[Docs] l: not deleted: not a regular file (a link, junction or cloud placeholder); left "
       "alone"},
      {"nothing on disk: recorded",
       [](ApplyTest& x, Index& s) { s["gone.txt"] = ent(3, x.t, false, false, kOther); },
       "gone.txt", later(), "", false, 0, true, ""},
      {"unknown here: nothing", nullptr, "never.txt", later(), "", false, 0, false, ""},
      {"a failed trash move deletes nothing",
       [](ApplyTest& x, Index& s) {
         x.local("doc.txt", "mine", x.t, s);
         ASSERT_TRUE(writeFile(x.data + "/trash", "in the way"));
       },
       "doc.txt", later(), "mkdir trash: Not a directory", true, 0, false, ""},
      {"bad path", nullptr, "a/../b", later(), "bad path", false, 0, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    removeTree(root);
    removeTree(data);
    ASSERT_TRUE(makeDirs(root));
    ASSERT_TRUE(makeDirs(data + "/index"));
    Index seed;
    if (c.setup) c.setup(*this, seed);
    open(seed);
    size_t logLines = log.messages().size();
    auto r = fs->applyDelete(c.rel, c.peer);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
    }
    EXPECT_EQ(exists(root + "/" + c.rel), c.onDiskAfter);
    EXPECT_EQ(trash().size(), c.trashed);
    auto e = entry(c.rel);
    EXPECT_EQ(e && *e == c.peer, c.recorded);
    auto lines = log.messages();
    std::vector<std::string> fresh(lines.begin() + static_cast<long>(logLines), lines.end());
    if (c.logged.empty()) {
      EXPECT_EQ(fresh, std::vector<std::string>{});
    } else {
      EXPECT_EQ(fresh, std::vector<std::string>{c.logged});
    }
  }
}

// A directory a peer deleted that holds what the deletion did not cover stays and is recorded
// anew, later than the deletion, so it goes back to the peer; one that holds only what the
// deletion covered (a file whose own deletion is still to come) stays unrecorded.
TEST_F(ApplyTest, ADirectoryHoldingWhatTheDeletionMissedIsRecordedAnew) {
  struct Case {
    const char* name;
    std::function<void(ApplyTest&, Index&)> setup;
    bool anew;
  };
  const Case cases[] = {
      {"a name that never syncs",
       [](ApplyTest& x, Index&) { ASSERT_TRUE(putFile(x.root + "/d/e/a:b.txt", "k", x.t)); }, true},
      {"a file not scanned yet",
       [](ApplyTest& x, Index&) { ASSERT_TRUE(putFile(x.root + "/d/e/new.txt", "n", x.t)); }, true},
      {"a file later than the deletion",
       [](ApplyTest& x, Index& s) { x.local("d/e/later.txt", "l", x.t + 20 * kSecond, s); }, true},
      {"only a file the deletion covers",
       [](ApplyTest& x, Index& s) { x.local("d/e/older.txt", "o", x.t, s); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    removeTree(root);
    removeTree(data);
    ASSERT_TRUE(makeDirs(root + "/d/e"));
    ASSERT_TRUE(makeDirs(data + "/index"));
    Index seed;
    seed["d"] = ent(0, t, false, true, kMe);
    seed["d/e"] = ent(0, t, false, true, kMe);
    c.setup(*this, seed);
    open(seed);
    const Entry deletion = ent(0, t + 10 * kSecond, true, true, kPeer);
    // Deepest first, as a pull applies them: "d/e" decides for "d".
    for (const char* rel : {"d/e", "d"}) {
      SCOPED_TRACE(rel);
      ASSERT_TRUE(fs->applyDelete(rel, deletion));
      EXPECT_TRUE(exists(root + "/" + rel));
      auto e = entry(rel);
      ASSERT_TRUE(e);
      EXPECT_FALSE(e->Deleted);
      EXPECT_TRUE(e->Dir);
      if (c.anew) {
        EXPECT_EQ(e->Origin.view(), kMe);
        EXPECT_TRUE(wants(deletion, *e, true)) << "the peer takes the directory back";
      } else {
        EXPECT_EQ(*e, ent(0, t, false, true, kMe)) << "unrecorded: a later pull tries again";
      }
    }
    EXPECT_EQ(trash(), std::vector<std::string>{});
  }
}

TEST_F(ApplyTest, DirOutcomes) {
  Index seed;
  local("file", "f", t, seed);
  open(seed);
  auto d = ent(0, t, false, true, kPeer);
  ASSERT_TRUE(fs->applyDir("x/y/z", d));
  struct stat st;
  ASSERT_EQ(::stat((root + "/x/y/z").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(*entry("x/y/z"), d);
  // A file holding the name: the later change wins. A later file stays; an earlier one goes
  // to the trash and the directory takes its place.
  ASSERT_TRUE(fs->applyDir("file", ent(0, t - kSecond, false, true, kPeer)));
  EXPECT_EQ(readFile(root + "/file"), "f");
  EXPECT_FALSE(entry("file")->Dir);
  EXPECT_EQ(trash().size(), 0u);
  auto later = ent(0, t + kSecond, false, true, kPeer);
  ASSERT_TRUE(fs->applyDir("file", later));
  ASSERT_EQ(::stat((root + "/file").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(*entry("file"), later);
  ASSERT_EQ(trash().size(), 1u);
  // A directory already here is recorded as this device's and stays.
  ASSERT_TRUE(makeDirs(root + "/mine"));
  ASSERT_TRUE(fs->applyDir("mine", d));
  EXPECT_EQ(entry("mine")->Origin.view(), kMe);
  auto bad = fs->applyDir("", d);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "bad path");
}

TEST_F(ApplyTest, FolderLevelRefusals) {
  Index seed;
  local("doc.txt", "mine", t, seed);
  seed["gone.txt"] = ent(3, t, false, false, kMe);
  auto del = ent(0, t + 10 * kSecond, true, false, kPeer);
  auto dir = ent(0, t, false, true, kPeer);

  // Emptied: copies are refused, deletions still apply.
  {
    removeTree(root);
    ASSERT_TRUE(makeDirs(root));
    open(seed);
    fs->scan();
    ASSERT_TRUE(fs->emptiedForTest());
    auto r = receive("new.txt", "x", t);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(errEmptied));
    auto d = fs->applyDir("d", dir);
    ASSERT_FALSE(d);
    EXPECT_TRUE(d.error().is(errEmptied));
    EXPECT_EQ(listDir(root), std::vector<std::string>{});
    ASSERT_TRUE(fs->applyDelete("gone.txt", del));
    EXPECT_TRUE(entry("gone.txt")->Deleted);
  }
  // Another directory at the folder's path.
  {
    ASSERT_TRUE(putFile(root + "/doc.txt", "mine", t));
    open(seed);
    fs->scan();
    ASSERT_NE(fs->rootIDForTest(), "");
    ASSERT_EQ(::rename(root.c_str(), (root + ".unplugged").c_str()), 0);
    ASSERT_TRUE(makeDirs(root));
    for (auto r :
         {receive("new.txt", "x", t), fs->applyDir("d", dir), fs->applyDelete("doc.txt", del)}) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is(errNotThisFolder));
    }
    // The path itself gone (unplugged): nothing is made there.
    removeTree(root);
    for (auto r : {receive("a/new.txt", "x", t), fs->applyDir("d", dir)}) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is(errNotThisFolder));
    }
    EXPECT_FALSE(exists(root));
    ASSERT_EQ(::rename((root + ".unplugged").c_str(), root.c_str()), 0);
  }
  // Removed.
  fs->setRemoved();
  for (auto r :
       {receive("new.txt", "x", t), fs->applyDir("d", dir), fs->applyDelete("doc.txt", del)}) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(errUnsynced));
    EXPECT_EQ(r.error().text(), "the folder is no longer synced");
  }
  EXPECT_EQ(readFile(root + "/doc.txt"), "mine");
}

// The checks a pull makes before it asks for a file, which read the folder's state without its
// lock: each refusal as the commit would give it, and nothing written.
TEST_F(ApplyTest, ReadyToReceiveRefusals) {
  struct Case {
    const char* name;
    std::function<void(ApplyTest&, Index&)> setup;
    std::function<void(ApplyTest&)> after;  // once the folder is open and scanned
    std::string rel;
    std::string error;  // "" for ready
  };
  const Case cases[] = {
      {"a new path", nullptr, nullptr, "a/new.txt", ""},
      {"an indexed file", [](ApplyTest& x, Index& s) { x.local("doc.txt", "mine", x.t, s); },
       nullptr, "doc.txt", ""},
      {"a link in the way",
       [](ApplyTest& x, Index&) { ASSERT_EQ(::symlink("elsewhere", (x.root + "/ln").c_str()), 0); },
       nullptr, "ln", errNotRegular.message},
      {"a directory holding a live file",
       [](ApplyTest& x, Index& s) { x.local("d/in.txt", "in", x.t, s); }, nullptr, "d",
       std::string(kErrFolderInTheWay)},
      {"an empty directory gives way",
       [](ApplyTest& x, Index&) { ASSERT_TRUE(makeDirs(x.root + "/empty")); }, nullptr, "empty",
       ""},
      {"the folder emptied",
       [](ApplyTest& x, Index& s) { s["gone.txt"] = ent(3, x.t, false, false, kMe); }, nullptr,
       "new.txt", errEmptied.message},
      {"the folder no longer synced", nullptr, [](ApplyTest& x) { x.fs->setRemoved(); }, "new.txt",
       errUnsynced.message},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    removeTree(root);
    removeTree(data);
    ASSERT_TRUE(makeDirs(root));
    ASSERT_TRUE(makeDirs(data + "/index"));
    Index seed;
    if (c.setup) c.setup(*this, seed);
    open(seed);
    fs->scan();
    if (c.after) c.after(*this);
    const auto before = filesBelow(root);
    auto r = fs->readyToReceive(c.rel);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
    }
    EXPECT_EQ(filesBelow(root), before);
    EXPECT_EQ(temps(root), std::vector<std::string>{});
  }
}

TEST_F(ApplyTest, RemovedWhileTheBodyArrives) {
  hooks.receivePoint = [&](ReceivePoint p, std::string_view) {
    if (p == ReceivePoint::Received) fs->setRemoved();
  };
  open();
  auto r = receive("doc.txt", "theirs", t);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errUnsynced));
  EXPECT_EQ(filesBelow(root), std::vector<std::string>{});
}

TEST_F(ApplyTest, AdoptBaseOnlyRaises) {
  Index seed;
  seed["a"] = ent(1, t, false, false, kMe, 50);
  seed["gone"] = ent(0, t, true, false, kMe);
  open(seed);
  int64_t gen = fs->Gen();
  fs->adoptBase("a", 40);
  EXPECT_EQ(entry("a")->Base, 50);
  fs->adoptBase("a", 60);
  EXPECT_EQ(entry("a")->Base, 60);
  fs->adoptBase("gone", 70);
  EXPECT_EQ(entry("gone")->Base, 0);
  fs->adoptBase("missing", 70);
  EXPECT_FALSE(entry("missing"));
  EXPECT_EQ(fs->Gen(), gen);  // nothing announced
  fs->save();
  EXPECT_NE(readFile(data + "/index/f1.json").find("\"b\":60"), std::string::npos);
}

// ---- staying inside the folder ----

TEST_F(ApplyTest, LinksOnTheWayAreNeverFollowed) {
  ASSERT_TRUE(writeFile(outside + "/victim", "outside"));
  ASSERT_EQ(::symlink(outside.c_str(), (root + "/link").c_str()), 0);
  Index seed;
  seed["link/victim"] = ent(7, t, false, false, kMe);
  open(seed);
  auto r = receive("link/new.txt", "x", t);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "mkdir link: Not a directory");
  auto overwrite = receive("link/victim", "peer", t + 100 * kSecond);
  ASSERT_FALSE(overwrite);
  auto d = fs->applyDir("link/sub", ent(0, t, false, true, kPeer));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), "mkdir link: Not a directory");
  // Through the link nothing is there: the deletion is recorded without touching anything.
  ASSERT_TRUE(fs->applyDelete("link/victim", ent(0, t + 10 * kSecond, true, false, kPeer)));
  EXPECT_EQ(filesBelow(outside), std::vector<std::string>{"victim"});
  EXPECT_EQ(readFile(outside + "/victim"), "outside");
  EXPECT_EQ(trash(), std::vector<std::string>{});
}

// The parent directory is swapped for a link to somewhere else while the body arrives: the
// last check catches it and the temporary file goes.
TEST_F(ApplyTest, AParentSwappedBeforeTheFinalLockIsCaught) {
  ASSERT_TRUE(makeDirs(root + "/sub"));
  hooks.receivePoint = [&](ReceivePoint p, std::string_view) {
    if (p != ReceivePoint::Received) return;
    ASSERT_EQ(::rename((root + "/sub").c_str(), (root + "/sub.moved").c_str()), 0);
    ASSERT_TRUE(makeDirs(root + "/sub"));  // a plain directory of the same name: still caught
  };
  open();
  auto r = receive("sub/x.txt", "x", t);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), std::string(kErrParentMoved));
  EXPECT_EQ(filesBelow(root), std::vector<std::string>{});
}

// Swapped after every check, just before the rename: the rename goes through the descriptor of
// the directory the temporary file was made in, so nothing lands outside.
TEST_F(ApplyTest, AParentSwappedForALinkJustBeforeTheRename) {
  ASSERT_TRUE(makeDirs(root + "/sub"));
  hooks.receivePoint = [&](ReceivePoint p, std::string_view) {
    if (p != ReceivePoint::Renaming) return;
    ASSERT_EQ(::rename((root + "/sub").c_str(), (root + "/sub.moved").c_str()), 0);
    ASSERT_EQ(::symlink(outside.c_str(), (root + "/sub").c_str()), 0);
  };
  open();
  ASSERT_TRUE(receive("sub/x.txt", "x", t));
  EXPECT_EQ(filesBelow(outside), std::vector<std::string>{});
  EXPECT_EQ(readFile(root + "/sub.moved/x.txt"), "x");
}

// ---- receiving in batches: every body flushed before any rename ----

// The points a receive reached, with their paths, in order.
using Points = std::vector<std::pair<ReceivePoint, std::string>>;

// A batch's files are all flushed before the first rename and put in place in the order
// received; the overwritten local version is kept as in a single receive. Without the flush
// (the benchmark's comparison) the same files land, unflushed.
TEST_F(ApplyTest, ABatchFlushesEveryBodyBeforeAnyRenameAndCommitsInOrder) {
  const std::vector<std::pair<std::string, std::string>> files{
      {"a/1.txt", "one"}, {"doc.txt", "theirs"}, {"b/c/2.txt", "two"}, {"empty", ""}};
  for (bool flush : {true, false}) {
    SCOPED_TRACE(flush ? "flushed" : "not flushed");
    removeTree(root);
    removeTree(data);
    ASSERT_TRUE(makeDirs(data + "/index"));
    Index seed;
    local("doc.txt", "mine", t, seed);
    Points seen;
    hooks.receivePoint = [&](ReceivePoint p, std::string_view rel) {
      seen.emplace_back(p, std::string(rel));
    };
    open(seed);
    ReceiveBatch batch(*fs, flush);
    for (const auto& [rel, text] : files) {
      BodyOf body(text);
      auto e = ent(static_cast<int64_t>(text.size()), t + 10 * kSecond, false, false, kPeer);
      ASSERT_TRUE(batch.receive(rel, e, body));
    }
    // Held: nothing is in place yet; each body waits in its temporary file.
    EXPECT_EQ(readFile(root + "/doc.txt"), "mine");
    EXPECT_FALSE(exists(root + "/a/1.txt"));
    EXPECT_EQ(temps(root).size(), 2u);  // doc.txt's and empty's
    EXPECT_FALSE(batch.empty());

    auto out = batch.commit();
    EXPECT_TRUE(batch.empty());
    ASSERT_EQ(out.size(), files.size());
    for (size_t i = 0; i < files.size(); i++) {
      EXPECT_EQ(out[i].rel, files[i].first);
      EXPECT_TRUE(out[i].result) << out[i].result.error().text();
      EXPECT_EQ(content(root + "/" + files[i].first), files[i].second);
      EXPECT_EQ(entry(files[i].first)->Origin.view(), kPeer);
    }
    Points want;
    for (const auto& [rel, text] : files) {
      if (!text.empty()) want.emplace_back(ReceivePoint::Body, rel);
      want.emplace_back(ReceivePoint::Received, rel);
    }
    if (flush) {
      for (const auto& [rel, text] : files) want.emplace_back(ReceivePoint::Flushed, rel);
    }
    for (const auto& [rel, text] : files) {
      if (rel == "doc.txt") want.emplace_back(ReceivePoint::Kept, rel);
      want.emplace_back(ReceivePoint::Renaming, rel);
      want.emplace_back(ReceivePoint::Renamed, rel);
    }
    EXPECT_EQ(seen, want);
    ASSERT_EQ(trash().size(), 1u);
    EXPECT_EQ(readFile(data + "/trash/f1/" + trash()[0]), "mine");
    for (const auto& f : filesBelow(root)) EXPECT_EQ(f.find(kTempPrefix), f.npos) << f;
  }
}

// The user edits a file after its new version arrived and was flushed, before the batch puts
// it in place: decided again under the lock, the later edit stays; an older one is kept in
// the trash. The other file of the batch goes in place either way.
TEST_F(ApplyTest, ALocalEditBetweenTheFlushAndTheCommit) {
  struct Case {
    const char* name;
    int64_t editAfterT;
    bool peerWins;
  };
  const Case cases[] = {
      {"a later edit wins", 20 * kSecond, false},
      {"an older edit loses, kept in the trash", 5 * kSecond, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    removeTree(root);
    removeTree(data);
    ASSERT_TRUE(makeDirs(data + "/index"));
    Index seed;
    local("doc.txt", "orig", t, seed, kOther);
    hooks.receivePoint = [&](ReceivePoint p, std::string_view rel) {
      if (p == ReceivePoint::Flushed && rel == "doc.txt") {
        ASSERT_TRUE(putFile(root + "/doc.txt", "my edit", t + c.editAfterT));
      }
    };
    open(seed);
    ReceiveBatch batch(*fs, true);
    for (const char* rel : {"doc.txt", "other.txt"}) {
      BodyOf body("the peer's");
      ASSERT_TRUE(batch.receive(rel, ent(10, t + 10 * kSecond, false, false, kPeer), body));
    }
    auto out = batch.commit();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_TRUE(out[0].result && out[1].result);
    EXPECT_EQ(readFile(root + "/other.txt"), "the peer's");
    if (c.peerWins) {
      EXPECT_EQ(readFile(root + "/doc.txt"), "the peer's");
      EXPECT_EQ(entry("doc.txt")->Origin.view(), kPeer);
      ASSERT_EQ(trash().size(), 1u);
      EXPECT_EQ(readFile(data + "/trash/f1/" + trash()[0]), "my edit");
    } else {
      EXPECT_EQ(readFile(root + "/doc.txt"), "my edit");
      EXPECT_EQ(entry("doc.txt")->Origin.view(), kMe);
      EXPECT_EQ(trash(), std::vector<std::string>{});
    }
    EXPECT_EQ(filesBelow(root), (std::vector<std::string>{"doc.txt", "other.txt"}));
  }
}

// A flush that fails (a write-back error surfacing) replaces nothing: every file of the batch
// fails with it, its temporary file goes, and the local versions stay as they were.
TEST_F(ApplyTest, AFailedFlushReplacesNothing) {
  struct Case {
    const char* name;
    std::vector<std::string> rels;  // the first is doc.txt, this device's own file
    bool single;                    // through receive rather than a batch
  };
  const Case cases[] = {
      {"one file, on its own", {"doc.txt"}, true},
      {"a batch of one", {"doc.txt"}, false},
      {"a batch on one file system", {"doc.txt", "x.txt", "y/z.txt"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    removeTree(root);
    removeTree(data);
    ASSERT_TRUE(makeDirs(data + "/index"));
    Index seed;
    local("doc.txt", "mine", t, seed);
    std::vector<std::string> flushed;
    hooks.receivePoint = [&](ReceivePoint p, std::string_view rel) {
      if (p == ReceivePoint::Flushed) flushed.emplace_back(rel);
    };
    hooks.flushError = [](std::string_view) { return EIO; };
    open(seed);
    int64_t gen = fs->Gen();
    clock.advance(std::chrono::seconds(1));
    std::vector<Error> errors;
    if (c.single) {
      auto r = receive("doc.txt", "theirs", t + 10 * kSecond);
      ASSERT_FALSE(r);
      errors.push_back(r.error());
    } else {
      ReceiveBatch batch(*fs, true);
      for (const auto& rel : c.rels) {
        BodyOf body("theirs");
        ASSERT_TRUE(batch.receive(rel, ent(6, t + 10 * kSecond, false, false, kPeer), body));
      }
      auto out = batch.commit();
      ASSERT_EQ(out.size(), c.rels.size());
      for (size_t i = 0; i < out.size(); i++) {
        EXPECT_EQ(out[i].rel, c.rels[i]);
        ASSERT_FALSE(out[i].result);
        errors.push_back(out[i].result.error());
      }
    }
    for (const auto& err : errors) {
      EXPECT_EQ(err.text(), "flush doc.txt: Input/output error");
      EXPECT_EQ(err.code, Code::Io);
    }
    EXPECT_EQ(flushed, std::vector<std::string>{});
    EXPECT_EQ(readFile(root + "/doc.txt"), "mine");
    EXPECT_EQ(filesBelow(root), std::vector<std::string>{"doc.txt"});  // no temporary file
    EXPECT_EQ(trash(), std::vector<std::string>{});
    EXPECT_EQ(entry("doc.txt")->Origin.view(), kMe);
    EXPECT_EQ(fs->Gen(), gen);
  }
}

// A file of the batch that can no longer go in place fails alone; the files around it still
// do. A failure that ends the pull ends the commits: the files after it are dropped, and no
// temporary file is left in either case.
TEST_F(ApplyTest, ACommitFailureInsideABatch) {
  struct Case {
    const char* name;
    std::function<void(ApplyTest&)> atFlush;
    std::vector<std::string> outcomes;  // "" for success
    std::vector<std::string> onDisk;
  };
  const Case cases[] = {
      {"a link in the way of the second",
       [](ApplyTest& x) { ASSERT_EQ(::symlink("elsewhere", (x.root + "/b.txt").c_str()), 0); },
       {"", errNotRegular.message, ""},
       {"a.txt", "b.txt", "c.txt"}},
      {"the folder no longer synced",
       [](ApplyTest& x) { x.fs->setRemoved(); },
       {"the folder is no longer synced"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    removeTree(root);
    removeTree(data);
    ASSERT_TRUE(makeDirs(root));
    ASSERT_TRUE(makeDirs(data + "/index"));
    bool once = false;
    hooks.receivePoint = [&](ReceivePoint p, std::string_view) {
      if (p == ReceivePoint::Flushed && !once) {
        once = true;
        c.atFlush(*this);
      }
    };
    open();
    ReceiveBatch batch(*fs, true);
    for (const char* rel : {"a.txt", "b.txt", "c.txt"}) {
      BodyOf body("x");
      ASSERT_TRUE(batch.receive(rel, ent(1, t, false, false, kPeer), body));
    }
    auto out = batch.commit();
    std::vector<std::string> got;
    for (const auto& o : out) got.push_back(o.result ? "" : o.result.error().text());
    EXPECT_EQ(got, c.outcomes);
    EXPECT_EQ(filesBelow(root), c.onDisk);  // no temporary file either
  }
}

// A batch is full at 64 files or 16 MiB, whichever comes first; dropping it removes every
// temporary file and puts nothing in place.
TEST_F(ApplyTest, ABatchIsFullAtItsBoundsAndDropsCleanly) {
  struct Case {
    const char* name;
    std::vector<int64_t> sizes;
    bool full;
  };
  const Case cases[] = {
      {"one file short", std::vector<int64_t>(kBatchFiles - 1, 1), false},
      {"the file count", std::vector<int64_t>(kBatchFiles, 1), true},
      {"empty files count too", std::vector<int64_t>(kBatchFiles, 0), true},
      {"one byte short", {kBatchBytes - 1}, false},
      {"the bytes", {kBatchBytes - 1, 1}, true},
  };
  open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReceiveBatch batch(*fs, true);
    EXPECT_TRUE(batch.empty());
    for (size_t i = 0; i < c.sizes.size(); i++) {
      BodyOf body(std::string(static_cast<size_t>(c.sizes[i]), 'b'), std::string::npos,
                  kReceiveChunk);
      ASSERT_TRUE(
          batch.receive("d/f" + std::to_string(i), ent(c.sizes[i], t, false, false, kPeer), body));
    }
    EXPECT_EQ(batch.full(), c.full);
    EXPECT_EQ(temps(root + "/d").size(), c.sizes.size());
    batch.drop();
    EXPECT_TRUE(batch.empty());
    EXPECT_FALSE(batch.full());
    EXPECT_EQ(listDir(root + "/d"), std::vector<std::string>{});
    EXPECT_TRUE(batch.commit().empty());
  }
  EXPECT_EQ(fs->snapshot(), Index{});
}

// While a handed-off batch is still being put in place, a full batch takes more files instead
// of waiting for it, up to kBatchFilesMax files or kBatchBytes bytes; once that batch is in
// place, a full batch is due at once. Every file still goes in place, in the order received.
TEST_F(ApplyTest, AFullBatchWaitsForTheOneBeforeOnlyAtItsLimits) {
  std::mutex gate;
  std::condition_variable opened;
  bool gateOpen = false;
  hooks.receivePoint = [&](ReceivePoint p, std::string_view rel) {
    if (p != ReceivePoint::Flushed || rel != "d/f0") return;
    std::unique_lock l(gate);
    opened.wait(l, [&] { return gateOpen; });
  };
  open();
  ReceiveBatch batch(*fs, true);
  size_t next = 0;
  auto take = [&](size_t count, int64_t size = 1) {
    for (size_t i = 0; i < count; i++, next++) {
      BodyOf body(std::string(static_cast<size_t>(size), 'b'), std::string::npos, kReceiveChunk);
      ASSERT_TRUE(
          batch.receive("d/f" + std::to_string(next), ent(size, t, false, false, kPeer), body));
    }
  };
  take(kBatchFiles - 1);
  EXPECT_FALSE(batch.dueForHandOff());
  take(1);
  ASSERT_TRUE(batch.dueForHandOff());
  EXPECT_TRUE(batch.handOff().empty());  // its flush now waits at the gate

  take(kBatchFiles);
  EXPECT_TRUE(batch.full());
  EXPECT_FALSE(batch.dueForHandOff());
  take(kBatchFilesMax - kBatchFiles - 1);
  EXPECT_FALSE(batch.dueForHandOff());
  take(1);
  EXPECT_TRUE(batch.dueForHandOff());
  {
    std::lock_guard l(gate);
    gateOpen = true;
  }
  opened.notify_all();
  batch.drop();  // the held files go; the handed-off batch's outcomes come with the next commit
  auto first = batch.commit();
  ASSERT_EQ(first.size(), kBatchFiles);
  for (const auto& o : first) EXPECT_TRUE(o.result) << o.rel;

  // The bytes: a batch of kBatchBytes is due even while the one before is put in place.
  {
    std::lock_guard l(gate);
    gateOpen = false;
  }
  next = 0;
  take(kBatchFiles);
  ASSERT_TRUE(batch.dueForHandOff());
  EXPECT_TRUE(batch.handOff().empty());
  take(1, kBatchBytes);
  EXPECT_TRUE(batch.dueForHandOff());
  {
    std::lock_guard l(gate);
    gateOpen = true;
  }
  opened.notify_all();
  EXPECT_EQ(batch.handOff().size(), kBatchFiles);
  auto last = batch.commit();
  ASSERT_EQ(last.size(), 1u);
  EXPECT_TRUE(last[0].result);
  batch.finish();
  EXPECT_EQ(readFile(root + "/d/f0"), "b");
  EXPECT_EQ(temps(root + "/d"), std::vector<std::string>{});
}

// The renames of a commit reach the disk with the next commit's flush (one flush of the file
// system covers both) or, for the last one, at finish(); a failure there is only logged.
TEST_F(ApplyTest, RenamesAreFlushedWithTheNextBatchOrAtTheFinish) {
  std::vector<std::string> asked;  // what each flush named, in order
  hooks.flushError = [&](std::string_view what) {
    asked.emplace_back(what);
    return what == "renamed files" ? EIO : 0;
  };
  open();
  ReceiveBatch batch(*fs, true);
  auto take = [&](const char* rel) {
    BodyOf body(rel);
    ASSERT_TRUE(batch.receive(
        rel, ent(static_cast<int64_t>(std::strlen(rel)), t, false, false, kPeer), body));
  };
  batch.finish();  // nothing renamed yet: nothing to flush
  take("a.txt");
  take("b.txt");
  for (const auto& o : batch.commit()) EXPECT_TRUE(o.result) << o.rel;
  take("c.txt");
  for (const auto& o : batch.commit()) EXPECT_TRUE(o.result) << o.rel;
  EXPECT_EQ(asked, (std::vector<std::string>{"a.txt", "c.txt"}));
  batch.finish();
  batch.finish();  // flushed once
  EXPECT_EQ(asked, (std::vector<std::string>{"a.txt", "c.txt", "renamed files"}));
  EXPECT_EQ(log.matching("flush renamed files"),
            std::vector<std::string>{"[Docs] flush renamed files: Input/output error"});
  EXPECT_EQ(filesBelow(root), (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
  EXPECT_EQ(readFile(root + "/c.txt"), "c.txt");
  // Without the flush (the benchmark's comparison) nothing is flushed, at the end either.
  asked.clear();
  ReceiveBatch unflushed(*fs, false);
  BodyOf body("d");
  ASSERT_TRUE(unflushed.receive("d.txt", ent(1, t, false, false, kPeer), body));
  EXPECT_TRUE(unflushed.commit().at(0).result);
  unflushed.finish();
  EXPECT_EQ(asked, std::vector<std::string>{});
  EXPECT_EQ(readFile(root + "/d.txt"), "d");
}

// Which paths a batch's held files make wait: their own, the directories above them and the
// paths below them, ignoring letter case.
TEST_F(ApplyTest, ABatchTouchesThePathsOfItsHeldFiles) {
  open();
  ReceiveBatch batch(*fs, true);
  EXPECT_FALSE(batch.touches("Docs"));
  for (const char* rel : {"Docs/Inner/a.txt", "top.txt"}) {
    BodyOf body("x");
    ASSERT_TRUE(batch.receive(rel, ent(1, t, false, false, kPeer), body));
  }
  const std::pair<const char*, bool> cases[] = {
      {"Docs", true},    {"docs", true},        {"DOCS/inner", true},    {"Docs/Inner/a.txt", true},
      {"top.txt", true}, {"TOP.TXT", true},     {"top.txt/below", true}, {"Doc", false},
      {"Docs2", false},  {"Docs/Other", false}, {"Docs/Inner/a", false}, {"top", false},
      {"other", false},
  };
  for (const auto& [rel, touches] : cases) EXPECT_EQ(batch.touches(rel), touches) << rel;
  batch.drop();
  EXPECT_FALSE(batch.touches("Docs"));
}

// ---- letter case, on a volume that ignores it ----

class CaseInsensitiveApply : public ApplyTest {
 protected:
  void SetUp() override {
    ApplyTest::SetUp();
    ASSERT_TRUE(makeDirs(at));
    auto m = ScratchMount::caseInsensitive(at, scratch.path());
    if (!m) GTEST_SKIP() << m.error().text();
    volume.emplace(std::move(*m));
    folderPath = volume->folder();
  }
  FolderState& openOnVolume(const Index& seed = {}) {
    if (!seed.empty()) {
      EXPECT_TRUE(writeFile(data + "/index/f1.json", encodeIndexFile(1, seed)));
    }
    fs = FolderState::create(data, std::string(kMe), Folder{"f1", "Docs", folderPath, ""}, {},
                             clock, hooks);
    fs->scan();
    return *fs;
  }
  // The volume keeps mtimes in whole seconds (FUSE exFAT): times on whole seconds.
  int64_t whole(int64_t ns) const { return ns / kSecond * kSecond; }

  TempDir scratch;
  const std::string at = scratch.file("mnt");
  std::optional<ScratchMount> volume;  // after scratch: unmounted before it is removed
  std::string folderPath;
};

TEST_F(CaseInsensitiveApply, FileRecased) {
  SCOPED_TRACE(volume->kind());
  ASSERT_TRUE(putFile(folderPath + "/A.txt", "upper", whole(t)));
  openOnVolume();
  ASSERT_EQ(entry("A.txt")->Origin.view(), kMe);
  // The peer renamed A.txt to a.txt: its deletion of A.txt comes first and frees the name.
  ASSERT_TRUE(fs->applyDelete("A.txt", ent(0, whole(t) + 10 * kSecond, true, false, kPeer)));
  EXPECT_EQ(listDir(folderPath), std::vector<std::string>{});
  ASSERT_TRUE(receive("a.txt", "upper", whole(t) + 10 * kSecond));
  EXPECT_EQ(listDir(folderPath), std::vector<std::string>{"a.txt"});
  EXPECT_TRUE(entry("A.txt")->Deleted);
  EXPECT_EQ(entry("a.txt")->Origin.view(), kPeer);
  // The deletion of a name held by another spelling only changes the record.
  ASSERT_TRUE(fs->applyDelete("A.TXT", ent(0, whole(t) + 20 * kSecond, true, false, kPeer)));
  EXPECT_EQ(listDir(folderPath), std::vector<std::string>{"a.txt"});
}

TEST_F(CaseInsensitiveApply, DirectoryRecased) {
  SCOPED_TRACE(volume->kind());
  ASSERT_TRUE(makeDirs(folderPath + "/Docs/Inner"));
  ASSERT_TRUE(putFile(folderPath + "/Docs/Inner/x.txt", "x", whole(t)));
  openOnVolume();
  auto dir = ent(0, whole(t) + 10 * kSecond, false, true, kPeer);
  // A live file is still indexed under the old spelling: the rename waits.
  auto r = fs->applyDir("docs", dir);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            R"(a name that differs only in case is in the way ("Docs" is on disk))");
  EXPECT_TRUE(r.error().is(errCaseClash));
  // Once its deletion is applied (the pull sorts it first), the directory is renamed.
  ASSERT_TRUE(
      fs->applyDelete("Docs/Inner/x.txt", ent(0, whole(t) + 10 * kSecond, true, false, kPeer)));
  ASSERT_TRUE(fs->applyDir("docs", dir));
  EXPECT_EQ(listDir(folderPath), std::vector<std::string>{"docs"});
  EXPECT_EQ(listDir(folderPath + "/docs"), std::vector<std::string>{"Inner"});
  EXPECT_EQ(*entry("docs"), dir);
  // Only a last component is renamed.
  auto deep = fs->applyDir("DOCS/inner", dir);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().text(),
            R"(a name that differs only in case is in the way ("docs" is on disk))");
}

TEST_F(CaseInsensitiveApply, FileClash) {
  SCOPED_TRACE(volume->kind());
  ASSERT_TRUE(putFile(folderPath + "/Report.TXT", "mine", whole(t)));
  openOnVolume();
  auto r = receive("report.txt", "theirs", whole(t) + 10 * kSecond);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            R"(a name that differs only in case is in the way ("Report.TXT" is on disk))");
  EXPECT_TRUE(r.error().is(errCaseClash));
  EXPECT_EQ(caseClashOther(r.error()), "Report.TXT");
  EXPECT_EQ(listDir(folderPath), std::vector<std::string>{"Report.TXT"});
  EXPECT_EQ(readFile(folderPath + "/Report.TXT"), "mine");
}

}  // namespace
}  // namespace qmr
