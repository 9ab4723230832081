/*
 * Builds real directory trees in a temporary folder, lists or walks them, and compares what was
 * reported with the exact set of paths expected. The walk tests share one visitor, which records
 * each listing under a lock and hands back the indexes of the subdirectories to enter, so the
 * visitor decides how far the walk goes down. Results land in sets, so the order in which workers
 * finish does not matter.
 */
#include "core/sync/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <set>

#include "core/base/mutex.h"
#include "core/base/safe_rel.h"
#include "core/sync/folder_state.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_files.h"

namespace qmr {
namespace {

Fd openDir(const std::string& path) {
  return Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

TEST(ListDir, SortedByteOrderWithTypesAndNoDots) {
  TempDir tmp;
  ASSERT_TRUE(writeFile(tmp.file("b"), ""));
  ASSERT_TRUE(writeFile(tmp.file("B"), ""));
  ASSERT_TRUE(writeFile(tmp.file("\xc3\xa9"), ""));
  ASSERT_TRUE(writeFile(tmp.file("a.txt"), ""));
  ASSERT_TRUE(makeDirs(tmp.file("a")));
  ASSERT_EQ(::symlink("a", tmp.file("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(tmp.file("fifo").c_str(), 0644), 0);
  Fd dir = openDir(tmp.path());
  DirList items;
  ASSERT_EQ(listDir(dir.get(), items), 0);
  std::vector<std::pair<std::string, int>> got;
  for (size_t i = 0; i < items.size(); i++) got.emplace_back(items[i].name, items[i].type);
  // Order is by unsigned byte, not locale: 'B' (0x42) precedes 'a' (0x61), a prefix precedes the
  // longer name, and the name starting with 0xc3 comes last.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, int>>{{"B", DT_REG},
                                                           {"a", DT_DIR},
                                                           {"a.txt", DT_REG},
                                                           {"b", DT_REG},
                                                           {"fifo", DT_FIFO},
                                                           {"link", DT_LNK},
                                                           {"\xc3\xa9", DT_REG}}));
  // Listing twice from the same descriptor gives the same.
  DirList again;
  // Reading a directory moves its descriptor's offset, so this matches only if listDir starts from
  // the beginning each time.
  ASSERT_EQ(listDir(dir.get(), again), 0);
  EXPECT_EQ(again.size(), items.size());
}

// Names are packed into one buffer: each keeps its bytes and length, and its view stays a C
// string, whatever its length beside its neighbours.
TEST(ListDir, NamesOfEveryLengthStayWholeAndUsableAsCStrings) {
  TempDir tmp;
  const std::vector<std::string> names = {"x", std::string(15, 'a'), std::string(16, 'b'),
                                          std::string(255, 'c'), "d e\xc3\xa9"};
  // Each file holds its own name, so its size equals the name's length, which differs for all five
  // (1, 15, 16, 255 and 5 bytes).
  for (const auto& n : names) ASSERT_TRUE(writeFile(tmp.file(n), n));
  Fd dir = openDir(tmp.path());
  DirList items;
  ASSERT_EQ(listDir(dir.get(), items), 0);
  ASSERT_EQ(items.size(), names.size());
  std::set<std::string> got;
  for (size_t i = 0; i < items.size(); i++) {
    const DirItem item = items[i];
    EXPECT_EQ(item.name.data()[item.name.size()], '\0');
    struct stat st;
    // The system call reads the packed name up to its NUL; without one it would run on into the
    // bytes that follow and look up the wrong path.
    ASSERT_EQ(::fstatat(dir.get(), item.name.data(), &st, AT_SYMLINK_NOFOLLOW), 0) << item.name;
    EXPECT_EQ(st.st_size, static_cast<off_t>(item.name.size()));
    EXPECT_EQ(item.type, DT_REG);
    got.emplace(item.name);
  }
  EXPECT_EQ(got, std::set<std::string>(names.begin(), names.end()));
}

// Collects what a walk reports, from any worker.
struct Collected {
  Mutex mu{"leaf"};
  std::set<std::string> dirs;
  std::set<std::string> failed;
  std::set<std::string> items;
};

// The callbacks keep a reference to `c`, so `c` must outlive the walk. The tests read the sets
// without the lock, but only after walkTree has returned.
WalkVisitor collector(Collected& c) {
  WalkVisitor v;
  v.dir = [&c](int, const std::string& rel, int, const DirList& items, std::vector<size_t>& enter) {
    Lock l(c.mu);
    c.dirs.insert(rel);
    for (size_t i = 0; i < items.size(); i++) {
      const std::string name(items[i].name);
      // The root's `rel` is empty, so its entries get no leading slash: "a" first, then "a/b"
      // below it.
      std::string p = rel.empty() ? name : rel + "/" + name;
      c.items.insert(p);
      // A symlink has type DT_LNK, so it is recorded but not entered, even when it points to a
      // directory.
      if (items[i].type == DT_DIR) enter.push_back(i);
    }
  };
  v.failed = [&c](int, const std::string& rel, int err) {
    Lock l(c.mu);
    // Path and errno share one string, so one comparison checks both: EACCES (13 on Linux) at
    // "a/b" gives "a/b:13".
    c.failed.insert(rel + ":" + std::to_string(err));
  };
  return v;
}

TEST(WalkTree, EveryThreadCountSeesTheSameTreeAndNeverFollowsLinks) {
  TempDir tmp;
  const std::string root = tmp.file("root");
  std::set<std::string> want;
  for (int a = 0; a < 6; a++) {
    for (int b = 0; b < 6; b++) {
      std::string d = "d" + std::to_string(a) + "/e" + std::to_string(b);
      ASSERT_TRUE(makeDirs(root + "/" + d));
      // Inserted six times for each `a`, kept once. With the link and the FIFO, `want` ends up
      // with 6 + 36 directories, 108 files and 2 more: 152 paths.
      want.insert("d" + std::to_string(a));
      want.insert(d);
      for (int f = 0; f < 3; f++) {
        ASSERT_TRUE(writeFile(root + "/" + d + "/f" + std::to_string(f), "x"));
        want.insert(d + "/f" + std::to_string(f));
      }
    }
  }
  ASSERT_TRUE(makeDirs(tmp.file("outside")));
  ASSERT_TRUE(writeFile(tmp.file("outside/secret"), "x"));
  ASSERT_EQ(::symlink(tmp.file("outside").c_str(), (root + "/dirlink").c_str()), 0);
  ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0644), 0);
  want.insert("dirlink");
  want.insert("fifo");
  Fd dir = openDir(root);
  for (int threads : {1, 2, 4, 16}) {
    SCOPED_TRACE(threads);
    Collected c;
    walkTree(dir.get(), threads, collector(c));
    EXPECT_EQ(c.items, want);
    EXPECT_TRUE(c.failed.empty());
    EXPECT_EQ(c.dirs.size(), 1u + 6u + 36u);
    EXPECT_FALSE(c.items.contains("dirlink/secret"));
  }
}

// Wider than the room a walker keeps for a listing (64 KiB of names), with directories waiting
// below it: the walkers let that room go and grow it again as they pass, and still see every
// path once.
TEST(WalkTree, AWideTreeIsWalkedWholeWhileItsRoomIsLetGo) {
  TempDir tmp;
  const std::string root = tmp.file("root");
  // The padding makes names of 62 to 65 bytes, so 1,100 of them take 70,390 bytes, over the 65,536
  // that a walker keeps. Shorter padding or fewer entries could fall below that and miss the case.
  const std::string pad(60, 'w');
  auto wide = [&pad](const char* prefix, int n) { return prefix + std::to_string(n) + pad; };
  std::set<std::string> want;
  for (int d = 0; d < 1100; d++) {
    std::string name = wide("d", d);
    ASSERT_TRUE(makeDirs(root + "/" + name));
    want.insert(name);
  }
  // Below the wide directory, another wide one and a deep chain, so the stack grows again
  // after it has drained.
  for (int f = 0; f < 1100; f++) {
    std::string p = wide("d", 7) + "/" + wide("f", f);
    ASSERT_TRUE(writeFile(root + "/" + p, "x"));
    want.insert(p);
  }
  // These are directories, so each one also waits to be opened, while the files above only make a
  // listing wide.
  for (int e = 0; e < 1100; e++) {
    std::string p = wide("d", 1099) + "/" + wide("e", e);
    ASSERT_TRUE(makeDirs(root + "/" + p));
    want.insert(p);
  }
  std::string chain = wide("d", 500);
  for (int depth = 0; depth < 20; depth++) {
    chain += "/c";
    ASSERT_TRUE(makeDirs(root + "/" + chain));
    want.insert(chain);
  }
  Fd dir = openDir(root);
  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    Collected c;
    walkTree(dir.get(), threads, collector(c));
    EXPECT_EQ(c.items, want);
    EXPECT_TRUE(c.failed.empty());
    EXPECT_EQ(c.dirs.size(), 1u + 1100u + 1100u + 20u);
  }
}

