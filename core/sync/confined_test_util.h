// confined_test_util.h: the tree the confined file operations are tried on, shared by the tests
// of confined_fs.h and temp_file.h (test code only).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/sync/confined_fs.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_files.h"

namespace qmr::testing {

// A folder ("root": a/b/c.txt, file.txt, links to outside and upwards, a link to a file and a
// FIFO) and a directory outside it. Every case runs twice: resolving with openat2, and
// component by component as on kernels without it.
class ConfinedTree : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ConfinedDir::setNoOpenat2ForTest(GetParam());
    ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
    ASSERT_TRUE(writeFile(outside + "/secret.txt", "secret"));
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root + "/a").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root + "/a/b").c_str(), 0755), 0);
    ASSERT_TRUE(writeFile(root + "/a/b/c.txt", "c"));
    ASSERT_TRUE(writeFile(root + "/file.txt", "file"));
    ASSERT_EQ(::symlink(outside.c_str(), (root + "/linkdir").c_str()), 0);
    ASSERT_EQ(::symlink("../..", (root + "/a/up").c_str()), 0);
    ASSERT_EQ(::symlink("file.txt", (root + "/leaflink").c_str()), 0);
    ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0644), 0);
    auto d = ConfinedDir::open(root);
    ASSERT_TRUE(d) << d.error().text();
    dir.emplace(std::move(*d));
  }
  void TearDown() override { ConfinedDir::setNoOpenat2ForTest(false); }

  void expectOutsideUntouched() {
    EXPECT_EQ(listDir(outside), std::vector<std::string>{"secret.txt"});
    EXPECT_EQ(readFile(outside + "/secret.txt"), "secret");
  }

  TempDir scratch;
  const std::string root = scratch.file("root");
  const std::string outside = scratch.file("outside");
  std::optional<ConfinedDir> dir;
};

// The instance names of a ConfinedTree suite: how paths are resolved.
inline std::string resolveName(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "ByComponent" : "Openat2";
}

}  // namespace qmr::testing
