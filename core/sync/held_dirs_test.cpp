#include "core/sync/held_dirs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include <fmt/format.h>

#include "core/base/safe_rel.h"
#include "core/sync/folder_test_util.h"
#include "core/sync/temp_file.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_files.h"

namespace qmr {
namespace {

class HeldDirsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(makeDirs(root + "/sub"));
    ASSERT_TRUE(makeDirs(outside));
    auto dir = ConfinedDir::open(root);
    ASSERT_TRUE(dir);
    dirs.emplace(std::move(*dir));
  }
  // Writes `text` to `rel` through a temporary file made and renamed through the held dirs.
  Result<> put(const std::string& rel, const std::string& text) {
    auto temp = dirs->createTemp(rel, {});
    if (!temp) return temp.error();
    if (::write(temp->fd(), text.data(), text.size()) != ssize_t(text.size())) {
      return sysError("write");
    }
    return temp->commit();
  }

  TempDir tmp;
  const std::string root = tmp.file("folder");
  const std::string outside = tmp.file("outside");
  std::optional<HeldDirs> dirs;
};

// A directory remembered from an earlier file and changed since: never written through, and
// what its path holds now decides.
TEST_F(HeldDirsTest, ARememberedDirectoryChangedSinceIsLookedUpAgain) {
  struct Case {
    const char* name;
    std::function<void(const std::string& sub)> change;
    std::string error;  // "" when the next file lands in what "sub" is now
  };
  const Case cases[] = {
      {"swapped for a link",
       [&](const std::string& sub) {
         ASSERT_EQ(::rename(sub.c_str(), (sub + ".moved").c_str()), 0);
         ASSERT_EQ(::symlink(outside.c_str(), sub.c_str()), 0);
       },
       "mkdir sub: Not a directory"},
      {"moved and replaced by a directory",
       [&](const std::string& sub) {
         ASSERT_EQ(::rename(sub.c_str(), (sub + ".moved").c_str()), 0);
         ASSERT_TRUE(makeDirs(sub));
       },
       ""},
      {"moved away",
       [&](const std::string& sub) {
         ASSERT_EQ(::rename(sub.c_str(), (sub + ".moved").c_str()), 0);
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    removeTree(root);
    SetUp();
    ASSERT_TRUE(put("sub/first.txt", "1"));
    EXPECT_TRUE(dirs->inPlace("sub/first.txt"));
    c.change(root + "/sub");
    EXPECT_FALSE(dirs->inPlace("sub/next.txt"));
    auto r = put("sub/next.txt", "2");
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(readFile(root + "/sub/next.txt"), "2");
      EXPECT_TRUE(dirs->inPlace("sub/next.txt"));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
    }
    EXPECT_EQ(listDir(outside), std::vector<std::string>{});
    EXPECT_EQ(readFile(root + "/sub.moved/first.txt"), "1");
    auto st = dirs->stat("sub/first.txt");
    ASSERT_TRUE(st);
    EXPECT_FALSE(*st) << "a lookup found the moved file at its old path";
  }
}

// Lookups through a link in the way find nothing; a file at the top shares the folder's own
// directory.
TEST_F(HeldDirsTest, LookupsFollowNoLink) {
  ASSERT_TRUE(writeFile(outside + "/victim", "outside"));
  ASSERT_EQ(::symlink(outside.c_str(), (root + "/link").c_str()), 0);
  auto st = dirs->stat("link/victim");
  ASSERT_TRUE(st);
  EXPECT_FALSE(*st);
  auto made = dirs->makeDirs("link/sub");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().text(), "mkdir link: Not a directory");
  ASSERT_TRUE(put("top.txt", "top"));
  EXPECT_TRUE(dirs->inPlace("top.txt"));
  EXPECT_EQ(readFile(root + "/top.txt"), "top");
  auto bad = dirs->stat("../x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, Code::Invalid);
  EXPECT_EQ(bad.error().text(), "bad path");
}

// A directory a lookup found missing is not looked for again by lookups, yet whatever is
// there when a file is written decides: made here, made by someone else, or a link.
TEST_F(HeldDirsTest, ADirectoryFoundMissingIsLookedUpAgainBeforeAWrite) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> meanwhile;
    std::string error;  // "" when the file lands in "new"
  };
  const Case cases[] = {
      {"left to the write", [](const std::string&) {}, ""},
      {"made by someone else", [](const std::string& dir) { ASSERT_TRUE(makeDirs(dir)); }, ""},
      {"a link put there",
       [&](const std::string& dir) { ASSERT_EQ(::symlink(outside.c_str(), dir.c_str()), 0); },
       "mkdir new: Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    removeTree(root);
    removeTree(outside);
    SetUp();
    for (const char* rel : {"new/a.txt", "new/deeper/b.txt"}) {
      auto st = dirs->stat(rel);
      ASSERT_TRUE(st);
      EXPECT_FALSE(*st);
    }
    c.meanwhile(root + "/new");
    auto r = put("new/deeper/b.txt", "b");
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_TRUE(dirs->inPlace("new/deeper/b.txt"));
      auto st = dirs->stat("new/deeper/b.txt");
      ASSERT_TRUE(st);
      ASSERT_TRUE(*st) << "a file written through the held dirs was not found";
      EXPECT_EQ((*st)->st_size, 1);
      EXPECT_EQ(readFile(root + "/new/deeper/b.txt"), "b");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
      auto st = dirs->stat("new/deeper/b.txt");
      ASSERT_TRUE(st);
      EXPECT_FALSE(*st);
    }
    EXPECT_EQ(listDir(outside), std::vector<std::string>{});
  }
}

