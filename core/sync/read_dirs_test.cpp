/*
 * Checks ReadDirs::openRead against real directories, links and a fifo made in a scratch
 * directory. The fixture puts a folder and a directory "outside" side by side, so a read that
 * followed a link out of the folder would come back with the text "outside". Tests go through
 * read(), which opens by way of `dirs` and returns the file's text or the error. They repeat
 * reads, change the tree between two reads of one path, and count open descriptors, since what
 * matters is what stays remembered from one read to the next.
 */
#include "core/sync/read_dirs.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>

#include "core/sync/folder_errors.h"
#include "tests/support/fails_with.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_files.h"

namespace qmr {
namespace {

using qmr::testing::FailsWith;

class ReadDirsTest : public ::testing::Test {
 protected:
  void SetUp() override { build("first"); }

  // The folder `root` and the directory `outside` it, afresh below `base` in the scratch
  // directory, and `dirs` reading from the folder.
  void build(const std::string& base) {
    // mkdir refuses a name that exists, so every call needs a `base` not used before in this test.
    ASSERT_EQ(::mkdir(scratch.file(base).c_str(), 0755), 0);
    root = scratch.file(base + "/root");
    outside = scratch.file(base + "/outside");
    ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((outside + "/b").c_str(), 0755), 0);
    ASSERT_TRUE(writeFile(outside + "/c.txt", "outside"));
    ASSERT_TRUE(writeFile(outside + "/b/c.txt", "outside"));
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root + "/a").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root + "/a/b").c_str(), 0755), 0);
    ASSERT_TRUE(writeFile(root + "/a/b/c.txt", "c"));
    ASSERT_TRUE(writeFile(root + "/a/d.txt", "d"));
    ASSERT_TRUE(writeFile(root + "/file.txt", "file"));
    ASSERT_EQ(::symlink(outside.c_str(), (root + "/linkdir").c_str()), 0);
    // Taken from "a", "../.." is the parent of `root`, so "a/up/outside/c.txt" would reach a real
    // file if the link were followed.
    ASSERT_EQ(::symlink("../..", (root + "/a/up").c_str()), 0);
    ASSERT_EQ(::symlink("file.txt", (root + "/leaflink").c_str()), 0);
    ASSERT_EQ(::mkfifo((root + "/a/fifo").c_str(), 0644), 0);
    auto d = ConfinedDir::open(root);
    ASSERT_TRUE(d) << d.error().text();
    // Replaces the ReadDirs of an earlier build, so each tree starts with nothing remembered.
    dirs.emplace(std::move(*d));
  }

  // The file's text as read through `dirs`, or the error; `err` gets openRead's sysErr.
  Result<std::string> read(std::string_view rel, int& err) {
    struct stat st;
    auto fd = dirs->openRead(rel, &err, &st);
    if (!fd) return fd.error();
    std::string text(static_cast<size_t>(st.st_size), '\0');
    if (::pread(fd->get(), text.data(), text.size(), 0) != st.st_size) {
      return fail(Code::Io, "short read");
    }
    return text;
  }

  TempDir scratch;
  std::string root, outside;
  std::optional<ReadDirs> dirs;
};

TEST_F(ReadDirsTest, ReadsAsTheFolderDoes) {
  // Twice each, in turn: the second read goes through the directories the first remembered.
  for (int pass = 0; pass < 2; pass++) {
    // Pass 0 opens "a" and "a/b"; pass 1 finds them remembered and must give the same answers,
    // refusals included.
    SCOPED_TRACE(pass);
    struct Case {
      const char* rel;
      const char* text;     // null: refused
      Code code;            // the refusal's
      const char* message;  // the refusal's; null for errNotRegular
      // What openRead leaves in sysErr. ENOENT is expected when the last name is missing from a
      // directory that opened ("a/missing"); when a directory on the way is missing ("nodir/x"),
      // openRead returns before it tries the file and the value stays 0.
      int err;
    };
    const Case cases[] = {
        {"a/b/c.txt", "c", Code::Io, "", 0},
        {"a/d.txt", "d", Code::Io, "", 0},
        {"file.txt", "file", Code::Io, "", 0},
        {"missing", nullptr, Code::NotFound, "open missing: No such file or directory", ENOENT},
        {"a/missing", nullptr, Code::NotFound, "open a/missing: No such file or directory", ENOENT},
        {"nodir/x", nullptr, Code::NotFound, "open nodir/x: No such file or directory", 0},
        {"file.txt/x", nullptr, Code::NotFound, "open file.txt/x: No such file or directory", 0},
        {"linkdir/c.txt", nullptr, Code::NotFound, "open linkdir/c.txt: No such file or directory",
         0},
        {"a/up/outside/c.txt", nullptr, Code::NotFound,
         "open a/up/outside/c.txt: No such file or directory", 0},
        {"leaflink", nullptr, Code::Io, nullptr, 0},
        {"a/fifo", nullptr, Code::Io, nullptr, 0},
        {"a/b", nullptr, Code::Io, nullptr, 0},
        {"../outside/c.txt", nullptr, Code::Invalid, "bad path", 0},
        {"a//d.txt", nullptr, Code::Invalid, "bad path", 0},
        {"a/./d.txt", nullptr, Code::Invalid, "bad path", 0},
        {"/a/d.txt", nullptr, Code::Invalid, "bad path", 0},
        {"a/", nullptr, Code::Invalid, "bad path", 0},
        {"", nullptr, Code::Invalid, "bad path", 0},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.rel);
      // A value openRead does not set here, so an expected 0 shows that it cleared the variable
      // itself.
      int err = -1;
      auto got = read(c.rel, err);
      EXPECT_EQ(err, c.err);
      if (c.text != nullptr) {
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(*got, c.text);
      } else if (c.message == nullptr) {
        ASSERT_FALSE(got);
        EXPECT_TRUE(got.error().is(errNotRegular)) << got.error().text();
      } else {
        EXPECT_THAT(got, FailsWith(c.code, c.message));
      }
    }
  }
}

