/*
 * Exercises the recovered-files area from three sides: the pure name and stamp functions, the
 * moves and keeps on real directories, and the pruner. Tables of cases drive the name tests, while
 * the move tests share a fixture that builds a synced folder, a data directory and an outside
 * directory under one scratch directory. Several move tests run their body twice, switching a
 * process-wide flag so that the rename or link path and the copy path must give the same results.
 * Times are passed in as fixed values and read in a fixed Central European zone, so the expected
 * stamps do not depend on the machine. What a move writes into a name is what the pruner later
 * reads back, and one test follows files through both.
 */
#include "core/sync/trash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "core/sync/folder_errors.h"
#include "core/sync/temp_file.h"
#include "tests/support/fails_with.h"
#include "tests/support/scratch_mount.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_files.h"
#include "tests/support/umask_guard.h"
#include "tests/support/zone_guard.h"

namespace qmr {
namespace {

using namespace std::chrono_literals;
using qmr::testing::FailsWith;

// Sets access and modification time of `path` to `t`, cut to whole seconds, without following a
// link at `path` itself. The assertion inside returns only from this helper, so a failure is
// recorded but the calling test runs on.
void setMTime(const std::string& path, WallTime t) {
  struct timespec ts[2];
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  ts[0] = {static_cast<time_t>(secs), 0};
  ts[1] = ts[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Checks splitting, naming and reading back together, so the three must agree on where the stamp
// goes. For "archive.tar.gz" the split is at the last ".", which puts the stamp between
// "archive.tar" and ".gz"; for ".bashrc" the stem is empty, so the recovered name starts with a
// blank.
TEST(TrashNames, StemExtensionAndNumbers) {
  struct Case {
    const char* name;
    const char* stem;
    const char* ext;
    const char* plain;
    const char* second;
  };
  const Case cases[] = {
      {"Report.pdf", "Report", ".pdf", "Report (2025-03-03 14-05-09).pdf",
       "Report (2025-03-03 14-05-09 2).pdf"},
      {"Makefile", "Makefile", "", "Makefile (2025-03-03 14-05-09)",
       "Makefile (2025-03-03 14-05-09 2)"},
      {"archive.tar.gz", "archive.tar", ".gz", "archive.tar (2025-03-03 14-05-09).gz",
       "archive.tar (2025-03-03 14-05-09 2).gz"},
      {".bashrc", "", ".bashrc", " (2025-03-03 14-05-09).bashrc",
       " (2025-03-03 14-05-09 2).bashrc"},
      {"a.", "a", ".", "a (2025-03-03 14-05-09).", "a (2025-03-03 14-05-09 2)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NameParts parts = splitExt(c.name);
    EXPECT_EQ(parts.stem, c.stem);
    EXPECT_EQ(parts.ext, c.ext);
    EXPECT_EQ(trashName(c.name, "2025-03-03 14-05-09", 1), c.plain);
    EXPECT_EQ(trashName(c.name, "2025-03-03 14-05-09", 2), c.second);
    // The numbered form is the one read back, because it shows that both the stamp and the number
    // are taken out again: "a (2025-03-03 14-05-09 2)." must give "a." and 2.
    auto back = parseTrashedName(c.second);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->original, c.name);
    EXPECT_EQ(back->number, 2);
  }
  EXPECT_EQ(trashName("x.txt", "2025-03-03 14-05-09", 999), "x (2025-03-03 14-05-09 999).txt");
}

// The accepted rows cover both offsets of the zone: 14-05-09 in March is 13:05:09 UTC, but
// 12-00-00 in July is 10:00:00 UTC. The rejected rows are wrong in a field's range, in a separator
// or in the length, including a sign that a lenient number parser would take.
TEST(TrashStamps, ParseChecksEveryField) {
  // A zone with summer time: a stamp must be read with the daylight saving time of its own date.
  ZoneGuard zone{kCentralEurope};
  struct Case {
    const char* stamp;
    std::optional<WallTime> want;
  };
  const Case cases[] = {
      {"2025-03-03 14-05-09", utcTime(2025, 3, 3, 13, 5, 9)},   // winter: UTC+1
      {"2024-07-01 12-00-00", utcTime(2024, 7, 1, 10, 0, 0)},   // summer: UTC+2
      {"2024-02-29 10-00-00", utcTime(2024, 2, 29, 9, 0, 0)},   // leap year
      {"2000-02-29 00-00-00", utcTime(2000, 2, 28, 23, 0, 0)},  // leap by the 400 rule
      {"2024-12-31 23-59-59", utcTime(2024, 12, 31, 22, 59, 59)},
      {"2024-13-45 99-99-99", std::nullopt},
      {"2024-02-30 10-00-00", std::nullopt},
      {"2023-02-29 10-00-00", std::nullopt},
      {"1900-02-29 10-00-00", std::nullopt},
      {"2024-04-31 10-00-00", std::nullopt},
      {"2024-00-10 10-00-00", std::nullopt},
      {"2024-01-00 10-00-00", std::nullopt},
      {"2024-01-01 24-00-00", std::nullopt},
      {"2024-01-01 23-60-00", std::nullopt},
      {"2024-01-01 23-59-60", std::nullopt},
      {"2024-01-01 10:00:00", std::nullopt},
      {"2024-01-01T10-00-00", std::nullopt},
      {"2024-1-01 10-00-00", std::nullopt},
      {"2024-01-01 10-00-0x", std::nullopt},
      {"+024-01-01 10-00-00", std::nullopt},
      {"2024-01-01 10-00-000", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stamp);
    auto got = parseStamp(c.stamp);
    EXPECT_EQ(got, c.want);
    // Formatting an accepted stamp must give the same text back, so the two functions are inverses
    // for these local times.
    if (got) {
      EXPECT_EQ(formatStamp(*got), c.stamp);
    }
  }
  // Fractions of a second are dropped, not rounded: 999 ms past 14-05-09 still gives 14-05-09, not
  // 14-05-10.
  EXPECT_EQ(formatStamp(utcTime(2025, 3, 3, 13, 5, 9) + 999ms), "2025-03-03 14-05-09");
}

// The fallback time is chosen to expose a wrong read. The stamp 2020-01-01 00-00-00 is local time,
// so it means 23:00 UTC on the day before, one hour away from `mtime`; a row that expects `mtime`
// would fail if the name's stamp were used instead.
TEST(TrashStamps, TrashedAtReadsPlainAndNumberedNames) {
  ZoneGuard zone{kCentralEurope};
  const WallTime mtime = utcTime(2020, 1, 1, 0, 0, 0);
  const WallTime stamp = utcTime(2025, 3, 3, 13, 5, 9);
  struct Case {
    const char* name;
    WallTime want;
    const char* original;  // nullptr: not a recovered name
    int number;
  };
  const Case cases[] = {
      {"Report (2025-03-03 14-05-09).pdf", stamp, "Report.pdf", 1},
      {"Report (2025-03-03 14-05-09 2).pdf", stamp, "Report.pdf", 2},
      {"Report (2025-03-03 14-05-09 999).pdf", stamp, "Report.pdf", 999},
      {"Makefile (2025-03-03 14-05-09)", stamp, "Makefile", 1},
      {" (2025-03-03 14-05-09).bashrc", stamp, ".bashrc", 1},
      {"My (draft) (2025-03-03 14-05-09).txt", stamp, "My (draft).txt", 1},
      {"x (2025-03-03 14-05-09).y (z", stamp, "x.y (z", 1},
      {"Report (2025-03-03 14-05-09 1000).pdf", mtime, nullptr, 0},
      {"Report (2025-03-03 14-05-09 1).pdf", mtime, nullptr, 0},
      {"Report (2025-03-03 14-05-09 02).pdf", mtime, nullptr, 0},
      {"Report (2025-03-03 14-05-09 ).pdf", mtime, nullptr, 0},
      {"Report (2025-03-03 14-05-09.pdf", mtime, nullptr, 0},
      {"x (2024-13-45 99-99-99).txt", mtime, nullptr, 0},
      {"x (2024-02-30 10-00-00).txt", mtime, nullptr, 0},
      {"x.txt", mtime, nullptr, 0},
      {"(2025-03-03 14-05-09).txt", mtime, nullptr, 0},  // no blank before "("
      {"", mtime, nullptr, 0},
      // A stamp is read only where the trash writes it: before the last ".", or at the end
      // of a name without one. One that the original name held elsewhere is no time of a move.
      {"notes (2025-03-03 14-05-09). (2020-01-01 00-00-00)", stamp, "notes. (2020-01-01 00-00-00)",
       1},
      {"notes. (2020-01-01 00-00-00)", mtime, nullptr, 0},
      {"a (2020-01-01 00-00-00) copy.txt", mtime, nullptr, 0},
      {"a (2020-01-01 00-00-00).tar.gz", mtime, nullptr, 0},
      {"x (2020-01-01 00-00-00) (2025-03-03 14-05-09)", stamp, "x (2020-01-01 00-00-00)", 1},
      {".x (2020-01-01 00-00-00)", mtime, nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trashedAt(c.name, mtime), c.want);
    auto parsed = parseTrashedName(c.name);
    // Must stop the test on a mismatch: past this point a parsed value implies a non-null
    // `original`, which the comparison below relies on.
    ASSERT_EQ(parsed.has_value(), c.original != nullptr);
    if (parsed) {
      EXPECT_EQ(parsed->original, c.original);
      EXPECT_EQ(parsed->number, c.number);
    }
  }
}

TEST(TrashStamps, FolderIds) {
  for (std::string_view id : {"0123456789abcdef", "x", "a.b"}) EXPECT_TRUE(validFolderId(id));
  // The NUL case needs its explicit length of 3, since a view built from the bare literal would
  // end at the NUL and become the valid ID "a". The last two entries are a control byte above the
  // printable range and a byte that is not valid UTF-8.
  for (std::string_view id :
       {std::string_view(""), std::string_view("."), std::string_view(".."),
        std::string_view("a/b"), std::string_view("a\\b"), std::string_view("a\0b", 3),
        std::string_view("a\nb"), std::string_view("\x7f"), std::string_view("\xff")})
    EXPECT_FALSE(validFolderId(id)) << id;
}

// Holds the directories and clock that the move tests work on. Members are initialised in
// declaration order, so `scratch` has to come before the three paths made from it.
class TrashMove : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
    ASSERT_TRUE(writeFile(outside + "/keep.txt", "outside"));
    auto d = ConfinedDir::openFolder(root, "");
    ASSERT_TRUE(d);
    folder.emplace(std::move(*d));
  }
  // Runs even when a fatal assertion has ended the test body early, so the process-wide copy flag
  // never leaks from here into the next test.
  void TearDown() override { setForceCopyForTest(false); }

  // Writes a file into the synced folder, first having the confined folder create the directories
  // that `rel` needs. A failed assertion leaves only this helper, not the test that called it.
  void put(const std::string& rel, const std::string& content) {
    auto p = folder->makeParent(rel);
    ASSERT_TRUE(p) << p.error().text();
    ASSERT_TRUE(writeFile(root + "/" + rel, content));
  }

  ZoneGuard zone{kCentralEurope};
  TempDir scratch;
  const std::string root = scratch.file("folder");
  const std::string data = scratch.file("data");
  const std::string outside = scratch.file("outside");
  const WallTime now = utcTime(2025, 3, 3, 13, 5, 9);  // 14-05-09 local
  // Optional because the folder can be opened only once SetUp has made the directory, which is
  // after the members are constructed.
  std::optional<ConfinedDir> folder;
};

// Each pass uses its own folder ID. With a shared one, the second pass would find the names of the
// first taken, and "a.txt" would come out with the number 2 instead of the plain form.
TEST_F(TrashMove, MovesKeepTheLayout) {
  for (bool copy : {false, true}) {
    SCOPED_TRACE(copy ? "copy path" : "rename");
    setForceCopyForTest(copy);
    const std::string id = copy ? "copied" : "renamed";
    put("a.txt", "top");
    put("Docs/2024/Report.pdf", "report 1");
    const WallTime old = utcTime(2024, 1, 2, 3, 4, 5);
    // An old modification time makes a difference visible: a rename keeps it by itself, but a copy
    // gets the current time unless it is set again.
    setMTime(root + "/Docs/2024/Report.pdf", old);

    auto top = moveToTrash(*folder, "a.txt", data, id, now);
    ASSERT_TRUE(top) << top.error().text();
    EXPECT_EQ(*top, "trash/" + id + "/a (2025-03-03 14-05-09).txt");
    EXPECT_EQ(readFile(data + "/" + *top), "top");
    EXPECT_FALSE(exists(root + "/a.txt"));

    auto nested = moveToTrash(*folder, "Docs/2024/Report.pdf", data, id, now);
    ASSERT_TRUE(nested) << nested.error().text();
    EXPECT_EQ(*nested, "trash/" + id + "/Docs/2024/Report (2025-03-03 14-05-09).pdf");
    EXPECT_EQ(readFile(data + "/" + *nested), "report 1");
    struct stat st;
    ASSERT_EQ(::stat((data + "/" + *nested).c_str(), &st), 0);
    EXPECT_EQ(std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec), old);

    // The same name again in the same second.
    put("Docs/2024/Report.pdf", "report 2");
    // The plain name is taken by the first move, so number 2 is tried and used. The checks below
    // read both files, to show that the second move added a file and did not replace the first.
    auto second = moveToTrash(*folder, "Docs/2024/Report.pdf", data, id, now);
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_EQ(*second, "trash/" + id + "/Docs/2024/Report (2025-03-03 14-05-09 2).pdf");
    EXPECT_EQ(readFile(data + "/" + *second), "report 2");
    EXPECT_EQ(readFile(data + "/" + *nested), "report 1");
    // The source directory itself stays, but must be empty: neither the file nor a leftover
    // temporary may remain in it.
    EXPECT_EQ(listDir(root + "/Docs/2024"), std::vector<std::string>{});
  }
}

// Fills the names for one second completely, the plain one and numbers 2 to 999, then asks for one
// more. Both the move and the keep must refuse, with the source and the existing copies untouched.
TEST_F(TrashMove, EveryNameTakenFailsWithoutReplacing) {
  for (bool copy : {false, true}) {
    SCOPED_TRACE(copy ? "copy path" : "rename");
    setForceCopyForTest(copy);
    const std::string dir = data + "/trash/f";
    ASSERT_TRUE(ConfinedDir::open(data)->makeDirs("trash/f"));
    // Number 1 stands for the plain form, so the loop makes 999 files. Each holds its own number,
    // which lets the checks below notice a replaced file.
    for (int n = 1; n <= kMaxTrashNumber; ++n) {
      ASSERT_TRUE(writeFile(dir + "/" + trashName("x.txt", "2025-03-03 14-05-09", n),
                            "old " + std::to_string(n)));
    }
    put("x.txt", "precious");
    auto r = moveToTrash(*folder, "x.txt", data, "f", now);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, Code::Unavailable);
    EXPECT_EQ(r.error().text(), "every name for a recovered copy of this file is taken");
    auto k = keepInTrash(*folder, "x.txt", data, "f", now);
    ASSERT_FALSE(k);
    EXPECT_THAT(
        k, FailsWith(Code::Unavailable, "every name for a recovered copy of this file is taken"));
    EXPECT_EQ(readFile(root + "/x.txt"), "precious");
    EXPECT_EQ(readFile(dir + "/x (2025-03-03 14-05-09).txt"), "old 1");
    EXPECT_EQ(readFile(dir + "/x (2025-03-03 14-05-09 999).txt"), "old 999");
    // Still exactly 999 entries, so the failed attempts left no partial or temporary file behind,
    // which matters most on the copy path.
    EXPECT_EQ(listDir(dir).size(), size_t(kMaxTrashNumber));

    // One second later there is room again.
    auto later = moveToTrash(*folder, "x.txt", data, "f", now + 1s);
    ASSERT_TRUE(later) << later.error().text();
    EXPECT_EQ(*later, "trash/f/x (2025-03-03 14-05-10).txt");
    // Without this the 14-05-10 copy would survive into the second pass, and the count above would
    // be 1000 instead of 999.
    removeTree(data + "/trash");
  }
}

