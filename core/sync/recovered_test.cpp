/*
 * These tests run the recovered-files area from name parsing through listing and restoring to
 * deleting, on real files in temporary directories. The fixture builds a data directory and a sync
 * folder, `put` plants copies by path, and the tests then compare returned records or errors with
 * what the disk holds afterwards. Races and volume crossings are staged through `RestoreHooks`,
 * which act between choosing a target name and placing the file. Because failures must be
 * harmless, the tests check the untouched side too: the copy, files already in the folder, and
 * directories outside both.
 */
#include "core/sync/recovered.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <optional>

#include "core/base/path.h"
#include "core/sync/folder_errors.h"
#include "core/sync/folder_identity.h"
#include "tests/support/fails_with.h"
#include "tests/support/scratch_mount.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_files.h"
#include "tests/support/umask_guard.h"
#include "tests/support/zone_guard.h"

namespace qmr {
namespace {

using namespace std::string_literals;
using qmr::testing::FailsWith;

// Splits milliseconds into the seconds and nanoseconds utimensat wants: 1500 becomes 1 s and
// 500000000 ns. Access and modification time get the same value, and a link is stamped itself, not
// its target. A failed ASSERT leaves only this helper, so the calling test goes on.
void setMTimeMs(const std::string& path, int64_t ms) {
  struct timespec ts[2];
  ts[0] = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
  ts[1] = ts[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Reads the time of the entry itself without following a link, cut down to whole milliseconds so
// that it equals a value given to setMTimeMs. A missing path gives -1, which matches no time used
// here.
int64_t mtimeMs(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

// 30 * 86400 * 1000, too large for a signed 32-bit integer. Written as a number and not derived
// from kTrashKeep, so a changed keeping time shows up as failing `expires` values.
constexpr int64_t k30Days = 2592000000;

// Makes paths that differ from the real ones in letter case only, to show that the prefix check
// compares bytes. The cast matters because toupper is undefined for a negative char.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Pure string checks, without the fixture: recoveredName never looks at the disk, so a table of
// names covers it.
TEST(RecoveredName, StampedNamesAndOthers) {
  struct Case {
    std::string copy;
    std::string want;
  };
  // The stamp has 19 characters. For " (2025-03-03 14-05-09).bashrc" the ")" is at index 21, the
  // stamp starts at 2 and the cut is at 0, leaving ".bashrc". "(2024-03-01 09-15-00)" has its ")"
  // at 20, one short of room for the leading space, so it stays whole. The number must be 2 to 999
  // without a leading zero, hence the refusals of 1, 02 and 1000. With two stamps in a row only
  // the last is cut, since the name is parsed once.
  const Case cases[] = {
      {"report (2024-03-01 09-15-00).pdf", "report.pdf"},
      {"report (2024-03-01 09-15-00 2).pdf", "report.pdf"},
      {"report (2024-03-01 09-15-00 999).pdf", "report.pdf"},
      {"report (2024-13-45 99-99-99).pdf", "report.pdf"},  // the shape counts, not the date
      {"Makefile (2025-03-03 14-05-09)", "Makefile"},
      {" (2025-03-03 14-05-09).bashrc", ".bashrc"},
      {"archive.tar (2025-03-03 14-05-09).gz", "archive.tar.gz"},
      {"a (2024-01-01 00-00-00) (2024-02-02 00-00-00).txt", "a (2024-01-01 00-00-00).txt"},
      // The stamp stands right before the last dot, where the trash writes it: one at the end
      // of a name with a dot is part of the original's extension.
      {"x (2024-01-01 00-00-00).b (2024-02-02 00-00-00)", "x.b (2024-02-02 00-00-00)"},
      {"notes (2025-03-03 14-05-09). (2020-01-01 00-00-00)", "notes. (2020-01-01 00-00-00)"},
      {"notes. (2020-01-01 00-00-00)", "notes. (2020-01-01 00-00-00)"},
      {"a (2020-01-01 00-00-00) copy.txt", "a (2020-01-01 00-00-00) copy.txt"},
      {"plain.txt", "plain.txt"},
      {"report (2024-03-01 09-15-00 1).pdf", "report (2024-03-01 09-15-00 1).pdf"},
      {"report (2024-03-01 09-15-00 02).pdf", "report (2024-03-01 09-15-00 02).pdf"},
      {"report (2024-03-01 09-15-00 1000).pdf", "report (2024-03-01 09-15-00 1000).pdf"},
      {"report (2024-03-01 09-15-00)x", "report (2024-03-01 09-15-00)x"},
      {"report (2024-03-01 09-15-00).tar.gz", "report (2024-03-01 09-15-00).tar.gz"},
      {"report(2024-03-01 09-15-00).pdf", "report(2024-03-01 09-15-00).pdf"},
      {"report (2024-03-01 09:15:00).pdf", "report (2024-03-01 09:15:00).pdf"},
      {"(2024-03-01 09-15-00)", "(2024-03-01 09-15-00)"},
      {"", ""},
  };
  // EXPECT keeps the loop going, so one run reports every name that is wrong.
  for (const Case& c : cases) EXPECT_EQ(recoveredName(c.copy), c.want) << c.copy;
}

// GoogleTest builds a new fixture object for each test, so no test sees another's files. The
// restore tests rely on the folder starting out empty.
class RecoveredTest : public ::testing::Test {
 protected:
  // No "index/F1.root" is written here, so a restore has no recorded identity to compare and tests
  // may remove and remake `root` freely. A test of the identity check must write that file itself.
  void SetUp() override {
    data = tmp.file("data");
    root = tmp.file("sync");
    ASSERT_TRUE(makeDirs(data + "/trash"));
    ASSERT_TRUE(makeDirs(root));
    // F1 is the folder used for restores. F2 has an empty label, so its copies must be listed
    // under the same text as those of an unknown folder; its directory is never created, as
    // nothing is restored into it.
    folders = {{"F1", "Docs", root, "sync"}, {"F2", "", tmp.file("unlabelled"), ""}};
  }
  // A copy in the trash at `rel` below "trash"; returns its path as the listing writes it.
  std::string put(const std::string& rel, const std::string& content) {
    std::string path = data + "/trash/" + rel;
    // EXPECT because a fatal assertion returns without a value and would not compile in a function
    // that returns a string.
    EXPECT_TRUE(makeDirs(dirPath(path)));
    EXPECT_TRUE(writeFile(path, content));
    return path;
  }

  // Stamps in copy names are local time. With the zone fixed, "2024-03-01 09-15-00" is 08:15 UTC
  // on whatever machine the test runs.
  ZoneGuard zone{kCentralEurope};
  TempDir tmp;
  std::string data;
  std::string root;
  std::vector<Folder> folders;
};

// Mixes copies dated by their stamp with copies dated by their modification time, so that the
// order proves both sources end up on one time scale.
TEST_F(RecoveredTest, ListsEveryCopyNewestFirst) {
  const int64_t m1 = utcMs(2023, 6, 1, 12, 0, 0);
  const int64_t m2 = utcMs(2022, 1, 1, 0, 0, 0);
  put("F1/docs/report (2024-03-01 09-15-00).pdf", "abc");
  put("F1/docs/report (2024-03-01 09-15-00 2).pdf", "abcd");
  // The stamp has the right shape, so it is cut from the name, but it is no real date, so the time
  // must come from the modification time m1.
  setMTimeMs(put("F1/bad (2024-13-45 99-99-99).txt", "b"), m1);
  put("F1/ (2024-04-01 10-00-00).bashrc", "rc");
  put("F1/archive.tar (2024-02-01 10-00-00).gz", "gz");
  setMTimeMs(put("F1/plain.txt", "p"), m2);
  // A file directly in "trash" has no directory to name its folder, so it must be left out
  // although its name is well formed.
  put("stray (2025-01-01 00-00-00).txt", "no folder above it");
  // No configured folder has the ID GONE: the copy is still listed, with the placeholder as its
  // folder.
  put("GONE/x (2023-01-01 00-00-00).txt", "x");
  put("F2/y (2021-01-01 00-00-00).txt", "y");
  // Links are no copies, and a linked directory is not entered.
  ASSERT_TRUE(makeDirs(tmp.file("outside")));
  ASSERT_TRUE(writeFile(tmp.file("outside/secret (2025-01-01 00-00-00).txt"), "s"));
  // The link leads to a directory that holds a well-stamped file, so a walk that entered it would
  // add one record and break the count below.
  ASSERT_EQ(::symlink(tmp.file("outside").c_str(), (data + "/trash/F1/linked-dir").c_str()), 0);
  ASSERT_EQ(::symlink(tmp.file("outside/secret (2025-01-01 00-00-00).txt").c_str(),
                      (data + "/trash/F1/linked-file (2025-01-01 00-00-00).txt").c_str()),
            0);
  // A named pipe is neither a directory nor a regular file. The listing only asks for its type,
  // since opening one to read could block.
  ASSERT_EQ(::mkfifo((data + "/trash/F1/fifo").c_str(), 0644), 0);
  ASSERT_TRUE(makeDirs(data + "/trash/F1/empty-dir"));

  const std::string t = data + "/trash/";
  // Both report copies share this time, so the path decides their order: after the equal stamp
  // comes " 2)" in one and ")" in the other, and a space sorts before ")".
  const int64_t rep = utcMs(2024, 3, 1, 8, 15, 0);  // 09:15 CET
  // In the expected order, newest first. x and y were moved at midnight local time on 1 January,
  // which in winter is 23:00 UTC on the last day of the year before.
  const std::vector<RecoveredFile> want = {
      {t + "F1/ (2024-04-01 10-00-00).bashrc", "Docs", "F1", ".bashrc", ".bashrc",
       utcMs(2024, 4, 1, 8, 0, 0), 2, utcMs(2024, 4, 1, 8, 0, 0) + k30Days},  // 10:00 CEST
      {t + "F1/docs/report (2024-03-01 09-15-00 2).pdf", "Docs", "F1", "docs/report.pdf",
       "report.pdf", rep, 4, rep + k30Days},
      {t + "F1/docs/report (2024-03-01 09-15-00).pdf", "Docs", "F1", "docs/report.pdf",
       "report.pdf", rep, 3, rep + k30Days},
      {t + "F1/archive.tar (2024-02-01 10-00-00).gz", "Docs", "F1", "archive.tar.gz",
       "archive.tar.gz", utcMs(2024, 2, 1, 9, 0, 0), 2, utcMs(2024, 2, 1, 9, 0, 0) + k30Days},
      {t + "F1/bad (2024-13-45 99-99-99).txt", "Docs", "F1", "bad.txt", "bad.txt", m1, 1,
       m1 + k30Days},
      {t + "GONE/x (2023-01-01 00-00-00).txt", "A folder no longer synced", "GONE", "x.txt",
       "x.txt", utcMs(2022, 12, 31, 23, 0, 0), 1, utcMs(2022, 12, 31, 23, 0, 0) + k30Days},
      {t + "F1/plain.txt", "Docs", "F1", "plain.txt", "plain.txt", m2, 1, m2 + k30Days},
      {t + "F2/y (2021-01-01 00-00-00).txt", "A folder no longer synced", "F2", "y.txt", "y.txt",
       utcMs(2020, 12, 31, 23, 0, 0), 1, utcMs(2020, 12, 31, 23, 0, 0) + k30Days},
  };
  auto got = listRecovered(data, folders);
  // Fatal, because the loop indexes `got` by the size of `want`.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    // Comparing the JSON text checks all fields at once and prints both whole records on a
    // mismatch.
    EXPECT_EQ(dumpJson(toJson(got[i])), dumpJson(toJson(want[i]))) << i;
  }
  // The data directory as written with a trailing slash lists the same paths.
  auto again = listRecovered(data + "/", folders);
  ASSERT_EQ(again.size(), want.size());
  EXPECT_EQ(again[0].path, want[0].path);
}

TEST_F(RecoveredTest, ReplyShapeAndNull) {
  // Here the trash directory exists but is empty; on the next line even the data directory is
  // missing. Both must give null, not an empty array or an error.
  EXPECT_TRUE(toJson(listRecovered(data, folders)).is_null());
  EXPECT_TRUE(toJson(listRecovered(tmp.file("no-data"), folders)).is_null());
  // The numbers are arbitrary and inconsistent on purpose of the check: toJson copies `expires` as
  // it stands and does not work it out from `when`.
  RecoveredFile f{
      "/d/trash/F1/a (2024-03-01 09-15-00).txt", "Docs", "F1", "a.txt", "a.txt", 5, 6, 7};
  // Compared as text because the order of the keys is part of the format.
  EXPECT_EQ(dumpJson(toJson(f)),
            R"({"path":"/d/trash/F1/a (2024-03-01 09-15-00).txt","folder":"Docs",)"
            R"("folder_id":"F1","rel":"a.txt","name":"a.txt","when":5,"size":6,"expires":7})");
  EXPECT_EQ(dumpJson(toJson(std::vector<RecoveredFile>{f, f})),
            "[" + dumpJson(toJson(f)) + "," + dumpJson(toJson(f)) + "]");
}

TEST_F(RecoveredTest, NamesThatAreNotUtf8SurviveTheReply) {
  // The byte e9 alone is not valid UTF-8, yet it is a legal file name on Linux.
  put("F1/caf\xe9 (2024-01-02 00-00-00).txt", "x");
  auto got = listRecovered(data, folders);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "caf\xe9.txt");
  std::string text = dumpJson(toJson(got));
  // Only the JSON text gets the replacement character U+FFFD (bytes ef bf bd); the record keeps
  // the original byte, which is why its path still finds the copy.
  EXPECT_NE(text.find("caf\xef\xbf\xbd.txt"), std::string::npos) << text;
  // The copy is still restored by its own path.
  auto put = restoreRecovered(data, folders, got[0].path);
  ASSERT_TRUE(put) << put.error().text();
  EXPECT_EQ(readFile(root + "/caf\xe9.txt"), "x");
}

TEST_F(RecoveredTest, RestorePicksAFreeName) {
  struct Case {
    std::string copy;                   // below trash/F1
    std::vector<std::string> existing;  // below the folder
    std::string want;                   // below the folder
  };
  // Attempt 0 uses the plain name, attempt 1 adds " (recovered)", and attempt k from 2 on adds "
  // (recovered k)". The number in the copy's own stamp plays no part: the " 2" copy ends at
  // "(recovered 2)" because two names were taken. ".profile" is all extension, so the addition
  // goes in front of it.
  const Case cases[] = {
      {"docs/report (2024-03-01 09-15-00).pdf", {}, "docs/report.pdf"},
      {"docs/report (2024-03-01 09-15-00).pdf", {"docs/report.pdf"}, "docs/report (recovered).pdf"},
      {"docs/report (2024-03-01 09-15-00 2).pdf",
       {"docs/report.pdf", "docs/report (recovered).pdf"},
       "docs/report (recovered 2).pdf"},
      {"docs/report (2024-03-01 09-15-00).pdf",
       {"docs/report.pdf", "docs/report (recovered).pdf", "docs/report (recovered 2).pdf"},
       "docs/report (recovered 3).pdf"},
      {" (2024-03-01 09-15-00).profile", {".profile"}, " (recovered).profile"},
      {"Makefile (2024-03-01 09-15-00)", {"Makefile"}, "Makefile (recovered)"},
      {"a/b/c/deep (2024-03-01 09-15-00).txt", {}, "a/b/c/deep.txt"},
      {"plain.txt", {}, "plain.txt"},
  };
  for (const Case& c : cases) {
    // Each case starts from an empty folder; a file left by the case before would push the next
    // one to a later name.
    removeTree(root);
    ASSERT_TRUE(makeDirs(root));
    for (const std::string& e : c.existing) {
      ASSERT_TRUE(makeDirs(dirPath(root + "/" + e)));
      ASSERT_TRUE(writeFile(root + "/" + e, "theirs"));
    }
    std::string copy = put("F1/" + c.copy, "ours");
    // A time long past, so the check after the restore cannot pass by a file having been newly
    // written.
    setMTimeMs(copy, utcMs(2020, 5, 5, 5, 5, 5));
    auto got = restoreRecovered(data, folders, copy);
    ASSERT_TRUE(got) << c.copy << ": " << got.error().text();
    EXPECT_EQ(*got, root + "/" + c.want) << c.copy;
    EXPECT_EQ(readFile(root + "/" + c.want), "ours") << c.copy;
    EXPECT_EQ(mtimeMs(root + "/" + c.want), utcMs(2020, 5, 5, 5, 5, 5)) << c.copy;
    EXPECT_FALSE(exists(copy)) << c.copy;
    for (const std::string& e : c.existing) EXPECT_EQ(readFile(root + "/" + e), "theirs") << e;
  }
  // A link at the target counts as taken, and is left as it is.
  removeTree(root);
  ASSERT_TRUE(makeDirs(root));
  // The link leads nowhere, so a check that followed it would find the name free. The no-replace
  // rename sees the link itself and fails with EEXIST.
  ASSERT_EQ(::symlink("nowhere", (root + "/l.txt").c_str()), 0);
  auto got = restoreRecovered(data, folders, put("F1/l (2024-03-01 09-15-00).txt", "ours"));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, root + "/l (recovered).txt");
  char buf[16] = {};
  // 7 is the length of "nowhere": the link still holds its old target. readlink adds no
  // terminator, hence the zeroed buffer and the byte kept back.
  EXPECT_EQ(::readlink((root + "/l.txt").c_str(), buf, sizeof buf - 1), 7);
}

// A copy of a file whose own name looks stamped is listed under that name, with the time of
// its move, and put back under it.
TEST_F(RecoveredTest, NamesThatLookStampedAreListedAndRestoredAsTheyWere) {
  const std::string original = "notes. (2020-01-01 00-00-00)";
  const int64_t moved = utcMs(2025, 3, 3, 13, 5, 9);  // 14-05-09 CET
  // The last dot is the one before " (2020", and the ")" right before it closes the 2025 stamp.
  // Cutting that stamp leaves "notes" and ". (2020-01-01 00-00-00)", the original name.
  std::string copy = put("F1/d/notes (2025-03-03 14-05-09). (2020-01-01 00-00-00)", "mine");
  // Set to differ from the move time, so `when` can be right only if it was read from the 2025
  // stamp.
  setMTimeMs(copy, utcMs(2020, 1, 1, 0, 0, 0));
  // A copy whose name holds a stamp anywhere but where the trash writes it: its time is its
  // modification time.
  const int64_t touched = utcMs(2025, 3, 1, 0, 0, 0);
  // The character before the last dot is "x", not ")", so no stamp is recognised and the name
  // stays whole.
  std::string other = put("F1/x. (2020-01-01 00-00-00)", "x");
  setMTimeMs(other, touched);

  auto got = listRecovered(data, folders);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].path, copy);
  EXPECT_EQ(got[0].name, original);
  EXPECT_EQ(got[0].rel, "d/" + original);
  EXPECT_EQ(got[0].when, moved);
  EXPECT_EQ(got[0].expires, moved + k30Days);
  EXPECT_EQ(got[1].name, "x. (2020-01-01 00-00-00)");
  EXPECT_EQ(got[1].when, touched);
  EXPECT_EQ(got[1].expires, touched + k30Days);

