/*
 * Checks confined file operations against a real directory tree holding links, a FIFO and plain
 * files. The parameterised tests run once for each way of resolving a path and expect the same
 * results and error texts from both. They work through the fixture's `dir`, then look at the disk
 * by absolute path under `root`, and at the tree outside, to see what really changed. Two plain
 * tests at the end cover opening a folder by its identity and a root that has disappeared.
 */
#include "core/sync/confined_fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "core/sync/confined_test_util.h"
#include "core/sync/folder_errors.h"
#include "core/sync/folder_identity.h"
#include "core/sync/temp_file.h"
#include "tests/support/fails_with.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_files.h"

namespace qmr {
namespace {

using qmr::testing::FailsWith;

// The tree of confined_test_util.h, resolved both ways.
class ConfinedFs : public testing::ConfinedTree {};

// Absence has to come back as success with an empty optional, not as an error, so each row first
// requires a good result and only then looks for a value. The kinds are those of the name itself:
// a link must show up as a link, not as its target.
TEST_P(ConfinedFs, StatSeesNothingThroughLinks) {
  enum Kind { Missing, Dir, File, Link, Fifo };
  struct Case {
    const char* rel;
    Kind want;
  };
  const Case cases[] = {
      {"a", Dir},
      {"a/b", Dir},
      {"a/b/c.txt", File},
      {"file.txt", File},
      {"missing", Missing},
      {"a/missing/x", Missing},
      {"file.txt/x", Missing},          // a file as a middle component
      {"linkdir/secret.txt", Missing},  // a linked middle component leads nowhere
      {"a/up/outside/secret.txt", Missing},
      {"leaflink", Link},  // the last name is never followed
      {"linkdir", Link},
      {"fifo", Fifo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    auto st = dir->stat(c.rel);
    ASSERT_TRUE(st) << st.error().text();
    if (c.want == Missing) {
      EXPECT_FALSE(st->has_value());
      // There is no value to look at, and the code below dereferences the optional.
      continue;
    }
    ASSERT_TRUE(st->has_value());
    mode_t m = (*st)->st_mode;
    switch (c.want) {
      case Dir:
        EXPECT_TRUE(S_ISDIR(m));
        break;
      case File:
        EXPECT_TRUE(S_ISREG(m));
        break;
      case Link:
        EXPECT_TRUE(S_ISLNK(m));
        break;
      case Fifo:
        EXPECT_TRUE(S_ISFIFO(m));
        break;
      default:
        break;
    }
  }
}

// Tries each path with stat, which goes through parent(), and with createTemp, which goes through
// makeParent(), so both the looking and the creating side must refuse it before any system call.
TEST_P(ConfinedFs, BadPathsAreRefused) {
  const std::string_view cases[] = {
      "",
      "/a",
      "a//b",
      "a/",
      "../x",
      "a/../b",
      "./a",
      "a/.",
      "..",
      ".",
      std::string_view("a\0b", 3),  // the system call would stop at the NUL
  };
  for (auto rel : cases) {
    SCOPED_TRACE(std::string(rel));
    auto st = dir->stat(rel);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().code, Code::Invalid);
    EXPECT_EQ(st.error().text(), "bad path");
    auto t = dir->createTemp(rel);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().text(), "bad path");
  }
}

TEST_P(ConfinedFs, OpenReadOnlyRegularFiles) {
  // Starts at a value openRead never leaves on success, so the 0 expected below proves that it was
  // written.
  int err = -1;
  auto fd = dir->openRead("a/b/c.txt", &err);
  ASSERT_TRUE(fd) << fd.error().text();
  EXPECT_EQ(err, 0);
  char buf[8];
  EXPECT_EQ(::read(fd->get(), buf, sizeof buf), 1);

  // The FIFO case must return at once rather than block on the open.
  for (const char* rel : {"leaflink", "fifo", "a", "linkdir"}) {
    auto r = dir->openRead(rel, &err);
    ASSERT_FALSE(r) << rel;
    EXPECT_TRUE(r.error().is(errNotRegular)) << rel << ": " << r.error().text();
    EXPECT_EQ(err, 0) << rel;
  }
  // The system's errno only where the file itself was refused.
  struct Case {
    const char* rel;
    int err;
  } cases[] = {{"missing", ENOENT}, {"linkdir/secret.txt", 0}, {"a/up/outside/secret.txt", 0}};
  // The first row leaves ENOENT in `err`, so the zeros expected after it show that each call
  // clears the old value. "missing" has a parent that opens, and the file's own lookup fails; the
  // other two stop at a link in a parent, which gives NotFound but no errno.
  for (const auto& c : cases) {
    auto r = dir->openRead(c.rel, &err);
    ASSERT_FALSE(r) << c.rel;
    EXPECT_EQ(r.error().code, Code::NotFound) << c.rel << ": " << r.error().text();
    EXPECT_EQ(err, c.err) << c.rel;
  }
  if (::geteuid() != 0) {  // root reads any file
    // Mode 0 does not hinder the lookup by name, which needs no right to read the file; the
    // refusal comes from the open itself, and its errno must reach the caller.
    ASSERT_EQ(::chmod((root + "/a/b/c.txt").c_str(), 0), 0);
    auto r = dir->openRead("a/b/c.txt", &err);
    ASSERT_FALSE(r);
    EXPECT_THAT(r, FailsWith(Code::Io, "open a/b/c.txt: Permission denied"));
    EXPECT_EQ(err, EACCES);
  }
}

// The message has to name the component in the way, not the whole path: for "linkdir/new/x.txt"
// that is "linkdir", where the walk in makeParent stops before "new" is tried.
TEST_P(ConfinedFs, NothingIsCreatedThroughLinksOrFiles) {
  struct Case {
    const char* rel;
    const char* text;
  };
  const Case cases[] = {
      {"linkdir/new/x.txt", "mkdir linkdir: Not a directory"},
      {"a/up/outside/x.txt", "mkdir a/up: Not a directory"},
      {"file.txt/x.txt", "mkdir file.txt: Not a directory"},
      {"leaflink/x.txt", "mkdir leaflink: Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    auto t = dir->createTemp(c.rel);
    ASSERT_FALSE(t);
    EXPECT_THAT(t, FailsWith(Code::Io, c.text));
    auto p = dir->makeParent(c.rel);
    ASSERT_FALSE(p);
    EXPECT_THAT(p, FailsWith(Code::Io, c.text));
  }
  auto made = dir->makeDirs("linkdir/sub");
  ASSERT_FALSE(made);
  EXPECT_THAT(made, FailsWith(Code::Io, "mkdir linkdir: Not a directory"));
  // With a single component the parent is the root and opens well, so this refusal comes from
  // makeLeafDir, while the one for "linkdir/sub" came from makeParent. Both must read the same.
  made = dir->makeDirs("linkdir");
  ASSERT_FALSE(made);
  EXPECT_THAT(made, FailsWith(Code::Io, "mkdir linkdir: Not a directory"));
  expectOutsideUntouched();
  // The file that stood in the way must not have been replaced or emptied.
  EXPECT_EQ(readFile(root + "/file.txt"), "file");
}

TEST_P(ConfinedFs, MakeDirsCreatesMissingParents) {
  ASSERT_TRUE(dir->makeDirs("x/y/z"));
  ASSERT_TRUE(dir->makeDirs("x/y/z"));  // an existing directory is fine
  struct stat st;
  ASSERT_EQ(::stat((root + "/x/y/z").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // mkdirat reports that the name exists; the check that follows finds a file there and turns that
  // into ENOTDIR.
  auto onFile = dir->makeDirs("file.txt");
  ASSERT_FALSE(onFile);
  EXPECT_THAT(onFile, FailsWith(Code::Io, "mkdir file.txt: Not a directory"));
}

TEST_P(ConfinedFs, CreateMakesOnlyANewFile) {
  // A plain exclusive create, for restores.
  auto created = dir->create("restored/r.txt");
  ASSERT_TRUE(created) << created.error().text();
  ASSERT_EQ(::write(created->get(), "r", 1), 1);
  EXPECT_EQ(readFile(root + "/restored/r.txt"), "r");
  // A regular file, a link and a FIFO: whatever kind of thing holds the name, the exclusive create
  // must fail without opening or following it.
  for (const char* taken : {"restored/r.txt", "leaflink", "fifo"}) {
    auto again = dir->create(taken);
    ASSERT_FALSE(again) << taken;
    EXPECT_THAT(again, FailsWith(Code::Io, std::string("create ") + taken + ": File exists"));
  }
  auto through = dir->create("linkdir/r.txt");
  ASSERT_FALSE(through);
  EXPECT_THAT(through, FailsWith(Code::Io, "mkdir linkdir: Not a directory"));
  expectOutsideUntouched();
}

// The steps build on each other: "file.txt" must survive the removal of the link, then becomes
// "a/moved.txt" and later "a/b/d.txt". Changing one step means checking the paths in those after
// it.
TEST_P(ConfinedFs, RemoveAndRename) {
  ASSERT_TRUE(dir->remove("leaflink"));  // the link, not its target
  EXPECT_FALSE(exists(root + "/leaflink"));
  EXPECT_EQ(readFile(root + "/file.txt"), "file");

  auto through = dir->remove("linkdir/secret.txt");
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().code, Code::NotFound);
  expectOutsideUntouched();

  // "a/b" still holds "c.txt", so the removal must fail rather than take the contents along.
  auto full = dir->removeDir("a/b");
  ASSERT_FALSE(full);
  EXPECT_THAT(full, FailsWith(Code::Io, "remove a/b: Directory not empty"));
  ASSERT_TRUE(dir->makeDirs("empty"));
  ASSERT_TRUE(dir->removeDir("empty"));
  EXPECT_FALSE(exists(root + "/empty"));

  ASSERT_TRUE(dir->rename("file.txt", "a/moved.txt"));
  EXPECT_EQ(readFile(root + "/a/moved.txt"), "file");
  // The target exists, so both files must stay as they are; the same source then moves without
  // trouble to a free name.
  auto taken = dir->renameNoReplace("a/moved.txt", "a/b/c.txt");
  ASSERT_FALSE(taken);
  EXPECT_THAT(taken, FailsWith(Code::Io, "rename a/moved.txt to a/b/c.txt: File exists"));
  EXPECT_EQ(readFile(root + "/a/b/c.txt"), "c");
  ASSERT_TRUE(dir->renameNoReplace("a/moved.txt", "a/b/d.txt"));
  // The source exists here, so NotFound can only come from the destination, whose parent is a
  // link.
  auto intoLink = dir->rename("a/b/d.txt", "linkdir/d.txt");
  ASSERT_FALSE(intoLink);
  EXPECT_EQ(intoLink.error().code, Code::NotFound);
  expectOutsideUntouched();
}

TEST_P(ConfinedFs, OpenDir) {
  auto top = dir->openDir("");
  ASSERT_TRUE(top);
  ASSERT_TRUE(top->has_value());
  // Compares the identity read from the descriptor with the one read by path: "" must open the
  // root itself.
  EXPECT_EQ(folderIdentityOf((*top)->get()), folderIdentity(root));
  for (const char* rel : {"linkdir", "file.txt", "missing", "a/up"}) {
    auto d = dir->openDir(rel);
    ASSERT_TRUE(d) << rel;
    EXPECT_FALSE(d->has_value()) << rel;
  }
}

// A chain of 100 directories of 47-byte names (4,799 bytes, past PATH_MAX) with a file at the
// bottom, made and taken apart through the folder: every operation reaches any depth, level
// by level as the deletions of a pull come, and a link far down the chain still leads nowhere.
TEST_P(ConfinedFs, PathsLongerThanPathMax) {
  constexpr int kLevels = 100;
  std::vector<std::string> levels;  // levels[i]: the relative path of directory i
  for (int i = 0; i < kLevels; ++i) {
    // Holds exactly the 4 characters of "a000", 43 of "x" and the NUL.
    char name[48];
    std::snprintf(name, sizeof name, "a%03d%s", i, std::string(43, 'x').c_str());
    levels.push_back(i == 0 ? std::string(name) : levels.back() + "/" + name);
  }
  const std::string& bottom = levels.back();
  // Guards the test itself: with a shorter path a single openat2 call would do, and resolving in
  // pieces would go untested.
  ASSERT_GT(bottom.size(), size_t{PATH_MAX});
  ASSERT_TRUE(dir->makeDirs(bottom));
  const std::string file = bottom + "/f.txt";
  {
    auto made = dir->create(file);
    ASSERT_TRUE(made) << made.error().text();
    ASSERT_EQ(::write(made->get(), "deep", 4), 4);
  }
  // A link in place of a directory far down: nothing is found or made through it.
  const std::string linkAt = levels[90] + "/link";
  {
    auto p = dir->parent(linkAt);
    ASSERT_TRUE(p && *p);
    // Made relative to the parent's descriptor, since the full path is too long for a system call
    // to take.
    ASSERT_EQ(::symlinkat(outside.c_str(), (*p)->dir.get(), "link"), 0);
  }
  auto through = dir->stat(linkAt + "/secret.txt");
  ASSERT_TRUE(through) << through.error().text();
  EXPECT_FALSE(through->has_value());
  auto made = dir->makeDirs(linkAt + "/x");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().text(), "mkdir " + linkAt + ": Not a directory");
  // Needed for the end of the test too: with the link left in it, levels[90] would not be empty
  // and could not be removed.
  ASSERT_TRUE(dir->remove(linkAt));
  expectOutsideUntouched();

  auto st = dir->stat(file);
  ASSERT_TRUE(st) << st.error().text();
  ASSERT_TRUE(st->has_value());
  EXPECT_EQ((*st)->st_size, 4);
  auto in = dir->openRead(file);
  ASSERT_TRUE(in) << in.error().text();
  char buf[8];
  EXPECT_EQ(::read(in->get(), buf, sizeof buf), 4);
  auto opened = dir->openDir(bottom);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_TRUE(opened->has_value());
  // The directory one above the bottom still holds the last one.
  auto full = dir->removeDir(levels[kLevels - 2]);
  EXPECT_THAT(full, FailsWith(Code::Io, "remove " + levels[kLevels - 2] + ": Directory not empty"));

  // Taken apart from the bottom up, as a pull applies a peer's deletions.
  ASSERT_TRUE(dir->remove(file));
  // Deepest first, as removeDir takes empty directories only. Each path is resolved anew from the
  // root, so lengths on both sides of the limit are covered on the way up.
  for (int i = kLevels - 1; i >= 0; --i) {
    auto gone = dir->removeDir(levels[i]);
    ASSERT_TRUE(gone) << i << ": " << gone.error().text();
  }
  EXPECT_FALSE(exists(root + "/" + levels[0]));
}

// The parameterised tests above run only because of this line, once with false and once with true.
INSTANTIATE_TEST_SUITE_P(Resolve, ConfinedFs, ::testing::Values(false, true), testing::resolveName);

TEST(ConfinedFolder, IdentityIsCheckedOnTheOpenDirectory) {
  TempDir scratch;
  const std::string root = scratch.file("folder");
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  ASSERT_TRUE(writeFile(scratch.file("file"), "x"));
  const std::string id = folderIdentity(root);
  // An empty identity would turn the first row below into one without a comparison, and the match
  // would go untested.
  ASSERT_NE(id, "");

  struct Case {
    std::string path;
    std::string rootID;
    bool ok;
  };
  const Case cases[] = {
      {root, id, true},
      {root, "", true},  // nothing recorded yet
      {root, "2:0000000000000001", false},
      {scratch.file("missing"), "", false},
      {scratch.file("file"), "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.rootID);
    auto d = ConfinedDir::openFolder(c.path, c.rootID);
    if (c.ok) {
      ASSERT_TRUE(d) << d.error().text();
      EXPECT_EQ(d->identity(), id);
    } else {
      ASSERT_FALSE(d);
      EXPECT_TRUE(d.error().is(errNotThisFolder));
      EXPECT_THAT(d, FailsWith(Code::Unavailable, errNotThisFolder.text()));
    }
  }
  // Plain open still tells a missing directory apart, where openFolder gives one error for every
  // failed row above.
  auto missing = ConfinedDir::open(scratch.file("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, Code::NotFound);
}

// The folder's directory vanishes (an unplugged drive): nothing rebuilds it.
TEST(ConfinedFolder, NeverRecreatesItsRoot) {
  TempDir scratch;
  const std::string root = scratch.file("folder");
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  auto d = ConfinedDir::openFolder(root, "");
  ASSERT_TRUE(d);
  // `d` keeps its descriptor to the removed directory. Nothing can be created in a directory that
  // has been removed, so the calls below fail instead of building a new tree at the old path.
  ASSERT_EQ(::rmdir(root.c_str()), 0);
  EXPECT_FALSE(d->makeDirs("a/b"));
  EXPECT_FALSE(d->createTemp("a/x.txt"));
  EXPECT_FALSE(exists(root));
  // Opening again must not bring the directory back either, even with no identity to compare.
  auto again = ConfinedDir::openFolder(root, "");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(errNotThisFolder));
  EXPECT_FALSE(exists(root));
}

}  // namespace
}  // namespace qmr
