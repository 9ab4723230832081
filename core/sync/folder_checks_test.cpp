#include "core/sync/folder_checks.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <vector>

#include "core/base/fd.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_files.h"

namespace qmr {
namespace {

using namespace std::string_literals;
using namespace std::chrono_literals;

const std::string kNoFolder = "No folder was chosen.";
const std::string kFullPath = "The folder must be a full path.";
const std::string kWholeDrive = "A whole drive cannot be synced. Choose a folder inside it.";
const std::string kHome =
    "Your whole home folder cannot be synced. Choose a folder inside it, such as Desktop or "
    "Documents.";
const std::string kData = "That folder holds Quillmere data and cannot be synced.";
const std::string kFile = "That is a file, not a folder.";
const std::string kTooSlow =
    "This folder is very large (it took too long to count). Syncing it will take a long time and "
    "use a lot of space on every machine.";
const std::string kTooMany =
    "This folder has more than 50000 files. Syncing it will take a long time and use a lot of "
    "space on every machine.";
const std::string kTooBig =
    "This folder is over 50 GB. Syncing it will take a long time and use a lot of space on every "
    "machine.";

std::string systemText(const std::string& folder) {
  return "System and application folders cannot be synced (" + folder + ").";
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A monotonic clock that moves `step` forward each time it is read, and counts the reads.
class SteppingClock final : public Clock {
 public:
  explicit SteppingClock(Duration step) : step(step) {}
  Time now() const override { return Time() + step * static_cast<int64_t>(reads++); }
  WallTime wallNow() const override { return WallTime(); }
  bool waitUntil(CondVar&, Lock&, Time) override { return false; }
  Timer afterFunc(Time, std::function<void()>) override { return Timer(); }
  uint64_t readCount() const { return reads; }

 private:
  Duration step;
  mutable uint64_t reads = 0;
};

void sparse(const std::string& path, int64_t size) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd) << path;
  ASSERT_EQ(::ftruncate(fd.get(), size), 0) << path;
}

// `count` files of one byte named "<prefix><n>" in `dir`, n from `from`.
void manyFiles(const std::string& dir, const std::string& prefix, int from, int count) {
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(d);
  for (int i = from; i < from + count; ++i) {
    std::string name = prefix + std::to_string(i);
    Fd f(::openat(d.get(), name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(f) << name;
    ASSERT_EQ(::write(f.get(), "x", 1), 1);
  }
}

int openDescriptors() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

TEST(SameOrInside, CleansAndIgnoresCase) {
  struct Case {
    const char* outer;
    const char* path;
    bool want;
  };
  const Case cases[] = {
      {"/a", "/a", true},           {"/a", "/A/b", true},      {"/A/", "/a", true},
      {"/a", "/ab", false},         {"/a/b", "/a", false},     {"/", "/x", true},
      {"/a/b/..", "/a/c", true},    {"/a//b", "/a/b/c", true}, {"/Ä", "/ä/x", true},
      {"/x/a", "/x/a/../b", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sameOrInside(c.outer, c.path), c.want) << c.outer << " " << c.path;
  }
}

TEST(SystemFolders, MacFoldersThenLinuxOnesThenHomeDotFolders) {
  const std::vector<std::string> want = {
      "/System",
      "/Library",
      "/usr",
      "/bin",
      "/sbin",
      "/private",
      "/Applications",
      "/home/u/Library",
      "/etc",
      "/boot",
      "/dev",
      "/proc",
      "/sys",
      "/run",
      "/var",
      "/lib",
      "/lib64",
      "/opt",
      "/home/u/.config",
      "/home/u/.local",
      "/home/u/.cache",
  };
  EXPECT_EQ(systemFolders("/home/u/"), want);
  const std::vector<std::string> noHome = {
      "/System", "/Library", "/usr", "/bin", "/sbin", "/private", "/Applications", "/etc", "/boot",
      "/dev",    "/proc",    "/sys", "/run", "/var",  "/lib",     "/lib64",        "/opt",
  };
  EXPECT_EQ(systemFolders(""), noHome);
}

class CheckPathTest : public testing::Test {
 protected:
  void SetUp() override {
    home = tmp.file("home");
    data = home + "/.local/share/Quillmere+";
    ASSERT_TRUE(makeDirs(data));
    ASSERT_TRUE(makeDirs(home + "/Documents"));
    ASSERT_TRUE(writeFile(home + "/notes.txt", "x"));
    ASSERT_TRUE(makeDirs(tmp.file("elsewhere/data")));
  }
  void link(const std::string& target, const std::string& at) {
    ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
  }

  TempDir tmp;
  std::string home;
  std::string data;
};

TEST_F(CheckPathTest, RefusalsInOrder) {
  link("/", tmp.file("to-root"));
  link(home, tmp.file("to-home"));
  link(data, tmp.file("to-data"));
  link(home + "/.local", tmp.file("to-local"));
  link("/etc", tmp.file("to-etc"));
  link("/etc/new-folder", tmp.file("dangling-to-etc"));
  link(tmp.file("nowhere"), tmp.file("dangling"));
  link(home + "/Documents", tmp.file("to-documents"));
  link("to-root", tmp.file("relative-to-root"));
  link(home + "/notes.txt", tmp.file("to-file"));

  struct Case {
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {"", kNoFolder},
      {"Documents", kFullPath},
      {"~/x", kFullPath},
      {"./x", kFullPath},
      {"/tmp/x\0/y"s, kFullPath},
      {home + "\0/Documents"s, kFullPath},
      {"/", kWholeDrive},
      {"//", kWholeDrive},
      {"/\\", kWholeDrive},
      {"/..", kWholeDrive},
      {tmp.file("to-root"), kWholeDrive},
      {tmp.file("relative-to-root"), kWholeDrive},
      {tmp.file("to-root") + "/", kWholeDrive},
      {home, kHome},
      {home + "/", kHome},
      {home + "/Documents/..", kHome},
      {tmp.file("to-home"), kHome},
      // Another spelling of home is not its bytes: the data directory inside it decides.
      {tmp.path() + "/HOME", kData},
      {data, kData},
      {data + "/sub", kData},
      {home + "/.local/share", kData},
      {upper(data), kData},
      {tmp.file("to-data"), kData},
      {tmp.file("to-data") + "/new", kData},
      {tmp.file("to-local"), kData},
      {"/etc/x", systemText("/etc")},
      {"/etc", systemText("/etc")},
      {"/applications", systemText("/Applications")},
      {"/Applications/Utilities", systemText("/Applications")},
      {"/private/tmp/x", systemText("/private")},
      {"/usr/local/src", systemText("/usr")},
      {"/var/tmp/x", systemText("/var")},
      {"/opt/tool", systemText("/opt")},
      {"/proc/self", systemText("/proc")},
      {"/boot/x", systemText("/boot")},
      {"/dev/shm/x", systemText("/dev")},
      {"/run/user/x", systemText("/run")},
      {"/sys/x", systemText("/sys")},
      {home + "/.config/app", systemText(home + "/.config")},
      {home + "/.cache", systemText(home + "/.cache")},
      {home + "/Library/x", systemText(home + "/Library")},
      {tmp.file("to-etc"), systemText("/etc")},
      {tmp.file("to-etc") + "/ssh", systemText("/etc")},
      {tmp.file("dangling-to-etc"), systemText("/etc")},
      {home + "/notes.txt", kFile},
      {tmp.file("to-file"), kFile},
      {tmp.file("dangling"), kFile},
      {home + "/Documents", ""},
      {home + "/Documents/", ""},
      {tmp.file("to-documents"), ""},
      {home + "/Documents/not-yet/made", ""},
      {"/tmp/qmr-no-such-folder/x", ""},
      {"/media/usb-stick", ""},
      {"/mnt/qmr-no-such-folder", ""},
      {"/srv/share", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(checkPath(c.path, data, home), c.want) << c.path;
  }
}

TEST_F(CheckPathTest, HomeInOtherCaseWithDataElsewhereNamesHomeLibrary) {
  const std::string otherData = tmp.file("elsewhere/data");
  EXPECT_EQ(checkPath(tmp.path() + "/HOME", otherData, home), systemText(home + "/Library"));
  // A folder holding the home folder, the same way.
  EXPECT_EQ(checkPath(tmp.path() + "/./", home + "/Documents/x", home), kData);
  EXPECT_EQ(checkPath(tmp.path(), tmp.file("elsewhere/data/x"), home), kData);
  EXPECT_EQ(checkPath(tmp.path(), "", home), systemText(home + "/Library"));
  EXPECT_EQ(checkPath(home, otherData, home), kHome);
}

TEST_F(CheckPathTest, DataDirectoryAsWrittenOrAsItLeads) {
  // A relative data directory is taken from the current directory.
  char* cwd = ::getcwd(nullptr, 0);
  ASSERT_NE(cwd, nullptr);
  ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
  std::string relativeData = checkPath(tmp.file("elsewhere/data/x"), "elsewhere/data", "");
  std::string relativeAround = checkPath(tmp.file("elsewhere"), "elsewhere/data", "");
  ASSERT_EQ(::chdir(cwd), 0);
  ::free(cwd);
  EXPECT_EQ(relativeData, kData);
  EXPECT_EQ(relativeAround, kData);

  // The data directory reached through a link: the real place is refused too.
  link(tmp.file("elsewhere/data"), tmp.file("data-link"));
  EXPECT_EQ(checkPath(tmp.file("elsewhere/data/sub"), tmp.file("data-link"), ""), kData);
  EXPECT_EQ(checkPath(tmp.file("elsewhere"), tmp.file("data-link"), ""), kData);
  EXPECT_EQ(checkPath(tmp.file("other"), tmp.file("data-link"), ""), "");
  // No data directory and no home: only the other tests apply.
  EXPECT_EQ(checkPath(data, "", ""), "");
  EXPECT_EQ(checkPath(home, "", ""), "");
}

TEST(DescribeContents, CountsDirectEntriesHiddenOnesToo) {
  TempDir tmp;
  const std::string dir = tmp.file("f");
  EXPECT_EQ(describeContents(dir), "");  // missing
  ASSERT_TRUE(makeDirs(dir));
  EXPECT_EQ(describeContents(dir), "");  // empty
  ASSERT_TRUE(writeFile(dir + "/.hidden", ""));
  EXPECT_EQ(describeContents(dir),
            "It already contains 1 item. It will be copied to your other devices too.");
  ASSERT_TRUE(makeDirs(dir + "/sub/deeper"));
  ASSERT_TRUE(writeFile(dir + "/sub/deeper/x", ""));
  ASSERT_TRUE(writeFile(dir + "/a.txt", ""));
  EXPECT_EQ(describeContents(dir),
            "It already contains 3 items. They will be copied to your other devices too.");
  EXPECT_EQ(describeContents(dir + "/a.txt"), "");  // a file
  EXPECT_EQ(describeContents(dir + "\0/x"s), "");
}

TEST(SizeUp, FileCountLimit) {
  TempDir tmp;
  const std::string dir = tmp.file("many");
  ASSERT_TRUE(makeDirs(dir));
  FakeClock clock;  // never moves: only the count decides
  manyFiles(dir, "f", 0, 49999);
  EXPECT_EQ(sizeUp(dir, clock), "");
  EXPECT_EQ(describeContents(dir),
            "It already contains 49999 items. They will be copied to your other devices too.");
  manyFiles(dir, "f", 49999, 1);
  EXPECT_EQ(sizeUp(dir, clock), kTooMany);
  // The walk stops at the limit: the clock was read once for the deadline, once for the
  // folder and once per entry up to the 50000th, whatever else the directory holds.
  manyFiles(dir, "g", 0, 100);
  SteppingClock counting(0ns);
  EXPECT_EQ(sizeUp(dir, counting), kTooMany);
  EXPECT_EQ(counting.readCount(), 2u + 50000u);
}

TEST(SizeUp, ByteLimitLinksAndSkippedFolders) {
  TempDir tmp;
  FakeClock clock;
  struct Case {
    std::string name;
    std::function<void(const std::string& dir)> make;
    std::string want;
  };
  const Case cases[] = {
      {"just under", [](const std::string& d) { sparse(d + "/big", kSizeUpBytes - 1); }, ""},
      {"exactly 50 GiB", [](const std::string& d) { sparse(d + "/big", kSizeUpBytes); }, kTooBig},
      {"summed over folders",
       [](const std::string& d) {
         ASSERT_TRUE(makeDirs(d + "/a/b"));
         sparse(d + "/a/one", kSizeUpBytes / 2);
         sparse(d + "/a/b/two", kSizeUpBytes / 2);
       },
       kTooBig},
      {"inside .git",
       [](const std::string& d) {
         ASSERT_TRUE(makeDirs(d + "/.git/objects"));
         sparse(d + "/.git/objects/pack", kSizeUpBytes * 2);
       },
       ""},
      {"inside node_modules",
       [](const std::string& d) {
         ASSERT_TRUE(makeDirs(d + "/src/node_modules"));
         sparse(d + "/src/node_modules/x", kSizeUpBytes);
       },
       ""},
      {"a .git file is a file", [](const std::string& d) { sparse(d + "/.git", kSizeUpBytes); },
       kTooBig},
      {"links are not followed",
       [](const std::string& d) {
         ASSERT_TRUE(makeDirs(d + "/../outside"));
         sparse(d + "/../outside/big", kSizeUpBytes);
         ASSERT_EQ(::symlink("../outside", (d + "/dir-link").c_str()), 0);
         ASSERT_EQ(::symlink("../outside/big", (d + "/file-link").c_str()), 0);
       },
       ""},
      {"a link loop ends",
       [](const std::string& d) {
         ASSERT_TRUE(makeDirs(d + "/a"));
         ASSERT_EQ(::symlink("..", (d + "/a/up").c_str()), 0);
         ASSERT_EQ(::symlink("self", (d + "/self").c_str()), 0);
         ASSERT_EQ(::symlink(".", (d + "/a/here").c_str()), 0);
       },
       ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string dir = tmp.file("case" + std::to_string(n++) + "/folder");
    ASSERT_TRUE(makeDirs(dir));
    c.make(dir);
    EXPECT_EQ(sizeUp(dir, clock), c.want) << c.name;
  }
}

TEST(SizeUp, PickedFolderMayBeALinkButNotAnIgnoredName) {
  TempDir tmp;
  FakeClock clock;
  ASSERT_TRUE(makeDirs(tmp.file("real")));
  sparse(tmp.file("real/big"), kSizeUpBytes);
  ASSERT_EQ(::symlink("real", tmp.file("picked").c_str()), 0);
  EXPECT_EQ(sizeUp(tmp.file("picked"), clock), kTooBig);
  ASSERT_TRUE(makeDirs(tmp.file("x/.git")));
  sparse(tmp.file("x/.git/big"), kSizeUpBytes);
  EXPECT_EQ(sizeUp(tmp.file("x/.git"), clock), "");
  EXPECT_EQ(sizeUp(tmp.file("x/.git/"), clock), "");
  EXPECT_EQ(sizeUp(tmp.file("missing"), clock), "");
  EXPECT_EQ(sizeUp(tmp.file("real/big"), clock), "");
}

TEST(SizeUp, UnreadableDirectoryIsSkipped) {
  TempDir tmp;
  FakeClock clock;
  const std::string dir = tmp.file("f");
  ASSERT_TRUE(makeDirs(dir + "/open/locked/deeper"));
  sparse(dir + "/open/locked/deeper/big", kSizeUpBytes);
  std::vector<std::string> asked;
  auto lockedOut = [&](std::string_view rel) {
    asked.emplace_back(rel);
    return rel == "open/locked" ? EACCES : 0;
  };
  EXPECT_EQ(sizeUp(dir, clock, lockedOut), "");
  EXPECT_EQ(asked, (std::vector<std::string>{"open", "open/locked"}));
  EXPECT_EQ(sizeUp(dir, clock), kTooBig);
}

TEST(SizeUp, TooSlowWhenTheClockPassesTwoSecondsBeforeAnEntry) {
  TempDir tmp;
  const std::string dir = tmp.file("f");
  ASSERT_TRUE(makeDirs(dir));
  // One read for the deadline, one for the folder (1 ms), then entry k is checked at k+1 ms:
  // the 2000th entry finds the clock past the deadline.
  manyFiles(dir, "f", 0, 1999);
  SteppingClock fine(1ms);
  EXPECT_EQ(sizeUp(dir, fine), "");
  manyFiles(dir, "f", 1999, 1);
  SteppingClock slow(1ms);
  EXPECT_EQ(sizeUp(dir, slow), kTooSlow);
}

// 3000 levels below the folder, each with a side folder holding a sparse file; the sizes add up
// to exactly 50 GiB only when every level was counted once. Every other level makes the side
// folder the one that continues, so whatever the directory order, many levels still have a
// folder to enter after their deepest branch: the walk must come back to them with a bounded
// number of descriptors. The paths are far longer than PATH_MAX.
class DeepTree : public testing::Test {
 protected:
  static constexpr int kLevels = 3000;
  static constexpr int64_t kEach = 17895697;  // 3000 * kEach = 50 GiB - 200

  static const char* next(int level) { return level % 2 ? "a" : "b"; }
  static const char* side(int level) { return level % 2 ? "b" : "a"; }

  void SetUp() override {
    root = tmp.file("deep");
    ASSERT_TRUE(makeDirs(root));
    Fd cur(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int i = 0; i < kLevels; ++i) {
      ASSERT_EQ(::mkdirat(cur.get(), next(i), 0755), 0);
      ASSERT_EQ(::mkdirat(cur.get(), side(i), 0755), 0);
      Fd s(::openat(cur.get(), side(i), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      Fd f(::openat(s.get(), "part", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
      ASSERT_EQ(::ftruncate(f.get(), kEach), 0);
      cur = Fd(::openat(cur.get(), next(i), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ASSERT_TRUE(cur);
    }
    bottom = std::move(cur);
  }
  // Level by level from the top: each level's only remaining folder moves up beside it before
  // it is removed, so no path ever gets long.
  void TearDown() override {
    bottom.reset();
    Fd base(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::string name = "deep";
    for (int i = 0; i <= kLevels; ++i) {
      Fd d(::openat(base.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!d) return;
      if (i == kLevels) {
        ::unlinkat(d.get(), "last", 0);
      } else {
        Fd s(::openat(d.get(), side(i), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ::unlinkat(s.get(), "part", 0);
        ::unlinkat(d.get(), side(i), AT_REMOVEDIR);
      }
      std::string up = i % 2 ? "level-odd" : "level-even";
      if (i < kLevels) ::renameat(d.get(), next(i), base.get(), up.c_str());
      ::unlinkat(base.get(), name.c_str(), AT_REMOVEDIR);
      name = up;
    }
  }
  void last(int64_t size) {
    Fd f(::openat(bottom.get(), "last", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_EQ(::ftruncate(f.get(), size), 0);
  }

  TempDir tmp;
  std::string root;
  Fd bottom;  // the deepest level's directory
};

TEST_F(DeepTree, EveryLevelCountedOnceWithFewDescriptors) {
  FakeClock clock;
  const int before = openDescriptors();
  int most = 0;
  size_t opened = 0;
  auto watch = [&](std::string_view) {
    // Checked every 50 directories: reading /proc for each of 6000 would dominate.
    if (++opened % 50 == 0) most = std::max(most, openDescriptors() - before);
    return 0;
  };
  last(199);
  EXPECT_EQ(sizeUp(root, clock, watch), "");
  EXPECT_EQ(opened, 2u * kLevels);
  EXPECT_LT(most, 80);
  last(200);
  EXPECT_EQ(sizeUp(root, clock), kTooBig);
}

}  // namespace
}  // namespace qmr