  ASSERT_TRUE(makeDirs(root + "/d"));
  ASSERT_TRUE(writeFile(root + "/d/" + original, "theirs"));
  auto back = restoreRecovered(data, folders, copy);
  ASSERT_TRUE(back) << back.error().text();
  // The original name is taken, and the extension runs from the last dot, so " (recovered)" lands
  // before ". (2020-01-01 00-00-00)".
  EXPECT_EQ(*back, root + "/d/notes (recovered). (2020-01-01 00-00-00)");
  EXPECT_EQ(readFile(*back), "mine");
  EXPECT_EQ(readFile(root + "/d/" + original), "theirs");
  auto plain = restoreRecovered(data, folders, other);
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(*plain, root + "/x. (2020-01-01 00-00-00)");
}

// A restored file has its copy's permission bits, moved or copied back, whatever the umask.
TEST_F(RecoveredTest, RestoreKeepsTheCopysMode) {
  // Gives each round a name of its own, since restored files stay in the folder and a repeated
  // name would end at "(recovered)".
  int n = 0;
  for (mode_t mask : {mode_t(022), mode_t(0)}) {
    UmaskGuard umask(mask);
    for (bool across : {false, true}) {
      // A copied file starts as a temporary with mode 0600 and gets its final bits from fchmod,
      // which the umask does not affect. 0755 would reveal a missing fchmod; 0600 would reveal
      // bits added under the open umask.
      for (mode_t mode : {mode_t(0600), mode_t(0755)}) {
        SCOPED_TRACE(::testing::Message()
                     << "umask " << std::oct << mask << (across ? " copied " : " moved ") << mode);
        const std::string name = "r" + std::to_string(n++);
        std::string copy = put("F1/" + name + " (2024-03-01 09-15-00).txt", "ours");
        ASSERT_EQ(::chmod(copy.c_str(), mode), 0);
        RestoreHooks hooks;
        hooks.crossDeviceForTest = across;
        auto got = restoreRecovered(data, folders, copy, hooks);
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(*got, root + "/" + name + ".txt");
        EXPECT_EQ(readFile(*got), "ours");
        EXPECT_EQ(modeOf(*got), mode);
      }
    }
  }
}