TEST_F(ReadDirsTest, ARememberedDirectoryIsReadThroughOnlyWhileItsPathLeadsThere) {
  // Each change happens after "a/b/c.txt" was read once, so "a" and "a/b" are remembered.
  struct Case {
    const char* what;
    std::function<void()> change;
    const char* text;  // what "a/b/c.txt" reads after it; null: nothing there
  };
  // The changes capture this by reference and run after build, so it may be empty while the table
  // is made; the loop sets it for each case.
  std::string a;
  const Case cases[] = {
      {"a middle directory swapped for a link",
       [&] {
         // The rename keeps the inode, and the remembered descriptor would still reach the old
         // "c.txt". The look at "a" finds a link instead of a directory, forgets "a" and "a/b",
         // and the new open does not follow the link.
         ASSERT_EQ(::rename(a.c_str(), (root + "/a.old").c_str()), 0);
         ASSERT_EQ(::symlink(outside.c_str(), a.c_str()), 0);
       },
       nullptr},
      {"the last directory swapped for a link",
       [&] {
         // Here "a" still matches and stays remembered; the check fails at "a/b" alone.
         ASSERT_EQ(::rename((a + "/b").c_str(), (root + "/b.old").c_str()), 0);
         ASSERT_EQ(::symlink((outside + "/b").c_str(), (a + "/b").c_str()), 0);
       },
       nullptr},
      {"the last directory moved out of the folder",
       [&] { ASSERT_EQ(::rename((a + "/b").c_str(), (outside + "/moved").c_str()), 0); }, nullptr},
      {"a middle directory replaced by another",
       [&] {
         // The old directory still exists elsewhere, so the new "a" has another inode. Forgetting
         // "a" must drop "a/b" too, and both are opened again from the new tree.
         ASSERT_EQ(::rename(a.c_str(), (outside + "/a.old").c_str()), 0);
         ASSERT_EQ(::mkdir(a.c_str(), 0755), 0);
         ASSERT_EQ(::mkdir((a + "/b").c_str(), 0755), 0);
         ASSERT_TRUE(writeFile(a + "/b/c.txt", "new"));
       },
       "new"},
      {"the last directory replaced by a file",
       [&] {
         ASSERT_EQ(::rename((a + "/b").c_str(), (root + "/b.old").c_str()), 0);
         ASSERT_TRUE(writeFile(a + "/b", "file"));
       },
       nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    build("case" + std::to_string(n++));
    a = root + "/a";
    int err = -1;
    auto first = read("a/b/c.txt", err);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(*first, "c");
    c.change();
    auto got = read("a/b/c.txt", err);
    if (c.text != nullptr) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.text);
    } else {
      EXPECT_THAT(got, FailsWith(Code::NotFound, "open a/b/c.txt: No such file or directory"));
    }
    // Also 0 for the misses: they end at a directory, before the file itself is tried.
    EXPECT_EQ(err, 0);
    EXPECT_EQ(readFile(outside + "/b/c.txt"), "outside");
  }
}

// The miss stores nothing for "new", so the second read opens the directory made in between.
TEST_F(ReadDirsTest, ADirectoryMadeAfterAMissIsFound) {
  int err = -1;
  auto got = read("new/f.txt", err);
  EXPECT_THAT(got, FailsWith(Code::NotFound, "open new/f.txt: No such file or directory"));
  ASSERT_EQ(::mkdir((root + "/new").c_str(), 0755), 0);
  ASSERT_TRUE(writeFile(root + "/new/f.txt", "made"));
  got = read("new/f.txt", err);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "made");
}

// Counts this process's open descriptors through Linux's /proc. The one used for the listing is
// counted as well, but in each call alike, so it drops out of a difference.
size_t openDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n++;
  return n;
}

TEST_F(ReadDirsTest, HoldsAFewDozenDirectoriesAtMost) {
  for (int i = 0; i < 100; i++) {
    const std::string d = fmt::format("{}/d{:03}/e", root, i);
    ASSERT_TRUE(makeDirs(d));
    ASSERT_TRUE(writeFile(d + "/f", std::to_string(i)));
  }
  // Taken with the folder's own directory already open and none below it remembered, so the
  // difference counts remembered directories.
  const size_t before = openDescriptors();
  size_t most = 0;
  for (int i = 0; i < 100; i++) {
    int err = -1;
    auto got = read(fmt::format("d{:03}/e/f", i), err);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, std::to_string(i));
    // read() has closed the file by now; what is left over `before` is directories.
    most = std::max(most, openDescriptors() - before);
  }
  // Each read adds two directories, "dNNN" and "dNNN/e". After 16 reads 32 are held, the 17th
  // finds the limit reached, lets all go and starts again at 2, so the peak is 32, within these
  // bounds.
  EXPECT_GE(most, 20u);  // they are held
  EXPECT_LE(most, 34u);  // but not all of them
}

}  // namespace
}  // namespace qmr