// A directory made by makeDirs is found by the next lookup, and a directory replaced since is
// forgotten with everything remembered below it, whatever sorts between ("sub b" lies between
// "sub" and "sub/x").
TEST_F(HeldDirsTest, MadeOrReplacedDirectoriesAreFoundByLaterLookups) {
  auto none = dirs->stat("made/f.txt");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  ASSERT_TRUE(dirs->makeDirs("made"));
  ASSERT_TRUE(writeFile(root + "/made/f.txt", "f"));
  auto st = dirs->stat("made/f.txt");
  ASSERT_TRUE(st);
  EXPECT_TRUE(*st) << "a directory made here was still taken for missing";

  for (const char* rel : {"sub b/f.txt", "sub/x/f.txt"}) {
    auto missing = dirs->stat(rel);
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
  }
  ASSERT_EQ(::rename((root + "/sub").c_str(), (root + "/sub.old").c_str()), 0);
  ASSERT_TRUE(makeDirs(root + "/sub/x"));
  ASSERT_TRUE(writeFile(root + "/sub/x/f.txt", "x"));
  ASSERT_TRUE(put("sub/y.txt", "y"));  // finds "sub" replaced and opens it again
  auto found = dirs->stat("sub/x/f.txt");
  ASSERT_TRUE(found);
  EXPECT_TRUE(*found) << "a directory below a replaced one was still taken for missing";
  EXPECT_EQ(readFile(root + "/sub/y.txt"), "y");
}

// Descriptors this process has open.
size_t openFds() { return listDir("/proc/self/fd").size(); }

// However many directories a batch meets, at most kMaxHeldDirFds stay open; one let go is
// opened again when needed, and still checked against what was remembered of it.
TEST_F(HeldDirsTest, DescriptorsStayBoundedAndDirectoriesLetGoAreCheckedAgain) {
  constexpr size_t kWide = 3 * kMaxHeldDirFds;
  for (size_t i = 0; i < kWide; i++) {
    ASSERT_TRUE(makeDirs(root + fmt::format("/w{:04}", i)));
    ASSERT_TRUE(writeFile(root + fmt::format("/w{:04}/f.txt", i), "f"));
  }
  std::string deep = "d";
  for (size_t i = 1; i < kMaxRelDepth - 1; i++) deep += "/d";
  const size_t before = openFds();

  // A file written in the first directory, which the lookups after it let go.
  auto early = dirs->createTemp("w0000/new.txt", {});
  ASSERT_TRUE(early) << early.error().text();
  ASSERT_EQ(::write(early->fd(), "early", 5), 5);
  for (size_t i = 0; i < kWide; i++) {
    auto st = dirs->stat(fmt::format("w{:04}/f.txt", i));
    ASSERT_TRUE(st && *st) << i;
  }
  ASSERT_TRUE(put(deep + "/f.txt", "deep"));  // 255 components
  EXPECT_LE(dirs->heldForTest(), kMaxHeldDirFds + 1);
  // The early file pins its own directory; a lookup under way pins one more.
  EXPECT_LE(openFds(), before + kMaxHeldDirFds + 3);
  EXPECT_EQ(readFile(root + "/" + deep + "/f.txt"), "deep");

  EXPECT_TRUE(dirs->inPlace("w0000/new.txt"));
  ASSERT_TRUE(early->commit());
  EXPECT_EQ(readFile(root + "/w0000/new.txt"), "early");
  ASSERT_TRUE(put("w0001/again.txt", "again"));  // let go, opened again
  EXPECT_EQ(readFile(root + "/w0001/again.txt"), "again");

  // A directory let go, then moved and replaced: found out all the same.
  ASSERT_EQ(::rename((root + "/w0002").c_str(), (root + "/w0002.old").c_str()), 0);
  ASSERT_TRUE(makeDirs(root + "/w0002"));
  EXPECT_FALSE(dirs->inPlace("w0002/f.txt"));
  auto st = dirs->stat("w0002/f.txt");
  ASSERT_TRUE(st);
  EXPECT_FALSE(*st) << "a lookup found the moved file at its old path";
  ASSERT_TRUE(put("w0002/g.txt", "g"));
  EXPECT_EQ(readFile(root + "/w0002/g.txt"), "g");
  EXPECT_EQ(listDir(root + "/w0002.old"), std::vector<std::string>{"f.txt"});
}

// A path of any length or depth is refused as a bad path, without a walk per component.
TEST_F(HeldDirsTest, PathsPastTheBoundsAreBadPaths) {
  std::string deep;
  for (int i = 0; i < 35000; i++) deep += "a/";
  const std::string tooDeep = deep.substr(0, 2 * kMaxRelDepth) + "x";  // 256 components
  for (const std::string& rel : {deep + "x", tooDeep, std::string(kMaxRelBytes, 'n') + "/x"}) {
    SCOPED_TRACE(rel.size());
    auto st = dirs->stat(rel);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().code, Code::Invalid);
    EXPECT_EQ(st.error().text(), "bad path");
    auto made = dirs->makeParent(rel);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().text(), "bad path");
    EXPECT_FALSE(dirs->inPlace(rel));
  }
  EXPECT_EQ(listDir(root), std::vector<std::string>{"sub"});
}

}  // namespace
}  // namespace qmr