TEST(WalkTree, ADirectoryThatCannotBeOpenedIsReportedNotWalked) {
  TempDir tmp;
  ASSERT_TRUE(makeDirs(tmp.file("a/b/c")));
  ASSERT_TRUE(makeDirs(tmp.file("z")));
  ASSERT_TRUE(writeFile(tmp.file("a/b/c/f"), "x"));
  Fd dir = openDir(tmp.path());
  Collected c;
  WalkVisitor v = collector(c);
  // The hook supplies the error, so the outcome does not depend on file permissions, which root
  // bypasses.
  v.openErrorForTest = [](std::string_view rel) { return rel == "a/b" ? EACCES : 0; };
  walkTree(dir.get(), 4, v);
  EXPECT_EQ(c.failed, (std::set<std::string>{"a/b:" + std::to_string(EACCES)}));
  // "a/b" was not opened, so `dir` did not run for it, and "a/b/c" was not found because its
  // parent was not listed. "a/b" itself is still in c.items, from the listing of "a".
  EXPECT_EQ(c.dirs, (std::set<std::string>{"", "a", "z"}));

  Collected rootOnly;
  WalkVisitor r = collector(rootOnly);
  r.openErrorForTest = [](std::string_view rel) { return rel.empty() ? EIO : 0; };
  walkTree(dir.get(), 4, r);
  // The root's path is empty, so the entry begins with the colon. Without a listing of the root
  // there is nothing to enter.
  EXPECT_EQ(rootOnly.failed, (std::set<std::string>{":" + std::to_string(EIO)}));
  EXPECT_TRUE(rootOnly.dirs.empty());
}