// For an overwrite the file must stay at its path until the new one is renamed over it, and
// the recovered copy must keep the old content afterwards.
TEST_F(TrashMove, KeepLeavesTheSourceForTheOverwrite) {
  // Both passes use the same folder ID and stamp, so the second copy gets the number 2; the test
  // follows the returned path and does not depend on the name.
  for (bool copy : {false, true}) {
    SCOPED_TRACE(copy ? "copy path" : "hard link");
    setForceCopyForTest(copy);
    put("d/edit.txt", "local edit");
    auto kept = keepInTrash(*folder, "d/edit.txt", data, "f", now);
    ASSERT_TRUE(kept) << kept.error().text();
    EXPECT_EQ(readFile(root + "/d/edit.txt"), "local edit");
    EXPECT_EQ(readFile(data + "/" + *kept), "local edit");

    // The new content goes to a temporary file that is committed over the path. On the hard-link
    // pass this is essential: source and recovered copy are then one file under two names, so
    // writing into the source directly would change the recovered content too.
    auto t = folder->createTemp("d/edit.txt");
    ASSERT_TRUE(t);
    ASSERT_EQ(::write(t->fd(), "from peer", 9), 9);
    ASSERT_TRUE(t->commit());
    EXPECT_EQ(readFile(root + "/d/edit.txt"), "from peer");
    EXPECT_EQ(readFile(data + "/" + *kept), "local edit");
  }
}

