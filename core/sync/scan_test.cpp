#include "core/sync/scan.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "core/base/fd.h"
#include "core/base/safe_rel.h"
#include "core/sync/folder_errors.h"
#include "core/sync/folder_identity.h"
#include "core/sync/folder_state.h"
#include "core/sync/folder_test_util.h"
#include "core/sync/index_file.h"
#include "tests/support/fake_clock.h"
#include "tests/support/scratch_mount.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_files.h"

namespace qmr {
namespace {

using namespace std::chrono_literals;
using testing::ent;
using testing::kSecond;
using testing::LogCapture;
using testing::putFile;
using testing::setMTime;

constexpr std::string_view kMe = "MEMEMEMEMEMEMEME";
constexpr std::string_view kPeer = "PEERPEERPEERPEER";

TEST(ScanRules, UnderAny) {
  struct Case {
    const char* path;
    std::vector<std::string> list;
    bool want;
  } cases[] = {
      {"a/b", {}, false},    {"a/b", {"."}, true},   {"a/b", {"a/b"}, true},
      {"a/b", {"a"}, true},  {"a/b/c", {"a"}, true}, {"ab", {"a"}, false},
      {"a.b", {"a"}, false}, {"a", {"a/b"}, false},  {"x/y", {"q", "x"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(underAny(c.path, c.list), c.want);
  }
}

TEST(ScanRules, TimesAndNames) {
  EXPECT_TRUE(sameMTime(0, 0));
  EXPECT_TRUE(sameMTime(0, 1'499'999'999));
  EXPECT_FALSE(sameMTime(0, 1'500'000'000));
  EXPECT_FALSE(sameMTime(1'500'000'000, 0));
  EXPECT_FALSE(sameMTime(INT64_MIN, INT64_MAX));  // no overflow

  const int64_t t0 = 100 * kSecond;
  EXPECT_FALSE(tooRecent(t0 - 1'500'000'000, t0));  // exactly 1.5 s old counts
  EXPECT_TRUE(tooRecent(t0 - 1'499'999'999, t0));
  EXPECT_TRUE(tooRecent(t0, t0));
  EXPECT_TRUE(tooRecent(t0 + 10 * kSecond, t0));  // from the future: waits
  EXPECT_FALSE(tooRecent(INT64_MIN, t0));
  EXPECT_TRUE(tooRecent(INT64_MAX, t0));

  struct stat st {};
  st.st_mtim.tv_sec = 1767225600;
  st.st_mtim.tv_nsec = 123;
  EXPECT_EQ(mtimeNanos(st), 1767225600 * kSecond + 123);
  st.st_mtim.tv_sec = INT64_MAX / 2;
  EXPECT_EQ(mtimeNanos(st), INT64_MAX);
  st.st_mtim.tv_sec = -(INT64_MAX / 2);
  EXPECT_EQ(mtimeNanos(st), INT64_MIN);

  EXPECT_TRUE(isTempFileName(".qmrbox-tmp-0123456789ab"));
  EXPECT_FALSE(isTempFileName(".qmrbox-tmp-0123456789AB"));
  EXPECT_FALSE(isTempFileName(".qmrbox-tmp-0123456789a"));
  EXPECT_FALSE(isTempFileName(".qmrbox-tmp-0123456789abc"));
  EXPECT_FALSE(isTempFileName(".qmrbox-tmp-report.docx"));
}

TEST(ScanRules, BaseRule) {
  struct Case {
    const char* name;
    std::optional<Entry> old;
    int64_t mtime;
    int64_t want;
  } cases[] = {
      {"no old entry", std::nullopt, 50, 0},
      {"restore older than the deletion", ent(0, 100, true), 50, 100},
      {"same time as the deletion", ent(0, 100, true), 100, 0},
      {"newer than the deletion", ent(0, 100, true), 150, 0},
      {"live old entry passes its base on", ent(3, 10, false, false, "", 100), 50, 100},
      {"live old entry, newer version", ent(3, 10, false, false, "", 100), 100, 0},
      {"live old entry without base", ent(3, 10), 5, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(baseFor(c.old ? &*c.old : nullptr, c.mtime), c.want);
  }
}

class ScanTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(makeDirs(root)); }
  void TearDown() override {
    if (fs) fs->join();
  }

  std::shared_ptr<FolderState> open(std::string id = "f1") {
    fs = FolderState::create(
        data, std::string(kMe), Folder{id, "Docs", root, ""}, [] {}, clock, hooks);
    return fs;
  }
  // Writes an index file for folder "f1" before open().
  void seedIndex(int64_t gen, const Index& files) {
    ASSERT_TRUE(makeDirs(data + "/index"));
    ASSERT_TRUE(writeFile(data + "/index/f1.json", encodeIndexFile(gen, files)));
  }

  int64_t now() const { return clock.wallNanos(); }
  std::string at(const std::string& rel) const { return root + "/" + rel; }
  // A file last written `age` before the fake clock's now.
  void put(const std::string& rel, std::string_view data = "data",
           std::chrono::nanoseconds age = 10s) {
    ASSERT_TRUE(putFile(at(rel), data, now() - age.count()));
  }
  Result<> checkRoot(bool deleting) {
    Lock l(fs->mutex());
    return fs->checkRootLocked(deleting);
  }
  std::optional<Entry> entry(const std::string& rel) const {
    auto files = fs->snapshot();
    auto it = files.find(rel);
    if (it == files.end()) return std::nullopt;
    return it->second;
  }
  std::set<std::string> paths(bool live = true) const {
    std::set<std::string> out;
    for (const auto& [p, e] : fs->snapshot()) {
      if (e.Deleted != live) out.insert(p);
    }
    return out;
  }
  // Scans after moving the fake clock on by `d`.
  void scanAfter(Duration d) {
    clock.advance(d);
    fs->scan();
  }

  TempDir tmp;
  FakeClock clock;
  std::string root = tmp.file("folder");
  std::string data = tmp.file("data");
  FolderTestHooks hooks;
  std::shared_ptr<FolderState> fs;
};

TEST_F(ScanTest, RecordsFilesAndDirectoriesWithThisDeviceAsOrigin) {
  put("a.txt", "hello", 10s);
  put("d/e/f.bin", "x", 3s);
  ASSERT_TRUE(makeDirs(at("empty")));
  open();
  const int64_t gen0 = fs->Gen();
  EXPECT_EQ(gen0, now());  // no index: the generation starts now
  clock.advance(1s);
  const int64_t t0 = now();
  fs->scan();
  EXPECT_EQ(paths(), (std::set<std::string>{"a.txt", "d", "d/e", "d/e/f.bin", "empty"}));
  EXPECT_EQ(*entry("a.txt"), ent(5, t0 - 11 * kSecond, false, false, kMe));
  EXPECT_EQ(*entry("d/e/f.bin"), ent(1, t0 - 4 * kSecond, false, false, kMe));
  EXPECT_EQ(*entry("d"), ent(0, t0, false, true, kMe));  // a new directory: the scan's start
  EXPECT_EQ(fs->Gen(), t0);
  EXPECT_EQ(fs->Problem(), "");
  EXPECT_EQ(fs->rootIDForTest(), folderIdentity(root));
  EXPECT_EQ(testing::pooled(kMe), entry("a.txt")->Origin);
  // Saved at once, as it is in memory.
  EXPECT_EQ(readFile(data + "/index/f1.json"), encodeIndexFile(t0, fs->snapshot()));
  EXPECT_EQ(readFile(data + "/index/f1.root"), folderIdentity(root));
  EXPECT_EQ(fs->announcementsForTest(), 1u);

  clock.advance(5s);
  fs->scan();  // nothing changed: nothing recorded, nothing announced
  EXPECT_EQ(fs->Gen(), t0);
  EXPECT_EQ(fs->announcementsForTest(), 1u);
}

TEST_F(ScanTest, TooRecentAndFutureFilesWaitAndStillShieldTheirEntries) {
  struct Case {
    const char* rel;
    int64_t age;  // ns before the scan's start; negative: in the future
    bool first;   // indexed by a scan now
    bool later;   // indexed by a scan 2 s later
  } cases[] = {
      {"old", 10 * kSecond, true, true},
      {"exactly-1.5s", 1'500'000'000, true, true},
      {"just-under-1.5s", 1'499'999'999, false, true},
      {"now", 0, false, true},
      {"future-1s", -kSecond, false, false},  // 1 s old at the second scan
      {"future-10s", -10 * kSecond, false, false},
  };
  for (const auto& c : cases) ASSERT_TRUE(putFile(at(c.rel), "x", now() - c.age));
  open();
  fs->scan();
  for (const auto& c : cases) EXPECT_EQ(entry(c.rel).has_value(), c.first) << c.rel;
  scanAfter(2s);
  for (const auto& c : cases) EXPECT_EQ(entry(c.rel).has_value(), c.later) << c.rel;
  scanAfter(10s);
  EXPECT_TRUE(entry("future-10s"));
}

TEST_F(ScanTest, AFileBeingRewrittenIsMetButNotContent) {
  put("a", "one", 10s);
  put("b", "two", 10s);
  open();
  fs->scan();
  const Entry a = *entry("a");
  // a is being written right now, b is gone: nothing else counts as content, so this looks
  // like a folder whose files vanished, and nothing is deleted.
  ASSERT_EQ(::unlink(at("b").c_str()), 0);
  for (int i = 0; i < 2; i++) {
    clock.advance(3s);
    put("a", "one more", 0s);
    fs->scan();
  }
  EXPECT_EQ(fs->Problem(), kProblemEmptied);
  EXPECT_EQ(*entry("a"), a);  // in the walk's set: neither gone nor recorded
  EXPECT_FALSE(entry("b")->Deleted);
}

TEST_F(ScanTest, DeletionIsRecordedTwoSecondsAfterTheFirstMissingScanWithItsTime) {
  put("keep", "k");
  put("a", "x");
  ASSERT_TRUE(makeDirs(at("dir")));
  open();
  fs->scan();
  ASSERT_EQ(::unlink(at("a").c_str()), 0);
  ASSERT_EQ(::rmdir(at("dir").c_str()), 0);
  clock.advance(1s);
  const int64_t firstMissing = now();
  fs->scan();
  EXPECT_FALSE(entry("a")->Deleted);
  EXPECT_EQ(fs->missingForTest(),
            (std::map<std::string, int64_t>{{"a", firstMissing}, {"dir", firstMissing}}));
  scanAfter(1900ms);
  EXPECT_FALSE(entry("a")->Deleted);
  EXPECT_FALSE(entry("dir")->Deleted);
  scanAfter(100ms);
  EXPECT_EQ(*entry("a"), ent(0, firstMissing, true, false, kMe));
  EXPECT_EQ(*entry("dir"), ent(0, firstMissing, true, true, kMe));
  EXPECT_TRUE(fs->missingForTest().empty());
  EXPECT_EQ(fs->Gen(), now());
}

TEST_F(ScanTest, APathThatComesBackWithinTwoSecondsIsNeverDeleted) {
  put("keep");  // content, so that the folder does not look emptied
  put("a", "x", 20s);
  open();
  fs->scan();
  const Entry before = *entry("a");
  const int64_t gen = fs->Gen();
  ASSERT_EQ(::unlink(at("a").c_str()), 0);
  scanAfter(1s);
  ASSERT_EQ(fs->missingForTest().size(), 1u);
  ASSERT_TRUE(putFile(at("a"), "x", before.MTime));
  scanAfter(1500ms);
  EXPECT_EQ(*entry("a"), before);
  EXPECT_TRUE(fs->missingForTest().empty());
  scanAfter(5s);
  EXPECT_EQ(*entry("a"), before);
  EXPECT_EQ(fs->Gen(), gen);
}

TEST_F(ScanTest, UnchangedEntriesKeepTheirOriginAndTime) {
  put("f", "abc", 100s);
  const int64_t mt = now() - 100 * kSecond;
  struct Case {
    const char* name;
    Entry indexed;
    bool recorded;
  } cases[] = {
      {"same", ent(3, mt, false, false, kPeer), false},
      {"1.499 s later", ent(3, mt + 1'499'999'999, false, false, kPeer), false},
      {"1.499 s earlier", ent(3, mt - 1'499'999'999, false, false, kPeer), false},
      {"1.5 s later", ent(3, mt + 1'500'000'000, false, false, kPeer), true},
      {"1.5 s earlier", ent(3, mt - 1'500'000'000, false, false, kPeer), true},
      {"other size", ent(4, mt, false, false, kPeer), true},
      {"a deletion", ent(0, mt, true, false, kPeer), true},
      {"a directory", ent(0, mt, false, true, kPeer), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seedIndex(5, {{"f", c.indexed}});
    open();
    fs->scan();
    Entry want =
        c.recorded ? ent(3, mt, false, false, kMe, baseFor(&c.indexed, mt, now())) : c.indexed;
    EXPECT_EQ(*entry("f"), want);
    EXPECT_EQ(fs->Gen(), c.recorded ? now() : 5);
    fs->join();
  }
}

TEST_F(ScanTest, BaseRuleOnRestoreAndKindChange) {
  const int64_t t = now();
  put("restored", "r", 300s);  // older than its deletion: a restore
  put("rewritten", "w", 10s);  // newer than its deletion
  ASSERT_TRUE(makeDirs(at("was-a-file")));
  seedIndex(5, {
                   {"restored", ent(0, t - 100 * kSecond, true, false, kPeer)},
                   {"rewritten", ent(0, t - 100 * kSecond, true, false, kPeer)},
                   // its base lies ahead of the new directory's time, so it stays
                   {"was-a-file", ent(1, t, false, false, kPeer, t + 1000 * kSecond)},
               });
  open();
  fs->scan();
  EXPECT_EQ(*entry("restored"), ent(1, t - 300 * kSecond, false, false, kMe, t - 100 * kSecond));
  EXPECT_EQ(*entry("rewritten"), ent(1, t - 10 * kSecond, false, false, kMe, 0));
  EXPECT_EQ(*entry("was-a-file"), ent(0, t, false, true, kMe, t + 1000 * kSecond));
}

TEST_F(ScanTest, EmptiedFolderRecordsNoDeletionsAndLogsOnce) {
  put("a");
  put("b");
  ASSERT_TRUE(makeDirs(at("d")));
  put("d/c");
  open();
  fs->scan();
  LogCapture log;
  ASSERT_EQ(::unlink(at("a").c_str()), 0);
  ASSERT_EQ(::unlink(at("b").c_str()), 0);
  removeTree(at("d"));
  for (int i = 0; i < 3; i++) scanAfter(2500ms);
  EXPECT_EQ(fs->Problem(), kProblemEmptied);
  EXPECT_TRUE(fs->emptiedForTest());
  EXPECT_TRUE(paths(false).empty());  // no deletions
  EXPECT_TRUE(fs->missingForTest().empty());
  EXPECT_EQ(log.matching("[Docs] "),
            (std::vector<std::string>{
                "[Docs] folder is empty but 3 files are indexed; recording no deletions"}));
  // While it stays emptied, a directory that shows up again is no content.
  ASSERT_TRUE(makeDirs(at("d")));
  scanAfter(2500ms);
  EXPECT_EQ(fs->Problem(), kProblemEmptied);
  // A file is content: the problem goes, and the deletions follow 2 s later.
  put("new");
  scanAfter(2500ms);
  EXPECT_EQ(fs->Problem(), "");
  EXPECT_FALSE(fs->emptiedForTest());
  scanAfter(2500ms);
  EXPECT_EQ(paths(false), (std::set<std::string>{"a", "b", "d/c"}));
}

TEST_F(ScanTest, DirectoriesThatStayCountAsContent) {
  put("a");
  put("d/x");
  ASSERT_TRUE(makeDirs(at("d/e")));
  open();
  fs->scan();
  ASSERT_EQ(::unlink(at("a").c_str()), 0);
  ASSERT_EQ(::unlink(at("d/x").c_str()), 0);
  scanAfter(1s);
  EXPECT_EQ(fs->Problem(), "");
  EXPECT_FALSE(fs->emptiedForTest());
  scanAfter(2s);
  EXPECT_EQ(paths(false), (std::set<std::string>{"a", "d/x"}));
  EXPECT_EQ(paths(), (std::set<std::string>{"d", "d/e"}));
}

// Each directory's listing is compared with its part of the index while it is walked. Byte
// order puts "a.txt" and "a b" between "a" and "a/x", and a directory's entries may stand
// below a name that is now a file, gone, or never had an entry of its own: every indexed path
// the walk does not meet is found, and nothing it meets.
TEST_F(ScanTest, EveryIndexedPathTheWalkDoesNotMeetIsFoundWhateverItsPlace) {
  struct Case {
    const char* path;
    bool onDisk;  // put there as a file, or as a directory when it ends in "/"
    bool gone;    // recorded as deleted two seconds on
  };
  const std::vector<Case> cases = {
      {"a/", true, false},
      {"a/x", true, false},
      {"a/old", false, true},   // below a directory that is walked
      {"a.txt", true, false},   // sorts between "a" and "a/x"
      {"a b", true, false},     // likewise
      {"a-gone", false, true},  // likewise, not on disk
      {"b", true, false},       // a directory in the index, a file now
      {"b/y/", false, true},    // below that file
      {"b/y/z", false, true},
      {"c/", true, false},
      {"c/keep", true, false},
      {"c/sub/", false, true},  // a whole directory gone
      {"c/sub/deep/", false, true},
      {"c/sub/deep/f", false, true},
      {"c/sub.txt", true, false},
      {"orphan/q", false, true},  // no entry for its directory, nor a directory
      {"z/", true, false},        // the last name: nothing after it to stop at
      {"z/last", false, true},
      {".git/HEAD", false, false},  // below a skipped directory: shielded
  };
  Index seed;
  const int64_t t = now() - 10 * kSecond;
  for (const Case& c : cases) {
    std::string rel = c.path;
    const bool dir = rel.ends_with('/');
    if (dir) rel.pop_back();
    if (c.onDisk) {
      if (dir) {
        ASSERT_TRUE(makeDirs(at(rel)));
      } else {
        put(rel);
      }
    }
    // "b" was a directory; every other entry is of the kind its name says.
    const bool indexedDir = dir || rel == "b";
    seed.insert_or_assign(rel, ent(indexedDir ? 0 : 4, t, false, indexedDir, kPeer));
  }
  ASSERT_TRUE(makeDirs(at(".git")));
  seedIndex(5, seed);
  open();
  fs->scan();
  scanAfter(2s);
  for (const Case& c : cases) {
    std::string rel = c.path;
    if (rel.ends_with('/')) rel.pop_back();
    auto e = entry(rel);
    ASSERT_TRUE(e.has_value()) << rel;
    EXPECT_EQ(e->Deleted, c.gone) << rel;
  }
  EXPECT_EQ(fs->Problem(), "");
}

TEST_F(ScanTest, NeverSyncedNamesAreSkippedAndTheirEntriesStay) {
  for (const char* rel : {".git/config",
                          "node_modules/m/index.js",
                          "$RECYCLE.BIN/x",
                          "System Volume Information/y",
                          ".quillmere/z",
                          ".qmrbox/w",
                          "~$doc.docx",
                          ".~lock.a.odt#",
                          "A.TMP",
                          "b.Part",
                          "c.crdownload",
                          "d.partial",
                          "e.download",
                          ".DS_Store",
                          "Thumbs.db",
                          "desktop.ini",
                          ".qmrbox-tmp-0123456789ab",
                          "ok.txt",
                          "sub/.DS_Store",
                          "sub/ok2"}) {
    put(rel);
  }
  const int64_t t = now();
  seedIndex(5, {
                   {".git/HEAD", ent(1, t, false, false, kPeer)},     // below a skipped dir
                   {"~$doc.docx", ent(9, t, false, false, kPeer)},    // still on disk
                   {"sub/gone.tmp", ent(1, t, false, false, kPeer)},  // not on disk any more
               });
  open();
  fs->scan();
  scanAfter(3s);
  EXPECT_EQ(paths(),
            (std::set<std::string>{".git/HEAD", "~$doc.docx", "ok.txt", "sub", "sub/ok2"}));
  EXPECT_EQ(*entry("~$doc.docx"), ent(9, t, false, false, kPeer));
  EXPECT_EQ(paths(false), (std::set<std::string>{"sub/gone.tmp"}));
}

TEST_F(ScanTest, LinksAndSpecialFilesAreNeitherIndexedNorFollowedAndShieldTheirPaths) {
  put("target.txt");
  ASSERT_TRUE(putFile(tmp.file("outside/secret"), "s", now() - 10 * kSecond));
  ASSERT_EQ(::symlink("target.txt", at("link").c_str()), 0);
  ASSERT_EQ(::symlink(tmp.file("outside").c_str(), at("dirlink").c_str()), 0);
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0644), 0);  // opening it would block the scan
  const int64_t t = now();
  seedIndex(5, {
                   {"link", ent(1, t, false, false, kPeer)},
                   {"dirlink/secret", ent(1, t, false, false, kPeer)},
                   {"fifo", ent(1, t, false, false, kPeer)},
               });
  open();
  fs->scan();
  scanAfter(3s);
  EXPECT_EQ(paths(), (std::set<std::string>{"dirlink/secret", "fifo", "link", "target.txt"}));
  EXPECT_EQ(*entry("link"), ent(1, t, false, false, kPeer));
  EXPECT_TRUE(paths(false).empty());
}

TEST_F(ScanTest, MissingFolderIsAProblemAndKeepsWhatWasMissing) {
  put("a");
  put("b");
  open();
  fs->scan();
  ASSERT_EQ(::unlink(at("a").c_str()), 0);
  scanAfter(1s);
  const auto missing = fs->missingForTest();
  ASSERT_EQ(missing.size(), 1u);
  removeTree(root);
  for (int i = 0; i < 3; i++) scanAfter(2500ms);
  EXPECT_EQ(fs->Problem(), kProblemNotFound);
  EXPECT_EQ(fs->missingForTest(), missing);
  EXPECT_TRUE(paths(false).empty());
  EXPECT_TRUE(checkRoot(true).error().is(errNotThisFolder));

  // A file at the path is not the folder either.
  ASSERT_TRUE(writeFile(root, "file"));
  scanAfter(3s);
  EXPECT_EQ(fs->Problem(), kProblemNotFound);
  EXPECT_TRUE(paths(false).empty());
}

TEST_F(ScanTest, UnreadableDirectoriesShieldEverythingBelowThem) {
  for (int err : {EACCES, EMFILE, ENAMETOOLONG, EIO}) {
    SCOPED_TRACE(err);
    removeTree(root);
    removeTree(data);
    put("top");
    put("sub/a");
    put("sub/deeper/b");
    put("sub2/c");
    hooks = {};
    open();
    fs->scan();
    fs->join();
    hooks.openDirError = [err](std::string_view rel) { return rel == "sub" ? err : 0; };
    open();
    ASSERT_EQ(::unlink(at("sub/a").c_str()), 0);
    ASSERT_EQ(::unlink(at("sub2/c").c_str()), 0);
    fs->scan();
    scanAfter(3s);
    EXPECT_EQ(paths(),
              (std::set<std::string>{"sub", "sub/a", "sub/deeper", "sub/deeper/b", "sub2", "top"}));
    EXPECT_EQ(paths(false), (std::set<std::string>{"sub2/c"}));
    EXPECT_EQ(fs->Problem(), "");
    fs->join();
  }
}

TEST_F(ScanTest, UnreadableFolderIsAProblemAndRecordsNothing) {
  put("a");
  open();
  fs->scan();
  fs->join();
  hooks.openDirError = [](std::string_view rel) { return rel.empty() ? EACCES : 0; };
  open();
  ASSERT_EQ(::unlink(at("a").c_str()), 0);
  put("new");
  fs->scan();
  scanAfter(3s);
  EXPECT_EQ(fs->Problem(), kProblemUnreadable);
  EXPECT_EQ(paths(), (std::set<std::string>{"a"}));
  EXPECT_TRUE(paths(false).empty());
}

TEST_F(ScanTest, AnUnreadableFolderIsNotRecordedAsTheSyncedOne) {
  put("a");
  hooks.openDirError = [](std::string_view rel) { return rel.empty() ? EACCES : 0; };
  open();
  fs->scan();
  EXPECT_EQ(fs->Problem(), kProblemUnreadable);
  EXPECT_EQ(fs->rootIDForTest(), "");
  EXPECT_FALSE(exists(data + "/index/f1.root"));
}

// The folder's path now holds another directory (a drive that is not connected, a folder
// moved away and another made in its place).
TEST_F(ScanTest, ReplacedFolderLackingAnEntryIsNotThisFolder) {
  put("a");
  put("b");
  put("d/c");
  open();
  fs->scan();
  const std::string id = fs->rootIDForTest();
  ASSERT_EQ(::rename(root.c_str(), tmp.file("moved").c_str()), 0);
  put("a");
  put("d/c");
  LogCapture log;
  for (int i = 0; i < 3; i++) scanAfter(2500ms);
  EXPECT_EQ(fs->Problem(), kProblemNotThisFolder);
  EXPECT_TRUE(paths(false).empty());
  EXPECT_TRUE(fs->missingForTest().empty());
  EXPECT_EQ(fs->rootIDForTest(), id);
  EXPECT_EQ(log.matching("[Docs] "),
            (std::vector<std::string>{
                "[Docs] this is not the folder that was synced (a drive or share that is not "
                "there?); not treating that as deleting 1 item(s)"}));
  EXPECT_TRUE(checkRoot(true).error().is(errNotThisFolder));

  // The real one comes back: syncing goes on.
  removeTree(root);
  ASSERT_EQ(::rename(tmp.file("moved").c_str(), root.c_str()), 0);
  scanAfter(1s);
  EXPECT_EQ(fs->Problem(), "");
  EXPECT_TRUE(checkRoot(false));
}

TEST_F(ScanTest, ReplacedFolderHoldingEverythingIsAdopted) {
  put("a");
  put("d/c");
  open();
  fs->scan();
  ASSERT_EQ(::rename(root.c_str(), tmp.file("moved").c_str()), 0);
  put("a");
  put("d/c");
  put("extra");
  LogCapture log;
  scanAfter(1s);
  EXPECT_EQ(fs->Problem(), "");
  EXPECT_EQ(fs->rootIDForTest(), folderIdentity(root));
  EXPECT_EQ(readFile(data + "/index/f1.root"), folderIdentity(root));
  EXPECT_TRUE(entry("extra"));
  EXPECT_EQ(log.matching("[Docs] "),
            (std::vector<std::string>{"[Docs] the folder was replaced by one holding everything "
                                      "it had; syncing that one now"}));
}

TEST_F(ScanTest, AnotherVolumeMountedAtThePathIsNotThisFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  std::optional<ScratchMount> first;
  {
    auto m = ScratchMount::tmpfs(root);
    if (!m) GTEST_SKIP() << m.error().text();
    first.emplace(std::move(*m));
  }
  put("a");
  put("b");
  open();
  fs->scan();
  ASSERT_EQ(paths(), (std::set<std::string>{"a", "b"}));
  first.reset();
  auto second = ScratchMount::tmpfs(root);
  ASSERT_TRUE(second) << second.error().text();
  put("a");  // same root inode, same st_dev: only the volume's fsid tells them apart
  for (int i = 0; i < 3; i++) scanAfter(2500ms);
  EXPECT_EQ(fs->Problem(), kProblemNotThisFolder);
  EXPECT_TRUE(paths(false).empty());
}

TEST_F(ScanTest, ARemovedFolderIsNotScanned) {
  put("a");
  open();
  fs->setRemoved();
  fs->scan();
  EXPECT_TRUE(paths().empty());
  EXPECT_EQ(fs->Problem(), "");
  EXPECT_FALSE(fs->waitScannedUntil(clock.now()));
  EXPECT_EQ(fs->scansForTest(), 1u);
  EXPECT_FALSE(exists(data + "/index"));
}

TEST_F(ScanTest, AProblemTextChangeIsAnnounced) {
  put("a");
  open();
  fs->scan();
  EXPECT_EQ(fs->announcementsForTest(), 1u);  // recorded
  ASSERT_EQ(::rename(root.c_str(), tmp.file("away").c_str()), 0);
  scanAfter(1s);
  EXPECT_EQ(fs->announcementsForTest(), 2u);  // "not found"
  scanAfter(1s);
  EXPECT_EQ(fs->announcementsForTest(), 2u);  // the same text again
  ASSERT_EQ(::rename(tmp.file("away").c_str(), root.c_str()), 0);
  scanAfter(1s);
  EXPECT_EQ(fs->announcementsForTest(), 3u);  // the text went
}

TEST_F(ScanTest, WalksADeepAndWideTree) {
  std::set<std::string> want;
  std::string deep;
  for (int i = 0; i < 40; i++) {
    deep += (deep.empty() ? "" : "/") + std::string("level") + std::to_string(i);
    want.insert(deep);
  }
  put(deep + "/bottom");
  want.insert(deep + "/bottom");
  for (int d = 0; d < 12; d++) {
    std::string dir = "w" + std::to_string(d);
    want.insert(dir);
    for (int e = 0; e < 5; e++) {
      std::string sub = dir + "/s" + std::to_string(e);
      want.insert(sub);
      for (int f = 0; f < 7; f++) {
        std::string rel = sub + "/f" + std::to_string(f);
        put(rel, rel);
        want.insert(rel);
      }
    }
  }
  open();
  fs->scan();
  EXPECT_EQ(paths(), want);
  EXPECT_EQ(entry("w3/s2/f6")->Size, 8);
}

// A tree deeper or longer than a path may be is walked down to that bound: what lies past it is
// named as left out, once, and never entered.
TEST_F(ScanTest, PathsPastTheBoundsAreLeftOutAndNotEntered) {
  std::string deep = "d";
  for (size_t i = 1; i < 300; i++) deep += "/d";  // 300 levels of directories
  put(deep + "/bottom.txt");
  // Past PATH_MAX once joined to the folder's path: made one directory at a time.
  const std::string name250(250, 'n');
  std::string longDirs;
  Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (int i = 0; i < 16; i++) {
    longDirs += (i == 0 ? "" : "/") + name250;  // 4,015 bytes in all
    ASSERT_EQ(::mkdirat(dir.get(), name250.c_str(), 0755), 0);
    dir = Fd(::openat(dir.get(), name250.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir);
  }
  const time_t secs = now() / 1'000'000'000 - 10;
  const struct timespec past[2] = {{secs, 0}, {secs, 0}};
  for (const std::string& name : {std::string(80, 'f'), std::string(81, 'g')}) {
    Fd f(::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(f);
    ASSERT_EQ(::futimens(f.get(), past), 0);
  }
  open();
  fs->scan();
  size_t deepest = 0;
  for (const auto& p : paths()) {
    EXPECT_TRUE(withinRelBounds(p)) << p.size();
    deepest = std::max(deepest, size_t(std::count(p.begin(), p.end(), '/') + 1));
  }
  EXPECT_EQ(deepest, kMaxRelDepth);
  EXPECT_TRUE(entry(longDirs + "/" + std::string(80, 'f')));  // 4,096 bytes
  EXPECT_EQ(fs->Notice(), "2 files are not synced because of their names, e.g. “" +
                              deep.substr(0, kMaxExampleBytes - 3) + "…”");
}

TEST_F(ScanTest, FolderPathThatIsALinkIsWalkedAsItsDirectory) {
  put("a");
  const std::string linked = tmp.file("linked");
  ASSERT_EQ(::symlink(root.c_str(), linked.c_str()), 0);
  fs = FolderState::create(data, std::string(kMe), Folder{"f1", "Docs", linked, ""}, {}, clock);
  fs->scan();
  EXPECT_EQ(paths(), (std::set<std::string>{"a"}));
  EXPECT_EQ(fs->rootIDForTest(), folderIdentity(root));
}

// Names another computer may not hold are left out and named in the folder's notice; names
// skipped on purpose are not.
TEST_F(ScanTest, NamesOtherComputersCannotHoldAreLeftOutAndNamed) {
  const std::string longName = [] {
    std::string n;
    for (int i = 0; i < 60; i++) n += "é";  // two bytes each
    return n + ":.txt";
  }();
  const std::string longShown = [] {
    std::string n;
    for (int i = 0; i < 48; i++) n += "é";  // 96 bytes: the next would pass 97
    return n + "…";
  }();
  const std::string why = ": not synced: its name can't be used on every computer";
  struct Case {
    const char* name;
    std::vector<std::string> files;  // beside "ok.txt"
    std::vector<std::string> dirs;   // empty directories
    std::string notice;
    std::vector<std::string> logged;  // the paths named in the log, as shown there
  };
  const Case cases[] = {
      {"not valid UTF-8",
       {"report-\xff"
        "at\xfe.txt"},
       {},
       "1 file is not synced because of its name, e.g. “report-?at?.txt”",
       {"report-?at?.txt"}},
      {"a colon",
       {"a:b.txt"},
       {},
       "1 file is not synced because of its name, e.g. “a:b.txt”",
       {"a:b.txt"}},
      {"a backslash",
       {"a\\b"},
       {},
       "1 file is not synced because of its name, e.g. “a\\b”",
       {"a\\b"}},
      {"in a directory: the path relative to the folder",
       {"sub/x:y"},
       {},
       "1 file is not synced because of its name, e.g. “sub/x:y”",
       {"sub/x:y"}},
      {"a directory counts once, its contents not at all",
       {"bad:dir/one", "bad:dir/two:2", "bad:dir/sub/three"},
       {"bad\xff"},
       "2 files are not synced because of their names, e.g. “bad:dir”",
       {"bad:dir", "bad?"}},
      {"several: the smallest path is the example",
       {"z:1", "b/é:2", "a\xc0\xaf"},
       {},
       "3 files are not synced because of their names, e.g. “a??”",
       {"a??", "b/é:2", "z:1"}},
      {"a control character shows as ?",
       {"line\nbreak:x"},
       {},
       "1 file is not synced because of its name, e.g. “line?break:x”",
       {"line?break:x"}},
      {"a long example is cut between characters",
       {longName},
       {},
       "1 file is not synced because of its name, e.g. “" + longShown + "”",
       {longName}},
      {"names skipped on purpose are not counted",
       {".DS_Store", "x.tmp", "a:b.tmp", "~$w.docx", ".qmrbox-tmp-0123456789ab", ".git/c:d",
        "node_modules/e:f"},
       {"sub/.quillmere"},
       "",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    removeTree(root);
    removeTree(data);
    put("ok.txt");
    for (const auto& f : c.files) put(f);
    for (const auto& d : c.dirs) ASSERT_TRUE(makeDirs(at(d)));
    LogCapture log;
    open();
    fs->scan();
    scanAfter(3s);
    EXPECT_EQ(fs->Notice(), c.notice);
    for (const auto& [p, e] : fs->snapshot()) EXPECT_TRUE(safeRel(p)) << p;
    EXPECT_TRUE(entry("ok.txt"));
    EXPECT_EQ(fs->Problem(), "");
    std::vector<std::string> want;
    for (const auto& l : c.logged) want.push_back("[Docs] " + l + why);
    EXPECT_EQ(log.matching(": not synced"), want);  // once, though scanned twice
    fs->join();
  }
}

TEST_F(ScanTest, ANoticeChangeIsAnnouncedWithoutANewGeneration) {
  put("ok.txt");
  open();
  fs->scan();
  ASSERT_EQ(fs->announcementsForTest(), 1u);
  const int64_t gen = fs->Gen();
  const std::string index = readFile(data + "/index/f1.json");
  put("b:1");
  scanAfter(1s);
  EXPECT_EQ(fs->Notice(), "1 file is not synced because of its name, e.g. “b:1”");
  EXPECT_EQ(fs->announcementsForTest(), 2u);
  scanAfter(1s);  // the same notice again
  EXPECT_EQ(fs->announcementsForTest(), 2u);
  put("c:2");
  scanAfter(1s);
  EXPECT_EQ(fs->Notice(), "2 files are not synced because of their names, e.g. “b:1”");
  EXPECT_EQ(fs->announcementsForTest(), 3u);
  put("a:0");
  scanAfter(1s);  // the same count, another example
  EXPECT_EQ(fs->Notice(), "3 files are not synced because of their names, e.g. “a:0”");
  EXPECT_EQ(fs->announcementsForTest(), 4u);
  for (const char* rel : {"a:0", "b:1", "c:2"}) ASSERT_EQ(::unlink(at(rel).c_str()), 0);
  scanAfter(1s);
  EXPECT_EQ(fs->Notice(), "");
  EXPECT_EQ(fs->announcementsForTest(), 5u);
  EXPECT_EQ(fs->Gen(), gen);
  EXPECT_EQ(readFile(data + "/index/f1.json"), index);
}

TEST_F(ScanTest, TheLogNamesAThousandPathsThenCountsTheRest) {
  for (int i = 0; i < 1003; i++) put(fmt::format("n:{:04}", i));
  LogCapture log;
  open();
  fs->scan();
  const std::string summary =
      "[Docs] 3 more items are not synced because of their names or because they can't be read "
      "here; the log names only the first 1000";
  auto named = log.matching(": not synced: its name");
  EXPECT_EQ(named.size(), 1000u);
  EXPECT_EQ(named.front(), "[Docs] n:0000: not synced: its name can't be used on every computer");
  EXPECT_EQ(log.matching(" more items "), std::vector<std::string>{summary});
  EXPECT_EQ(fs->Notice(), "1003 files are not synced because of their names, e.g. “n:0000”");
  scanAfter(1s);  // nothing new: nothing logged
  EXPECT_EQ(log.matching(": not synced: its name").size(), 1000u);
  EXPECT_EQ(log.matching(" more items ").size(), 1u);
  put("n:9999");
  scanAfter(1s);
  EXPECT_EQ(log.matching(": not synced: its name").size(), 1000u);
  EXPECT_EQ(log.matching(" more items ").back(),
            "[Docs] 4 more items are not synced because of their names or because they can't be "
            "read here; the log names only the first 1000");
}

TEST_F(ScanTest, UnreadableDirectoriesAreNamedInTheNotice) {
  put("ok.txt");
  put("a:b");
  for (const char* d : {"sub/x", "other/deep/y", "gone/z", "busy/w"}) put(d);
  std::map<std::string, int> refuse{{"sub", EACCES}};
  hooks.openDirError = [&refuse](std::string_view rel) {
    auto it = refuse.find(std::string(rel));
    return it == refuse.end() ? 0 : it->second;
  };
  LogCapture log;
  open();
  fs->scan();
  EXPECT_EQ(fs->Notice(),
            "1 file is not synced because of its name, e.g. “a:b” 1 item is not synced because "
            "it can't be read here, e.g. “sub”");
  // Vanished meanwhile, or out of descriptors: nothing to tell the user.
  refuse = {{"sub", EACCES}, {"other/deep", EIO}, {"gone", ENOENT}, {"busy", EMFILE}};
  scanAfter(1s);
  EXPECT_EQ(fs->Notice(),
            "1 file is not synced because of its name, e.g. “a:b” 2 items are not synced because "
            "they can't be read here, e.g. “other/deep”");
  EXPECT_EQ(log.matching(": not synced: can't"),
            (std::vector<std::string>{
                "[Docs] sub: not synced: can't be read (Permission denied)",
                "[Docs] other/deep: not synced: can't be read (Input/output error)"}));
  EXPECT_EQ(fs->Problem(), "");
  // The folder itself unreadable is its problem, not an item.
  refuse = {{"", EACCES}};
  scanAfter(1s);
  EXPECT_EQ(fs->Problem(), kProblemUnreadable);
  EXPECT_EQ(fs->Notice(), "");
  refuse = {};
  scanAfter(1s);
  EXPECT_EQ(fs->Notice(), "1 file is not synced because of its name, e.g. “a:b”");
}

// Files serving could not open (serve_test.cpp) count until they open, change or go.
TEST_F(ScanTest, AnUnreadableFileCountsUntilItChangesOrGoes) {
  for (const char* rel : {"keep", "edited", "gone", "other"}) put(rel);
  open();
  fs->scan();
  const uint64_t announced = fs->announcementsForTest();
  fs->noteUnreadable("edited", EACCES);
  fs->noteUnreadable("gone", EPERM);
  fs->noteUnreadable("other", EMFILE);    // not about the file
  fs->noteUnreadable("missing", EACCES);  // not indexed
  EXPECT_EQ(fs->Notice(), "2 items are not synced because they can't be read here, e.g. “edited”");
  EXPECT_EQ(fs->announcementsForTest(), announced + 2);
  scanAfter(1s);  // nothing changed
  EXPECT_EQ(fs->Notice(), "2 items are not synced because they can't be read here, e.g. “edited”");
  put("edited", "new text");
  ASSERT_EQ(::unlink(at("gone").c_str()), 0);
  scanAfter(1s);
  EXPECT_EQ(fs->Notice(), "1 item is not synced because it can't be read here, e.g. “gone”");
  scanAfter(2s);  // its deletion is recorded
  EXPECT_EQ(fs->Notice(), "");
  EXPECT_EQ(fs->announcementsForTest(), announced + 4);
  fs->noteUnreadable("keep", EACCES);
  fs->noteReadable("keep");
  EXPECT_EQ(fs->Notice(), "");
}

}  // namespace
}  // namespace qmr
