/*
 * Checks the folder rules against hand-built Sandbox values, so the sandboxed branches run on a
 * system where current() is never sandboxed. Each test builds its own value, and grants made in
 * one do not reach another.
 */
#include "app/model/folder_access.h"

#include <gtest/gtest.h>

namespace qmr::app {
namespace {

using namespace FolderAccess;

// The container lies below the real home's Library, so covers accepts paths in it without any
// grant, and realPath has a prefix to swap.
Sandbox sandbox() { return {true, "/Users/ann", "/Users/ann/Library/Containers/app/Data", {}, {}}; }

TEST(FolderAccessTest, NoSandboxChangesNothing) {
  Sandbox s{false, "/home/ann", "/home/ann", {}, {}};
  grant("/home/ann/Docs", s);
  prune({}, s);
  restoreAll(s);
  EXPECT_TRUE(s.active.isEmpty());
  EXPECT_TRUE(s.bookmarks.isEmpty());
  EXPECT_TRUE(covers("/anywhere", s));
  EXPECT_FALSE(problem("/home/ann", s));
  EXPECT_EQ(realPath("/x/y", s), "/x/y");
  EXPECT_FALSE(current().sandboxed);
}

TEST(FolderAccessTest, Inside) {
  EXPECT_TRUE(inside("/a/Docs", "/a/docs/x"));
  EXPECT_TRUE(inside("/a/Docs/", "/a/Docs"));
  // Cleaning turns the path into "/a/Docs/c" before the comparison.
  EXPECT_TRUE(inside("/a/Docs", "/a/Docs/./b/../c"));
  EXPECT_FALSE(inside("/a/Docs", "/a/Docs2"));
}

TEST(FolderAccessTest, GrantCoversAndPrune) {
  Sandbox s = sandbox();
  EXPECT_TRUE(covers("/Users/ann/Library/Containers/app/Data/x", s));
  EXPECT_FALSE(covers("/Users/ann/Docs", s));
  grant("/Users/ann/Docs", s);
  grant("/Users/ann/Music", s);
  EXPECT_TRUE(covers("/Users/ann/DOCS/file", s));
  EXPECT_TRUE(covers("/Users/ann/Docs/", s));
  EXPECT_FALSE(covers("/Users/ann/Docs2", s));
  // Overwriting the stored value makes a second write visible: grant must return early because the
  // path is already in active.
  s.bookmarks["/Users/ann/Docs"] = "kept";
  grant("/Users/ann/Docs", s);  // already held: nothing new stored
  EXPECT_EQ(s.bookmarks["/Users/ann/Docs"], "kept");
  // Docs survives as an ancestor of the kept path. Music is neither kept nor an ancestor, so it
  // loses both its bookmark and its access.
  prune({"/Users/ann/Docs/Work"}, s);
  EXPECT_EQ(s.bookmarks.keys(), QList<QString>{"/Users/ann/Docs"});
  EXPECT_FALSE(covers("/Users/ann/Music", s));
}

TEST(FolderAccessTest, ProblemsAndRealPath) {
  Sandbox s = sandbox();
  const QString whole =
      "Your whole home folder cannot be synced. Choose a folder inside it, such as Desktop or "
      "Documents.";
  const QString library = "System and application folders cannot be synced (/Users/ann/Library).";
  EXPECT_EQ(problem("/Users/ann", s), whole);
  EXPECT_EQ(problem("/Users/ann/", s), whole);
  EXPECT_EQ(problem("/Users/ann/Library/Mail", s), library);
  // "/" is not inside Library but contains it, which exercises the reversed check in problem.
  EXPECT_EQ(problem("/", s), library);
  EXPECT_FALSE(problem("/Users/ann/Documents", s));
  EXPECT_EQ(realPath("/Users/ann/Library/Containers/app/Data/Docs", s), "/Users/ann/Docs");
  EXPECT_EQ(realPath("/Volumes/x", s), "/Volumes/x");
}

}  // namespace
}  // namespace qmr::app
