/*
 * Exercises lockDataDir on real temporary folders: first the exclusive lock and its release, then
 * the errors for paths that cannot be a data folder.
 */
#include "core/bridge/data_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/fails_with.h"
#include "tests/support/temp_dir.h"

namespace qmr {
namespace {

using qmr::testing::FailsWith;

namespace fs = std::filesystem;

TEST(DataDir, LockIsExclusiveUntilReleased) {
  TempDir tmp;
  auto first = lockDataDir(tmp.path());
  ASSERT_TRUE(first.has_value()) << first.error().text();
  struct stat st;
  ASSERT_EQ(::stat((tmp.path() + "/qmrbox.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second open file is what another process would have.
  auto second = lockDataDir(tmp.path());
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().is(errDataDirBusy));
  EXPECT_THAT(second, FailsWith(Code::Unavailable,
                                "Another copy of Quillmere+ is using this data folder."));

  // Closing the descriptor is what frees the lock; the lock file itself stays, and the third call
  // locks it again.
  first->reset();
  auto third = lockDataDir(tmp.path());
  EXPECT_TRUE(third.has_value());
}

TEST(DataDir, LockRefusesWhatIsNotADirectory) {
  TempDir tmp;
  std::string file = tmp.path() + "/file";
  { Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT, 0644)); }
  struct Case {
    std::string dir;
    std::string want;
    Code code;
  };
  // A plain file passes stat and is refused by the directory check, while a missing path already
  // fails in stat, hence the different codes.
  const Case cases[] = {
      {file, "data folder " + file + ": Not a directory", Code::Io},
      {tmp.path() + "/missing", "data folder " + tmp.path() + "/missing: No such file or directory",
       Code::NotFound},
  };
  for (const auto& c : cases) {
    auto r = lockDataDir(c.dir);
    ASSERT_FALSE(r.has_value()) << c.dir;
    EXPECT_EQ(r.error().text(), c.want);
    EXPECT_EQ(r.error().code, c.code);
  }
  // The refused file must come out unchanged, still with its 0 bytes.
  EXPECT_EQ(fs::file_size(file), 0u);
}

}  // namespace
}  // namespace qmr
