#include "core/sync/skipped_items.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "core/sync/folder_test_util.h"

namespace qmr {
namespace {

using testing::ent;

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

TEST(SkippedItems, ShownName) {
  struct Case {
    const char* name;
    std::string rel;
    size_t max;
    std::string want;
  } cases[] = {
      {"plain", "docs/a b.txt", 100, "docs/a b.txt"},
      {"invalid bytes",
       "report-\xff"
       "at\xfe.txt",
       100, "report-?at?.txt"},
      {"overlong and surrogate sequences byte by byte", "\xc0\xaf|\xed\xa0\x80", 100, "??|???"},
      {"a sequence cut short", "x\xe2\x82", 100, "x??"},
      {"a real replacement character stays", "\xef\xbf\xbd", 100, "\xef\xbf\xbd"},
      {"control characters",
       "a\tb\nc\x7f"
       "d\xc2\x85",
       100, "a?b?c?d?"},
      {"exactly the limit", repeat("a", 100), 100, repeat("a", 100)},
      {"one byte over", repeat("a", 101), 100, repeat("a", 97) + "…"},
      {"never splits a character", repeat("é", 51), 100, repeat("é", 48) + "…"},
      {"cut after replacing", repeat("\xff", 120), 100, repeat("?", 97) + "…"},
      {"no limit", repeat("é", 300), std::string::npos, repeat("é", 300)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shownName(c.rel, c.max), c.want);
  }
}

TEST(SkippedItems, UnreadableHere) {
  for (int err : {EACCES, EPERM, EIO}) EXPECT_TRUE(unreadableHere(err)) << err;
  for (int err : {0, ENOENT, ENOTDIR, ELOOP, EMFILE, ENFILE, ENOMEM, EINTR}) {
    EXPECT_FALSE(unreadableHere(err)) << err;
  }
}

TEST(SkippedItems, TalliesMergeToTheSmallestExample) {
  SkipTally a, b, none;
  a.add("m:1");
  a.add("k:2");
  b.add("z:3");
  b.add("c:4", EACCES);
  a.merge(std::move(b));
  a.merge(std::move(none));
  EXPECT_EQ(a.count, 4u);
  EXPECT_EQ(a.example, "c:4");
  EXPECT_EQ(a.paths.size(), 4u);
  EXPECT_EQ(a.paths.back(), (std::pair<std::string, int>{"c:4", EACCES}));
}

TEST(SkippedItems, NoticeJoinsBothKindsNamesFirst) {
  testing::LogCapture log;
  SkippedItems s("Docs");
  EXPECT_EQ(s.notice(), "");
  SkipTally names, dirs;
  names.add("b:1");
  names.add("a:2");
  dirs.add("z", EACCES);
  s.scanned(std::move(names), std::move(dirs));
  EXPECT_EQ(s.notice(),
            "2 files are not synced because of their names, e.g. “a:2” 1 item is not synced "
            "because it can't be read here, e.g. “z”");
  // A refused file joins the scan's unreadable directories; the smaller path is the example.
  s.refused("y.txt", ent(1, 10), EACCES);
  EXPECT_EQ(s.refusedCount(), 1u);
  EXPECT_EQ(s.notice(),
            "2 files are not synced because of their names, e.g. “a:2” 2 items are not synced "
            "because they can't be read here, e.g. “y.txt”");
  s.scanned({}, {});
  EXPECT_EQ(s.notice(), "1 item is not synced because it can't be read here, e.g. “y.txt”");
  // Changed, deleted, gone or served: forgotten.
  s.forgetChanged({{"y.txt", ent(1, 10)}});
  EXPECT_EQ(s.refusedCount(), 1u);
  for (const Index& files : {Index{{"y.txt", ent(2, 10)}}, Index{{"y.txt", ent(1, 11)}},
                             Index{{"y.txt", ent(0, 12, true)}}, Index{}}) {
    s.refused("y.txt", ent(1, 10), EACCES);
    s.forgetChanged(files);
    EXPECT_EQ(s.refusedCount(), 0u);
  }
  s.refused("y.txt", ent(1, 10), EACCES);
  s.served("y.txt");
  EXPECT_EQ(s.notice(), "");
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "[Docs] a:2: not synced: its name can't be used on every computer",
                                "[Docs] b:1: not synced: its name can't be used on every computer",
                                "[Docs] z: not synced: can't be read (Permission denied)",
                                "[Docs] y.txt: not synced: can't be read (Permission denied)"}));
}

TEST(SkippedItems, RefusedFilesAreBounded) {
  testing::LogCapture log;
  SkippedItems s("Docs");
  for (size_t i = 0; i < kMaxRefusedFiles + 5; i++) {
    s.refused(fmt::format("f{:05}", i), ent(1, 10), EACCES);
  }
  EXPECT_EQ(s.refusedCount(), kMaxRefusedFiles);
  s.refused("f00000", ent(2, 10), EACCES);  // one already kept is updated
  EXPECT_EQ(s.refusedCount(), kMaxRefusedFiles);
  EXPECT_EQ(log.matching(": not synced: can't be read (Permission denied)").size(),
            kMaxLoggedPaths);
}

}  // namespace
}  // namespace qmr
