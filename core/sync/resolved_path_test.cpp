/*
 * Builds one small tree of folders, a file and links in a temporary directory, then compares
 * resolvePath with a table of expected results. Relative paths come last, because they need the
 * process to change into that tree and back again.
 */
#include "core/sync/resolved_path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "tests/support/temp_dir.h"
#include "tests/support/test_files.h"

namespace qmr {
namespace {

using namespace std::string_literals;

TEST(ResolvePath, FollowsLinksAndKeepsGoingPastMissingParts) {
  TempDir tmp;
  // The temporary directory itself may lie behind a link.
  char* realTmp = ::realpath(tmp.path().c_str(), nullptr);
  ASSERT_NE(realTmp, nullptr);
  const std::string t = realTmp;
  ::free(realTmp);
  ASSERT_TRUE(makeDirs(t + "/real/sub"));
  ASSERT_TRUE(writeFile(t + "/real/file", "x"));
  // An ASSERT inside a lambda leaves only the lambda: a link that cannot be made is reported, but
  // the test runs on.
  auto link = [&](const char* target, const std::string& at) {
    ASSERT_EQ(::symlink(target, (t + "/" + at).c_str()), 0) << at;
  };
  link("real", "rel-link");
  link((t + "/real").c_str(), "abs-link");
  // Two links deep: chain gives rel-link/sub, and rel-link then gives real.
  link("rel-link/sub", "chain");
  link("real/sub/..", "dotdot-link");
  link("/", "root-link");
  link("missing/deeper", "dangling");
  // The two links name each other. Starting at loop-a, 40 follows end on loop-a again, which is
  // then kept as written.
  link("loop-b", "loop-a");
  link("loop-a", "loop-b");
  link("real/sub", "up-from");

  struct Case {
    std::string path;
    std::string want;
  };
  // The "real/file/x" row fails lstat because a file stands where a folder is needed. The last row
  // needs the s suffix, without which the string would end at the NUL.
  const Case cases[] = {
      {t + "/real", t + "/real"},
      {t + "/real/", t + "/real"},
      {t + "//real/./sub/", t + "/real/sub"},
      {t + "/rel-link", t + "/real"},
      {t + "/abs-link/sub", t + "/real/sub"},
      {t + "/chain", t + "/real/sub"},
      {t + "/dotdot-link", t + "/real"},
      // ".." after a link climbs from where the link leads, as the kernel does.
      {t + "/up-from/..", t + "/real"},
      {t + "/root-link", "/"},
      {t + "/root-link/etc", "/etc"},
      {t + "/not/yet/made", t + "/not/yet/made"},
      {t + "/not/../made", t + "/made"},
      {t + "/dangling", t + "/missing/deeper"},
      {t + "/dangling/x", t + "/missing/deeper/x"},
      {t + "/real/file/x", t + "/real/file/x"},
      {t + "/loop-a", t + "/loop-a"},
      {"/", "/"},
      {"", ""},
      {t + "\0/x"s, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(resolvePath(c.path), c.want) << c.path;

  char* cwd = ::getcwd(nullptr, 0);
  ASSERT_NE(cwd, nullptr);
  ASSERT_EQ(::chdir(t.c_str()), 0);
  std::string fromHere = resolvePath("rel-link/sub");
  std::string dot = resolvePath(".");
  // Restored before the results are compared, since the working directory belongs to the whole
  // process.
  ASSERT_EQ(::chdir(cwd), 0);
  ::free(cwd);
  EXPECT_EQ(fromHere, t + "/real/sub");
  EXPECT_EQ(dot, t);
}

}  // namespace
}  // namespace qmr