// A recovered copy is no more readable than its original, whatever the umask and whether it
// was renamed, linked or copied: it keeps the original's permission bits.
TEST_F(TrashMove, RecoveredCopiesKeepTheOriginalsMode) {
  // Gives a fresh name to each of the 48 combinations (3 masks, 2 paths, 2 operations, 4 modes).
  // Reusing one would have `put` write to a file that an earlier keep left in place, possibly
  // read-only or still linked to its recovered copy.
  int n = 0;
  for (mode_t mask : {mode_t(022), mode_t(077), mode_t(0)}) {
    // The three masks catch opposite mistakes: with 0 a copy created with default permissions
    // comes out too open, with 077 it comes out too narrow for 0640 or 0755.
    UmaskGuard umask(mask);
    for (bool copy : {false, true}) {
      setForceCopyForTest(copy);
      for (bool keep : {false, true}) {
        for (mode_t mode : {mode_t(0600), mode_t(0640), mode_t(0755), mode_t(0400)}) {
          SCOPED_TRACE(::testing::Message() << "umask " << std::oct << mask << (copy ? " copy" : "")
                                            << (keep ? " keep " : " move ") << mode);
          const std::string name = "f" + std::to_string(n++) + ".txt";
          put(name, "secret");
          // The mode is set after the file is written because creation is subject to the umask and
          // chmod is not; it also allows 0400, which would have blocked the write.
          ASSERT_EQ(::chmod((root + "/" + name).c_str(), mode), 0);
          auto r = keep ? keepInTrash(*folder, name, data, "f", now)
                        : moveToTrash(*folder, name, data, "f", now);
          ASSERT_TRUE(r) << r.error().text();
          EXPECT_EQ(readFile(data + "/" + *r), "secret");
          EXPECT_EQ(modeOf(data + "/" + *r), mode);
        }
      }
    }
  }
}

