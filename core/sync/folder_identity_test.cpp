#include "core/sync/folder_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include "core/base/fd.h"
#include "tests/support/scratch_mount.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_files.h"

namespace qmr {
namespace {

TEST(FolderIdentity, TextForm) {
  struct Case {
    uint64_t inode;
    uint32_t fsid0, fsid1;
    const char* want;
  };
  const Case cases[] = {
      {2, 0x84049813, 0x91414c5f, "2:8404981391414c5f"},
      {1, 0, 1, "1:0000000000000001"},
      {1, 1, 0, "1:0000000100000000"},
      {12345, 0, 0, "12345"},  // no f_fsid (FUSE): the inode alone
      {18446744073709551615ull, 0xffffffff, 0xffffffff, "18446744073709551615:ffffffffffffffff"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(folderIdentityText(c.inode, c.fsid0, c.fsid1), c.want);
  }
}

TEST(FolderIdentity, FromPathAndDescriptor) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0755), 0);
  ASSERT_TRUE(writeFile(dir.file("file"), "x"));
  ASSERT_EQ(::symlink("folder", dir.file("link").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", dir.file("dangling").c_str()), 0);

  struct stat st;
  ASSERT_EQ(::stat(dir.file("folder").c_str(), &st), 0);
  struct statfs fs;
  ASSERT_EQ(::statfs(dir.file("folder").c_str(), &fs), 0);
  uint32_t words[2];
  std::memcpy(words, &fs.f_fsid, sizeof words);
  const std::string want = folderIdentityText(st.st_ino, words[0], words[1]);

  struct Case {
    const char* rel;
    std::string want;
  };
  const Case cases[] = {
      {"folder", want}, {"link", want},  // a linked folder is the folder it points to
      {"missing", ""},  {"file", ""},   {"dangling", ""}, {"file/below", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(folderIdentity(dir.file(c.rel)), c.want) << c.rel;
  }
  EXPECT_EQ(folderIdentity(""), "");

  Fd fd(::open(dir.file("folder").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  EXPECT_EQ(folderIdentityOf(fd.get()), want);
  Fd file(::open(dir.file("file").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(file);
  EXPECT_EQ(folderIdentityOf(file.get()), "");
}

// Two volumes mounted in turn at one point share the root's inode number and st_dev; the
// identity must still tell them apart, and stay the same while one stays mounted.
TEST(FolderIdentity, AnotherVolumeAtTheSamePoint) {
  TempDir dir;
  const std::string at = dir.file("mnt");
  ASSERT_EQ(::mkdir(at.c_str(), 0755), 0);
  const std::string empty = folderIdentity(at);
  std::string first, second;
  {
    auto m = ScratchMount::tmpfs(at);
    if (!m) GTEST_SKIP() << m.error().text();
    first = folderIdentity(at);
    EXPECT_EQ(folderIdentity(at), first);
  }
  {
    auto m = ScratchMount::tmpfs(at);
    ASSERT_TRUE(m) << m.error().text();
    second = folderIdentity(at);
  }
  EXPECT_NE(first, "");
  EXPECT_NE(first, second);
  EXPECT_NE(first, empty);
  EXPECT_EQ(folderIdentity(at), empty);
}

}  // namespace
}  // namespace qmr