TEST_F(RecoveredTest, RestoreRefusesWhatIsNoCopy) {
  const std::string copy = put("F1/docs/r (2024-03-01 09-15-00).txt", "x");
  put("stray.txt", "s");
  put("GONE/g.txt", "g");
  // The link leads to a real copy, so only a check of the entry itself, not of its target, refuses
  // it.
  ASSERT_EQ(::symlink(copy.c_str(), (data + "/trash/F1/link.txt").c_str()), 0);
  ASSERT_TRUE(makeDirs(tmp.file("outside")));
  ASSERT_TRUE(writeFile(tmp.file("outside/o.txt"), "o"));
  ASSERT_EQ(::symlink(tmp.file("outside").c_str(), (data + "/trash/F1/out").c_str()), 0);
  const std::string gone = "That recovered file is no longer there.";
  struct Case {
    std::string path;
    std::string want;
  };
  // Each path fails a different step: the prefix, the minimum of two components, the component
  // check, the walk without links, or the regular-file test. The suffix s keeps the NUL and what
  // follows; a plain literal would end there and name the real copy. GONE/g.txt is a real copy and
  // fails only at the folder lookup, so it has its own message.
  const Case cases[] = {
      {"", gone},
      {tmp.file("outside/o.txt"), gone},
      {data + "/trash", gone},
      {data + "/trash/", gone},
      {data + "/trash/stray.txt", gone},
      {data + "/trash/F1/docs", gone},
      {data + "/trash/F1/missing.txt", gone},
      {data + "/trash/F1/link.txt", gone},
      {data + "/trash/F1/out/o.txt", gone},
      {data + "/trash/F1/../F1/docs/r (2024-03-01 09-15-00).txt", gone},
      {data + "/trash//F1/docs/r (2024-03-01 09-15-00).txt", gone},
      {data + "/trash/F1/docs/r (2024-03-01 09-15-00).txt\0x"s, gone},
      {upper(data) + "/trash/F1/docs/r (2024-03-01 09-15-00).txt", gone},
      {data + "/trash/GONE/g.txt", "Its folder is no longer synced on this device."},
  };
  for (const Case& c : cases) {
    auto got = restoreRecovered(data, folders, c.path);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().text(), c.want) << c.path;
    EXPECT_EQ(got.error().code, Code::NotFound) << c.path;
  }
  // The refusals come before the folder is opened, so neither the copy nor the folder may have
  // changed.
  EXPECT_EQ(readFile(copy), "x");
  EXPECT_EQ(listDir(root), std::vector<std::string>{});
}

