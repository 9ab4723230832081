/*
 * Checks the size limit, the replacement of an older ".old" file and the file modes of rotateLog
 * and openLogFile on real files. Each case works in a temporary directory of its own, so no log is
 * left over from another. The mode tests set the umask and loosen the mode first, so that a result
 * of 0600 must come from the code under test.
 */
#include "core/bridge/log_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/support/fails_with.h"
#include "tests/support/temp_dir.h"
#include "tests/support/umask_guard.h"

namespace qmr {
namespace {

using qmr::testing::FailsWith;

namespace fs = std::filesystem;

// Truncates an existing file but keeps its mode. The temporary stream closes at the end of the
// statement, so the bytes are written before the next step.
void writeSized(const std::string& path, size_t size, char fill) {
  std::ofstream(path, std::ios::binary) << std::string(size, fill);
}

TEST(LogFile, RotatesOnlyAboveTheLimit) {
  struct Case {
    size_t size;
    bool oldBefore;
    bool rotated;
  };
  // 4194304 equals the limit and stays; 4194305 is the first size that moves.
  const Case cases[] = {
      {0, false, false},      {4194304, false, false}, {4194304, true, false},
      {4194305, false, true}, {4194305, true, true},  // replaces the earlier ".old"
  };
  for (const auto& c : cases) {
    TempDir tmp;
    std::string log = tmp.path() + "/qmrbox.log";
    std::string old = log + ".old";
    writeSized(log, c.size, 'n');
    // Ten bytes, unlike any log size in the table, so the size alone tells which file is at ".old"
    // afterwards.
    if (c.oldBefore) writeSized(old, 10, 'o');
    rotateLog(tmp.path());
    SCOPED_TRACE(::testing::Message() << c.size << " old before: " << c.oldBefore);
    if (c.rotated) {
      EXPECT_FALSE(fs::exists(log));
      ASSERT_TRUE(fs::exists(old));
      EXPECT_EQ(fs::file_size(old), c.size);
    } else {
      EXPECT_EQ(fs::file_size(log), c.size);
      EXPECT_EQ(fs::exists(old), c.oldBefore);
      if (c.oldBefore) {
        EXPECT_EQ(fs::file_size(old), 10u);
      }
    }
  }
}

TEST(LogFile, NoLogNothingToRotate) {
  TempDir tmp;
  rotateLog(tmp.path());
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// The log names the user's files: whatever the umask, only the user may read it, an earlier
// log readable by others included, and its rotated copy too.
TEST(LogFile, OpensForAppendWithMode0600) {
  // None of these masks takes a bit from 0600: even 0600 & ~077 is 0600.
  for (mode_t mask : {mode_t(022), mode_t(0), mode_t(077)}) {
    SCOPED_TRACE(mask);
    UmaskGuard umask(mask);
    TempDir tmp;
    std::string log = tmp.path() + "/qmrbox.log";
    writeSized(log, 3, 'x');
    ASSERT_EQ(::chmod(log.c_str(), 0644), 0);
    auto fd = openLogFile(tmp.path());
    ASSERT_TRUE(fd.has_value());
    ASSERT_EQ(::write(fd->get(), "yz", 2), 2);
    std::ifstream in(log);
    std::string got((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(got, "xxxyz");
    struct stat st;
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    TempDir fresh;
    auto made = openLogFile(fresh.path());
    ASSERT_TRUE(made.has_value());
    ASSERT_EQ(::stat((fresh.path() + "/qmrbox.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // openLogFile has just set 0600, so the mode is loosened again to make rotateLog tighten it
    // itself.
    ASSERT_EQ(::chmod(log.c_str(), 0644), 0);
    writeSized(log, kLogRotateAbove + 1, 'x');
    rotateLog(tmp.path());
    ASSERT_EQ(::stat((log + ".old").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST(LogFile, OpenFailureIsReported) {
  // O_CREAT makes the file but not its directory, so the open fails with ENOENT.
  auto fd = openLogFile("/nonexistent-qmr-dir");
  ASSERT_FALSE(fd.has_value());
  EXPECT_THAT(fd, FailsWith(Code::NotFound, "open qmrbox.log: No such file or directory"));
}

}  // namespace
}  // namespace qmr
