/*
 * Checks recursive directory creation against the real file system. Each test works under its own
 * fresh temporary root, which is removed afterwards, and reads results back with stat or from the
 * returned error.
 */
#include "core/base/make_dirs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace qmr {
namespace {

namespace fs = std::filesystem;

class MakeDirsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qmr-mkdirs-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
  }
  void TearDown() override { fs::remove_all(root); }
  std::string root;
};

TEST_F(MakeDirsTest, CreatesMissingParentsWithTheMode) {
  // The umask is process-wide and clears bits from the mode of new directories: 022 leaves 0755
  // whole, while an inherited 077 could leave 0700. It is restored before the first assertion,
  // which may return early.
  mode_t old = ::umask(022);
  auto made = makeDirs(root + "/a/b//c/", 0755);
  ::umask(old);
  ASSERT_TRUE(made) << made.error().text();
  for (const char* sub : {"/a", "/a/b", "/a/b/c"}) {
    struct stat st;
    ASSERT_EQ(::stat((root + sub).c_str(), &st), 0) << sub;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0755u) << sub;
  }
  EXPECT_TRUE(makeDirs(root + "/a/b/c"));  // already there
  EXPECT_TRUE(makeDirs(""));
}

TEST_F(MakeDirsTest, AFileInTheWayIsNotADirectory) {
  std::ofstream(root + "/f") << "x";
  struct Case {
    std::string dir, message;
  };
  // Both rows expect the error to name the file in the way: for "/f/sub" that is the parent "/f",
  // not the path asked for.
  const Case cases[] = {
      {root + "/f", "mkdir " + root + "/f: Not a directory"},
      {root + "/f/sub", "mkdir " + root + "/f: Not a directory"},
  };
  for (const auto& c : cases) {
    auto made = makeDirs(c.dir);
    ASSERT_FALSE(made) << c.dir;
    EXPECT_EQ(made.error().code, Code::Io);
    EXPECT_EQ(made.error().text(), c.message);
  }
}

}  // namespace
}  // namespace qmr