TEST_F(RecoveredTest, RestoreNeverReplacesAFileThatArrivesMeanwhile) {
  for (bool copying : {false, true}) {
    removeTree(root);
    ASSERT_TRUE(makeDirs(root + "/docs"));
    const std::string copy = put("F1/docs/r (2024-03-01 09-15-00).txt", "ours");
    RestoreHooks hooks;
    hooks.crossDeviceForTest = copying;
    std::vector<std::string> tried;
    // Creates a file at the first name just before it is tried, the moment at which an earlier
    // look at the disk would be out of date. Later names are left free.
    hooks.beforePlaceForTest = [&](const std::string& rel) {
      tried.push_back(rel);
      if (tried.size() == 1) {
        ASSERT_TRUE(writeFile(root + "/" + rel, "theirs"));
      }
    };
    auto got = restoreRecovered(data, folders, copy, hooks);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, root + "/docs/r (recovered).txt");
    // Two names in both modes: the switch to copying happens within the first attempt and does not
    // run the hook again.
    EXPECT_EQ(tried, (std::vector<std::string>{"docs/r.txt", "docs/r (recovered).txt"}));
    EXPECT_EQ(readFile(root + "/docs/r.txt"), "theirs") << copying;
    EXPECT_EQ(readFile(root + "/docs/r (recovered).txt"), "ours") << copying;
    EXPECT_EQ(listDir(root + "/docs"),
              (std::vector<std::string>{"r (recovered).txt", "r.txt"}));  // no temporary left
    EXPECT_FALSE(exists(copy));
  }
}

