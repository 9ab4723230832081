/*
 * Checks the message pathConflict gives for each kind of collision, and the empty one for none.
 * The first test uses made-up paths to cover letter case, cleaning and list order. The second
 * builds real directories and symbolic links in a temporary directory, to cover paths that lead
 * somewhere other than they read.
 */
#include "core/sync/path_conflict.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/temp_dir.h"
#include "tests/support/test_files.h"

namespace qmr {
namespace {

std::string same(const std::string& label) {
  return "That folder is already synced as \"" + label + "\".";
}
std::string inside(const std::string& label) {
  return "That folder is inside \"" + label + "\", which is already synced.";
}
std::string contains(const std::string& label) {
  return "That folder contains \"" + label + "\", which is already synced.";
}

TEST(PathConflict, ComparesWithoutRegardToLetterCase) {
  const std::vector<Folder> folders = {
      {"1", "docs", "/Users/a/docs", "docs"},
      {"2", "A", "/x/a", ""},
      {"3", "Ä", "/x/Äb", ""},
      {"4", "root-ish", "/y/", ""},
  };
  struct Case {
    std::string path;
    std::string want;
  };
  // /x/ab shares its first letters with /x/a but is a sibling, so it is free. /x/A/b/../c is
  // cleaned to /x/A/c before the test. /x contains both A and Ä, and A is named because it comes
  // first.
  const Case cases[] = {
      {"/Users/a/Docs", same("docs")},
      {"/Users/a/docs/", same("docs")},
      {"/Users/a/./docs", same("docs")},
      {"/Users/a/DOCS/b", inside("docs")},
      {"/Users/a", contains("docs")},
      {"/Users", contains("docs")},
      {"/x/ab", ""},
      {"/x/a/b", inside("A")},
      {"/x/A/b/../c", inside("A")},
      {"/x", contains("A")},  // the first folder in the list decides
      {"/x/äB", same("Ä")},
      {"/x/äb/c", inside("Ä")},
      {"/y", same("root-ish")},
      {"/y/z", inside("root-ish")},
      {"/yz", ""},
      {"/Users/ab", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(pathConflict(c.path, folders), c.want) << c.path;
  EXPECT_EQ(pathConflict("/x/a", {}), "");
}

TEST(PathConflict, LinksIntoOntoAndAroundSyncedFolders) {
  TempDir tmp;
  ASSERT_TRUE(makeDirs(tmp.file("area/synced/inner")));
  ASSERT_TRUE(makeDirs(tmp.file("other")));
  auto link = [&](const std::string& target, const std::string& at) {
    ASSERT_EQ(::symlink(target.c_str(), tmp.file(at).c_str()), 0) << at;
  };
  link(tmp.file("area/synced"), "onto");
  link(tmp.file("area/synced/inner"), "into");
  link(tmp.file("area"), "around");
  link(tmp.file("other"), "elsewhere");
  link(tmp.file("area/synced"), "area/synced-by-link");
  const std::vector<Folder> direct = {{"1", "Synced", tmp.file("area/synced"), ""}};
  // A folder configured through a link: the real place collides too.
  const std::vector<Folder> viaLink = {{"1", "Synced", tmp.file("area/synced-by-link"), ""}};

  struct Case {
    std::string path;
    std::string want;
  };
  // None of these paths reads as related to area/synced; only the resolved form shows it. into/new
  // does not exist, yet it must resolve through its parent to area/synced/inner/new.
  const Case cases[] = {
      {tmp.file("onto"), same("Synced")},
      {tmp.file("into"), inside("Synced")},
      {tmp.file("into/new"), inside("Synced")},
      {tmp.file("around"), contains("Synced")},
      {tmp.file("around/synced"), same("Synced")},
      {tmp.file("elsewhere"), ""},
      {tmp.file("elsewhere/new"), ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pathConflict(c.path, direct), c.want) << c.path;
    EXPECT_EQ(pathConflict(c.path, viaLink), c.want) << "via link: " << c.path;
  }
  // Now the picked path is the real one and the folder is the link, so the match depends on
  // resolving the folder's side.
  EXPECT_EQ(pathConflict(tmp.file("area/synced/inner"), viaLink), inside("Synced"));
  EXPECT_EQ(pathConflict(tmp.file("area/synced"), viaLink), same("Synced"));
}

}  // namespace
}  // namespace qmr