// Removes what `name` holds below `parent`, descriptor by descriptor (paths past PATH_MAX).
void removeDeep(int parent, const char* name) {
  // Each name is resolved against its parent's descriptor, so no call sees more than one
  // component. O_NOFOLLOW refuses a symlink. One descriptor stays open per level during the
  // recursion.
  int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    Fd dir(fd);
    DirList items;
    (void)listDir(dir.get(), items);
    for (size_t n = 0; n < items.size(); n++) {
      const DirItem i = items[n];
      // Contents go first, since only an empty directory can be removed. A link to a directory is
      // DT_LNK and is itself unlinked.
      if (i.type == DT_DIR)
        removeDeep(dir.get(), i.name.data());
      else
        ::unlinkat(dir.get(), i.name.data(), 0);
    }
  }
  ::unlinkat(parent, name, AT_REMOVEDIR);
}

TEST(WalkTree, PathsLongerThanPathMaxAreWalkedAndScannedWithinTheirBound) {
  TempDir tmp;
  const std::string root = tmp.file("folder");
  ASSERT_TRUE(makeDirs(root));
  const std::string part(200, 'n');
  std::string deepest;
  {
    Fd cur = openDir(root);
    // 30 names of 200 bytes and 29 slashes make 6,029 bytes, past Linux's PATH_MAX of 4,096, so
    // the tree is built relative to the descriptor of the level above.
    for (int i = 0; i < 30; i++) {
      ASSERT_EQ(::mkdirat(cur.get(), part.c_str(), 0755), 0);
      cur = Fd(::openat(cur.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ASSERT_TRUE(cur);
      deepest += (deepest.empty() ? "" : "/") + part;
    }
    Fd f(::openat(cur.get(), "bottom", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(f);
    ASSERT_EQ(::write(f.get(), "xyz", 3), 3);
  }
  ASSERT_GT(deepest.size(), size_t{PATH_MAX});
  Fd dir = openDir(root);
  Collected c;
  walkTree(dir.get(), 4, collector(c));
  EXPECT_TRUE(c.items.contains(deepest + "/bottom"));
  EXPECT_TRUE(c.failed.empty());

  // The scan indexes what lies within a path's bound (kMaxRelBytes) and names the first
  // directory past it, whose contents it leaves out.
  FakeClock clock;
  auto fs = FolderState::create(tmp.file("data"), "MEMEMEMEMEMEMEME",
                                Folder{"f1", "Deep", root, ""}, {}, clock);
  clock.setWall(std::chrono::system_clock::now() + std::chrono::hours(1));  // files settled
  fs->scan();
  auto files = fs->snapshot();
  const size_t within = (kMaxRelBytes + 1) / (part.size() + 1);  // 20 levels, 4,019 bytes
  // Directories are entries too, so 20 levels give 20; the bottom file lies past the bound.
  EXPECT_EQ(files.size(), within);
  EXPECT_TRUE(files.contains(deepest.substr(0, within * (part.size() + 1) - 1)));
  // Level 21 alone is counted, not the nine directories and the file below it. The ellipsis takes
  // three bytes in UTF-8, hence the 3 taken off the example's limit.
  EXPECT_EQ(fs->Notice(), "1 file is not synced because of its name, e.g. “" +
                              part.substr(0, kMaxExampleBytes - 3) + "…”");
  fs->join();
  removeDeep(dir.get(), part.c_str());
}

}  // namespace
}  // namespace qmr