TEST_F(RecoveredTest, RestoreAcrossVolumesCopiesBesideTheTarget) {
  // Larger than the 131072-byte buffer, so where copy_file_range is refused the read and write
  // loop needs more than one round.
  const std::string copy = put("F1/docs/r (2024-03-01 09-15-00).txt", std::string(300000, 'q'));
  setMTimeMs(copy, utcMs(2020, 5, 5, 5, 5, 5));
  std::vector<std::string> seen;
  RestoreHooks hooks;
  hooks.crossDeviceForTest = true;
  int calls = 0;
  hooks.beforePlaceForTest = [&](const std::string& rel) {
    // The first call occupies the plain name and so forces a second attempt. By then the temporary
    // file has been written, and the second call can see it beside the target.
    if (++calls == 1) {
      ASSERT_TRUE(makeDirs(root + "/docs"));
      ASSERT_TRUE(writeFile(root + "/" + rel, "theirs"));
    } else {
      seen = listDir(root + "/docs");
    }
  };
  auto got = restoreRecovered(data, folders, copy, hooks);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, root + "/docs/r (recovered).txt");
  EXPECT_EQ(readFile(root + "/docs/r (recovered).txt"), std::string(300000, 'q'));
  EXPECT_EQ(mtimeMs(root + "/docs/r (recovered).txt"), utcMs(2020, 5, 5, 5, 5, 5));
  EXPECT_FALSE(exists(copy));
  // Before the copy was placed, the temporary file lay beside the target.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].starts_with(".qmrbox-tmp-")) << seen[0];
  // The prefix has 12 characters, and 6 random bytes add 12 hex digits.
  EXPECT_EQ(seen[0].size(), 24u);
  EXPECT_EQ(seen[1], "r.txt");
  EXPECT_EQ(listDir(root + "/docs"), (std::vector<std::string>{"r (recovered).txt", "r.txt"}));
}

