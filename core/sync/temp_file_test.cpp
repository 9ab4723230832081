#include "core/sync/temp_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/sync/confined_fs.h"
#include "core/sync/confined_test_util.h"
#include "tests/support/test_files.h"

namespace qmr {
namespace {

// The tree of confined_test_util.h, resolved both ways.
class TempFileTest : public testing::ConfinedTree {};

TEST_P(TempFileTest, TempFileCommitsBesideItsTarget) {
  auto t = dir->createTemp("new/deep/f.txt");
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_TRUE(t->name().starts_with(kTempPrefix));
  ASSERT_EQ(t->name().size(), kTempPrefix.size() + 12);
  EXPECT_EQ(t->name().find_first_not_of("0123456789abcdef", kTempPrefix.size()), std::string::npos);
  EXPECT_EQ(listDir(root + "/new/deep"), std::vector<std::string>{t->name()});
  ASSERT_EQ(::write(t->fd(), "hello", 5), 5);
  const int64_t mtime = 1700000000123456789;
  ASSERT_TRUE(t->setMTime(mtime));
  ASSERT_TRUE(t->commit());
  EXPECT_EQ(listDir(root + "/new/deep"), std::vector<std::string>{"f.txt"});
  EXPECT_EQ(readFile(root + "/new/deep/f.txt"), "hello");
  auto st = t->statTarget();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->st_mtim.tv_sec, 1700000000);
  EXPECT_EQ(st->st_mtim.tv_nsec, 123456789);
  EXPECT_EQ(st->st_mode & 0777, 0644u);

  // Replacing an existing file.
  auto again = dir->createTemp("file.txt");
  ASSERT_TRUE(again);
  ASSERT_EQ(::write(again->fd(), "new", 3), 3);
  ASSERT_TRUE(again->commit());
  EXPECT_EQ(readFile(root + "/file.txt"), "new");

  // Dropped without commit: nothing stays behind.
  {
    auto dropped = dir->createTemp("a/b/c.txt");
    ASSERT_TRUE(dropped);
  }
  EXPECT_EQ(listDir(root + "/a/b"), std::vector<std::string>{"c.txt"});
  EXPECT_EQ(readFile(root + "/a/b/c.txt"), "c");
}

// A parent swapped for a link between writing the temporary file and renaming it: the rename
// goes through the parent that was resolved, so nothing lands outside.
TEST_P(TempFileTest, ParentSwappedForALinkBeforeTheRename) {
  ASSERT_EQ(::mkdir((root + "/sub").c_str(), 0755), 0);
  dir->beforeCommitForTest = [&] {
    ASSERT_EQ(::rename((root + "/sub").c_str(), (root + "/sub.old").c_str()), 0);
    ASSERT_EQ(::symlink(outside.c_str(), (root + "/sub").c_str()), 0);
  };
  auto t = dir->createTemp("sub/f.txt");
  ASSERT_TRUE(t);
  ASSERT_EQ(::write(t->fd(), "new", 3), 3);
  ASSERT_TRUE(t->commit());
  EXPECT_EQ(readFile(root + "/sub.old/f.txt"), "new");
  expectOutsideUntouched();
  // Later operations see the link as nothing.
  auto st = dir->stat("sub/f.txt");
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->has_value());
}

INSTANTIATE_TEST_SUITE_P(Resolve, TempFileTest, ::testing::Values(false, true),
                         testing::resolveName);

}  // namespace
}  // namespace qmr