// Each row sets up one obstacle and expects the same code and text from the move and the keep. The
// rows cover obstacles on the trash side, obstacles on the source side, and arguments refused for
// their form.
TEST_F(TrashMove, FailuresLeaveTheSourceInPlace) {
  put("x.txt", "precious");
  ASSERT_EQ(::symlink("x.txt", (root + "/link").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (root + "/out").c_str()), 0);

  struct Case {
    const char* name;
    // May be empty, when the row needs no setup beyond the links made above.
    std::function<void()> prepare;
    const char* rel;
    std::string id;
    Code code;
    std::string text;
  };
  const Case cases[] = {
      {"trash is a file", [&] { ASSERT_TRUE(writeFile(data + "/trash", "")); }, "x.txt", "f",
       Code::Io, "mkdir trash: Not a directory"},
      {"folder trash is a link out",
       [&] {
         ASSERT_EQ(::mkdir((data + "/trash").c_str(), 0755), 0);
         ASSERT_EQ(::symlink(outside.c_str(), (data + "/trash/f").c_str()), 0);
       },
       "x.txt", "f", Code::Io, "mkdir trash/f: Not a directory"},
      {"source is a link", nullptr, "link", "f", Code::Invalid, errNotRegular.text()},
      {"source is missing", nullptr, "gone.txt", "f", Code::NotFound,
       "move to the trash: No such file or directory"},
      {"source behind a link", nullptr, "out/keep.txt", "f", Code::NotFound,
       "move to the trash: No such file or directory"},
      {"bad folder ID", nullptr, "x.txt", "../f", Code::Invalid, "bad folder ID"},
      {"bad path", nullptr, "../x.txt", "f", Code::Invalid, "bad path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous row prepared, so that its obstacle does not decide the outcome of
    // this one.
    removeTree(data + "/trash");
    if (c.prepare) c.prepare();
    // Both operations meet the same prepared state, so the failed move must also leave that state
    // as it was for the keep to report the same error.
    for (bool keep : {false, true}) {
      auto r = keep ? keepInTrash(*folder, c.rel, data, c.id, now)
                    : moveToTrash(*folder, c.rel, data, c.id, now);
      ASSERT_FALSE(r) << *r;
      EXPECT_EQ(r.error().code, c.code);
      EXPECT_EQ(r.error().text(), c.text);
    }
    // Checked after every row, also those that name another source. The listing of `outside` shows
    // that nothing was written through the linked trash directory and that keep.txt was not taken
    // through the linked source directory.
    EXPECT_EQ(readFile(root + "/x.txt"), "precious");
    EXPECT_EQ(listDir(outside), std::vector<std::string>{"keep.txt"});
  }
}

// A data directory on another volume: the rename fails with EXDEV and the copy path runs.
TEST_F(TrashMove, AcrossVolumes) {
  // Mounts over the data directory made in SetUp, and `m` is held until the test ends. The copy
  // flag stays off here, so the fallback is reached through the system's own error. Where mounting
  // is not possible the test is skipped, not failed.
  auto m = ScratchMount::tmpfs(data);
  if (!m) GTEST_SKIP() << m.error().text();
  // 3 << 20 is 3,145,728 bytes, large enough that a copy ending after a small first chunk would
  // show up in the comparison.
  put("big.bin", std::string(3 << 20, 'z'));
  auto r = moveToTrash(*folder, "big.bin", data, "f", now);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(readFile(data + "/" + *r), std::string(3 << 20, 'z'));
  EXPECT_FALSE(exists(root + "/big.bin"));
  // Hard links cannot cross volumes either, so the keep has to fall back to a copy as well, yet
  // leave its source.
  put("k.txt", "kept");
  auto k = keepInTrash(*folder, "k.txt", data, "f", now);
  ASSERT_TRUE(k) << k.error().text();
  EXPECT_EQ(readFile(data + "/" + *k), "kept");
  EXPECT_EQ(readFile(root + "/k.txt"), "kept");
}

// Stamp and modification time are set against each other in the table: old stamps get a fresh time
// and the new stamp an ancient one, so the outcome shows which of the two decided.
TEST(TrashPrune, ThirtyDaysFromTheStampElseTheModificationTime) {
  ZoneGuard zone{kCentralEurope};
  TempDir scratch;
  const std::string data = scratch.path();
  const std::string dir = data + "/trash/f/sub";
  for (const std::string& d : {dir, data + "/trash/f/emptydir", data + "/outside"}) {
    ASSERT_TRUE(makeDirs(d)) << d;
  }
  const WallTime now = utcTime(2025, 6, 30, 10, 0, 0);  // 12-00-00 local
  const WallTime fresh = now - 1h;
  const WallTime ancient = now - 40 * 24h;
  struct Case {
    const char* name;
    WallTime mtime;
    bool pruned;
  };
  // The limit is 30 days before 12-00-00 local on 30 June, which is 12-00-00 on 31 May with the
  // same summer offset. A stamp of exactly that time stays and one a second earlier goes. The
  // 2024-02-30 row has a fresh time, so it would be wrongly deleted if the stamp were normalised
  // to 1 March 2024 instead of rejected.
  const Case cases[] = {
      {"old (2025-05-01 10-00-00).txt", fresh, true},
      {"old numbered (2025-05-01 10-00-00 2).txt", fresh, true},
      {"new (2025-06-29 10-00-00).txt", ancient, false},
      {"edge (2025-05-31 12-00-00).txt", fresh, false},  // exactly 30 days: not before
      {"past edge (2025-05-31 11-59-59).txt", fresh, true},
      {"renamed.txt", ancient, true},
      {"renamed recently.txt", fresh, false},
      {"bad (2024-13-45 99-99-99).txt", ancient, true},
      {"bad (2024-02-30 10-00-00).txt", fresh, false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(writeFile(dir + "/" + c.name, "x"));
    setMTime(dir + "/" + c.name, c.mtime);
  }
  // Not entered: a link to a directory holding an old recovered-looking file.
  ASSERT_TRUE(writeFile(data + "/outside/old (2020-01-01 00-00-00).txt", "x"));
  ASSERT_EQ(::symlink((data + "/outside").c_str(), (data + "/trash/f/link").c_str()), 0);

  size_t want = 0;
  for (const auto& c : cases) want += c.pruned ? 1 : 0;
  size_t got = pruneTrash(data, now);
  EXPECT_GE(got, want);  // the link itself may be old enough by the real clock
  for (const auto& c : cases) EXPECT_EQ(exists(dir + "/" + c.name), !c.pruned) << c.name;
  // By its stamp this file is long past the limit, so it survives only because the link leading to
  // it is not entered.
  EXPECT_TRUE(exists(data + "/outside/old (2020-01-01 00-00-00).txt"));
  EXPECT_TRUE(exists(data + "/trash/f/emptydir"));
  EXPECT_TRUE(exists(dir));
}

// A synced file whose own name looks stamped is kept its 30 days from the move; so is a copy
// whose name holds a stamp anywhere but where the trash writes it.
TEST_F(TrashMove, NamesThatLookStampedKeepTheirThirtyDays) {
  // These names carry an old stamp of their own. Moving "notes. (2020-01-01 00-00-00)" splits it
  // at its only ".", giving "notes (2025-03-03 14-05-09). (2020-01-01 00-00-00)", and the reader
  // has to pick the first stamp, not the one at the end.
  const std::vector<std::string> originals = {
      "notes. (2020-01-01 00-00-00)", "old (2020-01-01 00-00-00)", "a (2020-01-01 00-00-00).txt",
      "b.txt (2020-01-01 00-00-00)", " (2020-01-01 00-00-00).cfg"};
  std::vector<std::string> copies;
  for (const auto& name : originals) {
    SCOPED_TRACE(name);
    put(name, "content of " + name);
    // The modification time is old as well, so neither it nor the name's own stamp could explain a
    // copy surviving the first prune; only the stamp of the move can.
    setMTime(root + "/" + name, utcTime(2020, 1, 1, 0, 0, 0));
    auto moved = moveToTrash(*folder, name, data, "f", now);
    ASSERT_TRUE(moved) << moved.error().text();
    copies.push_back(data + "/" + *moved);
    auto parsed = parseTrashedName(moved->substr(moved->rfind('/') + 1));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->original, name);
    EXPECT_EQ(parsed->at, now);
  }
  // Copies that were never written with a stamp where the trash puts it.
  const std::vector<std::string> looksStamped = {"x. (2020-01-01 00-00-00)",
                                                 "y (2020-01-01 00-00-00) z.txt"};
  for (const auto& name : looksStamped) {
    const std::string path = data + "/trash/f/" + name;
    ASSERT_TRUE(writeFile(path, "x"));
    // These two names yield no time of a move, so their age counts from the modification time.
    // Setting it to `now` makes them expire at the same moment as the moved files.
    setMTime(path, now);
    copies.push_back(path);
  }
  // The pruner gets its time as an argument, so ageing is simulated by calling it twice. At 29
  // days nothing may go; at 30 days and one second the five moved files and the two written
  // directly go together, which makes 7.
  EXPECT_EQ(pruneTrash(data, now + 29 * 24h), 0u);
  for (const auto& c : copies) EXPECT_TRUE(exists(c)) << c;
  EXPECT_EQ(pruneTrash(data, now + 30 * 24h + 1s), copies.size());
  for (const auto& c : copies) EXPECT_FALSE(exists(c)) << c;
}

// A missing data directory and one without a trash both count as nothing to do. The last part
// makes the trash itself a link to a directory with a file from 2000, which a prune in 2025 would
// delete if it followed the link; the expected 0 also means that the link is not counted as a
// deleted entry.
TEST(TrashPrune, NoTrashOrALinkedOne) {
  TempDir scratch;
  EXPECT_EQ(pruneTrash(scratch.file("missing")), 0u);
  EXPECT_EQ(pruneTrash(scratch.path()), 0u);
  ASSERT_EQ(::mkdir(scratch.file("elsewhere").c_str(), 0755), 0);
  ASSERT_TRUE(writeFile(scratch.file("elsewhere/old.txt"), "x"));
  setMTime(scratch.file("elsewhere/old.txt"), utcTime(2000, 1, 1, 0, 0, 0));
  ASSERT_EQ(::symlink("elsewhere", scratch.file("trash").c_str()), 0);
  EXPECT_EQ(pruneTrash(scratch.path(), utcTime(2025, 1, 1, 0, 0, 0)), 0u);
  EXPECT_TRUE(exists(scratch.file("elsewhere/old.txt")));
}

}  // namespace
}  // namespace qmr