TEST_F(RecoveredTest, RestoreFailuresLeaveTheCopy) {
  ASSERT_TRUE(makeDirs(tmp.file("outside")));
  struct Case {
    std::string name;
    bool copying;
    std::function<void()> before;                         // runs before the restore
    std::function<void(const std::string&)> duringPlace;  // the placement hook
    Code code;
    std::string want;
  };
  const std::string copyRel = "F1/docs/r (2024-03-01 09-15-00).txt";
  const std::string copyPath = data + "/trash/" + copyRel;
  const std::string noEntry = "restore docs/r.txt: No such file or directory";
  // With the copy gone, the rename fails when moving and the open of the source fails when
  // copying; both must give the same message. In the last two cases the parent directory cannot be
  // made, so the restore ends before any name is tried and the error names "docs", not the file.
  const Case cases[] = {
      {"pruned meanwhile", false, nullptr, [&](const std::string&) { ::unlink(copyPath.c_str()); },
       Code::NotFound, noEntry},
      {"pruned meanwhile, copying", true, nullptr,
       [&](const std::string&) { ::unlink(copyPath.c_str()); }, Code::NotFound, noEntry},
      {"a file where a directory must go", false,
       [&] { ASSERT_TRUE(writeFile(root + "/docs", "f")); }, nullptr, Code::Io,
       "mkdir docs: Not a directory"},
      {"a link where a directory must go", false,
       [&] { ASSERT_EQ(::symlink(tmp.file("outside").c_str(), (root + "/docs").c_str()), 0); },
       nullptr, Code::Io, "mkdir docs: Not a directory"},
  };
  for (const Case& c : cases) {
    removeTree(root);
    ASSERT_TRUE(makeDirs(root));
    put(copyRel, "ours");
    if (c.before) c.before();
    RestoreHooks hooks;
    hooks.crossDeviceForTest = c.copying;
    hooks.beforePlaceForTest = c.duringPlace;
    auto got = restoreRecovered(data, folders, copyPath, hooks);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().text(), c.want) << c.name;
    EXPECT_EQ(got.error().code, c.code) << c.name;
    // Where the hook removed the copy there is nothing left to read, so the check is that "docs",
    // made by the restore, holds no file and no temporary.
    if (!c.duringPlace) {
      EXPECT_EQ(readFile(copyPath), "ours") << c.name;
    } else {
      EXPECT_EQ(listDir(root + "/docs"), std::vector<std::string>{}) << c.name;
    }
    EXPECT_EQ(listDir(tmp.file("outside")), std::vector<std::string>{}) << c.name;
  }
}

TEST_F(RecoveredTest, RestoreWritesNothingOutsideWhenADirectoryBecomesALink) {
  ASSERT_TRUE(makeDirs(tmp.file("outside")));
  ASSERT_TRUE(makeDirs(root + "/docs"));
  for (bool copying : {false, true}) {
    const std::string copy = put("F1/docs/r (2024-03-01 09-15-00).txt", "ours");
    RestoreHooks hooks;
    hooks.crossDeviceForTest = copying;
    // Swaps the directory after the restore has opened it. Placing the file by path would now
    // write through the link; working from the open descriptor puts it in the directory that was
    // moved.
    hooks.beforePlaceForTest = [&](const std::string&) {
      ASSERT_EQ(::rename((root + "/docs").c_str(), (root + "/moved").c_str()), 0);
      ASSERT_EQ(::symlink(tmp.file("outside").c_str(), (root + "/docs").c_str()), 0);
    };
    auto got = restoreRecovered(data, folders, copy, hooks);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(listDir(tmp.file("outside")), std::vector<std::string>{}) << copying;
    EXPECT_EQ(readFile(root + "/moved/r.txt"), "ours") << copying;
    // The next round renames "docs" to "moved" again, which would fail with the first round's
    // directory still there.
    removeTree(root);
    ASSERT_TRUE(makeDirs(root + "/docs"));
  }
}

TEST_F(RecoveredTest, RestoreOnlyIntoTheFolderThatWasSynced) {
  const std::string copy = put("F1/r (2024-03-01 09-15-00).txt", "ours");
  const std::string rootIdFile = data + "/index/F1.root";
  // Only the directory for now, without a record in it: a missing folder must be refused even when
  // no identity was ever recorded.
  ASSERT_TRUE(makeDirs(data + "/index"));
  // Unplugged: the folder's path is gone. Nothing is made there.
  removeTree(root);
  auto got = restoreRecovered(data, folders, copy);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(errNotThisFolder)) << got.error().text();
  EXPECT_FALSE(exists(root));
  // An empty directory at the path (a mount point) is not the synced folder either.
  ASSERT_TRUE(makeDirs(root));
  // Records an identity that the new directory does not have. The newline also tests that trailing
  // white space is cut before comparing.
  ASSERT_TRUE(writeFile(rootIdFile, "1:00000000deadbeef\n"));
  got = restoreRecovered(data, folders, copy);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(errNotThisFolder)) << got.error().text();
  EXPECT_EQ(listDir(root), std::vector<std::string>{});
  // The copy has to survive both refusals, as the third attempt restores the same one.
  EXPECT_EQ(readFile(copy), "ours");
  // The folder that was synced, as recorded.
  ASSERT_TRUE(writeFile(rootIdFile, folderIdentity(root) + "\n"));
  got = restoreRecovered(data, folders, copy);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(readFile(root + "/r.txt"), "ours");
}

TEST_F(RecoveredTest, RestoreGivesUpWhenNoNameIsFree) {
  const std::string copy = put("F1/r (2024-03-01 09-15-00).txt", "ours");
  int tries = 0;
  RestoreHooks hooks;
  // Takes every name just before it is tried, so the search can end only at its limit.
  hooks.beforePlaceForTest = [&](const std::string& rel) {
    ++tries;
    ASSERT_TRUE(writeFile(root + "/" + rel, ""));
  };
  auto got = restoreRecovered(data, folders, copy, hooks);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "There is no free name to put the file back.");
  EXPECT_EQ(got.error().code, Code::Io);
  EXPECT_EQ(tries, kRestoreTries);
  EXPECT_EQ(readFile(copy), "ours");
  // Attempts run from 0 to 9999, so the last name tried carries 9999.
  EXPECT_TRUE(exists(root + "/r (recovered 9999).txt"));

  // A name so long that no other one fits the file system ends the search at once.
  const std::string longName = std::string(251, 'n') + ".txt";  // 255 bytes
  const std::string longCopy = put("F1/" + longName, "long");
  // The plain name is taken, so attempt 0 fails with EEXIST. Attempt 1 would need 255 + 12 = 267
  // bytes and gets ENAMETOOLONG, which ends the search: two tries.
  ASSERT_TRUE(writeFile(root + "/" + longName, "theirs"));
  tries = 0;
  // Replaces the hook that writes files, since it could not create the overlong name and would
  // fail the test.
  hooks.beforePlaceForTest = [&](const std::string&) { ++tries; };
  got = restoreRecovered(data, folders, longCopy, hooks);
  ASSERT_FALSE(got);
  EXPECT_THAT(got, FailsWith(Code::Io, "There is no free name to put the file back."));
  EXPECT_EQ(tries, 2);
  EXPECT_EQ(readFile(longCopy), "long");
  EXPECT_EQ(readFile(root + "/" + longName), "theirs");
}

// A real second volume (needs root): the folder on a small tmpfs, the trash elsewhere.
TEST_F(RecoveredTest, RestoreToAnotherVolumeAndToAFullOne) {
  auto m = ScratchMount::tmpfs(root);
  if (!m) GTEST_SKIP() << m.error().text();
  // No hook here: the rename itself reports EXDEV between the two file systems, so the real copy
  // path runs.
  const std::string copy = put("F1/docs/r (2024-03-01 09-15-00).txt", std::string(1 << 20, 'a'));
  auto got = restoreRecovered(data, folders, copy);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(readFile(root + "/docs/r.txt"), std::string(1 << 20, 'a'));
  EXPECT_FALSE(exists(copy));

  // Fill the volume, then restore a copy that does not fit.
  {
    int fd = ::open((root + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    std::string block(1 << 16, 'f');
    // Writes until the full volume makes write return an error.
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
  }
  const std::string big = put("F1/docs/big (2024-03-01 09-15-00).bin", std::string(2 << 20, 'b'));
  got = restoreRecovered(data, folders, big);
  ASSERT_FALSE(got);
  EXPECT_THAT(got, FailsWith(Code::Io, "restore docs/big.bin: No space left on device"));
  // The unfinished temporary must be gone: its owner removes it when the failed copy returns.
  EXPECT_EQ(listDir(root + "/docs"), std::vector<std::string>{"r.txt"});
  EXPECT_EQ(readFile(big), std::string(2 << 20, 'b'));
}

TEST_F(RecoveredTest, DeleteOnlyBeneathTheTrash) {
  const std::string copy = put("F1/docs/r (2024-03-01 09-15-00).txt", "x");
  ASSERT_TRUE(writeFile(data + "/config.json", "{}"));
  ASSERT_TRUE(makeDirs(tmp.file("outside")));
  ASSERT_TRUE(writeFile(tmp.file("outside/victim"), "v"));
  ASSERT_EQ(::symlink(tmp.file("outside").c_str(), (data + "/trash/F1/out").c_str()), 0);
  ASSERT_TRUE(makeDirs(data + "/trash/F1/empty"));

  const std::string notRecovered = "not a recovered file";
  struct Case {
    std::string path;
    std::string want;  // "" for success
    Code code = Code::Invalid;
  };
  // Order matters, as the cases share one tree: "docs" must still hold its file to be refused as
  // not empty, and "out/victim" is tried before the link "out" is deleted. "trashcan" starts with
  // the right characters but lacks the "/" after "trash". Double slashes, "." and a closing slash
  // are cleaned away, so those paths succeed.
  const Case cases[] = {
      {data + "/config.json", notRecovered},
      {data + "/trash/../config.json", notRecovered},
      {data + "/config.json\0/../trash/F1/x"s, notRecovered},
      {data + "/trash/F1/docs/r (2024-03-01 09-15-00).txt\0"s, notRecovered},
      {upper(data) + "/trash/F1/docs/r (2024-03-01 09-15-00).txt", notRecovered},
      {data + "/TRASH/F1/docs/r (2024-03-01 09-15-00).txt", notRecovered},
      {data + "/trashcan", notRecovered},
      {"trash/F1/x", notRecovered},
      {"", notRecovered},
      {data + "/trash/F1/out/victim",
       "remove " + data + "/trash/F1/out/victim: No such file or directory", Code::NotFound},
      {data + "/trash/F1/missing",
       "remove " + data + "/trash/F1/missing: No such file or directory", Code::NotFound},
      {data + "/trash/F1/docs", "remove " + data + "/trash/F1/docs: Directory not empty", Code::Io},
      {data + "//trash/F1/./docs/r (2024-03-01 09-15-00).txt", ""},
      {data + "/trash/F1/empty/", ""},
      {data + "/trash/F1/out", ""},  // the link itself
  };
  for (const Case& c : cases) {
    auto got = deleteRecovered(data, c.path);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << c.path << ": " << got.error().text();
      continue;
    }
    ASSERT_FALSE(got) << c.path;
    EXPECT_THAT(got, FailsWith(c.code, c.want)) << c.path;
    // Checked both ways: a path outside the area gives exactly this error, and a file-system
    // failure inside it must not be taken for it.
    EXPECT_EQ(got.error().is(errNotRecovered), c.want == notRecovered) << c.path;
  }
  EXPECT_FALSE(exists(copy));
  // "docs" stays, now empty: deleting a copy does not remove the directory above it.
  EXPECT_EQ(listDir(data + "/trash/F1"), std::vector<std::string>{"docs"});
  EXPECT_EQ(readFile(data + "/config.json"), "{}");
  EXPECT_EQ(readFile(tmp.file("outside/victim")), "v");
}

}  // namespace
}  // namespace qmr
