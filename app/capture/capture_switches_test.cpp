/*
 * Checks the option search on made-up argument lists, then the process-wide switches on the test
 * program's own arguments. The switches keep their first answer for the life of the process, so
 * the last test depends on when the environment is first read and puts the override back at its
 * end.
 */
#include "app/capture/capture_switches.h"

#include <gtest/gtest.h>

#include <optional>

namespace qmr::app {
namespace {

TEST(CaptureSwitches, TheArgumentAfterTheFirstOccurrenceCounts) {
  struct Case {
    const char* name;
    QStringList args;
    std::optional<QString> dir;
  };
  const Case cases[] = {
      {"no option", {"quillmere"}, std::nullopt},
      {"a directory", {"quillmere", "--snapshot", "/tmp/shots"}, "/tmp/shots"},
      {"the option last", {"quillmere", "--snapshot"}, std::nullopt},
      {"the first occurrence wins", {"quillmere", "--snapshot", "a", "--snapshot", "b"}, "a"},
      {"the first is last-but-one", {"quillmere", "--snapshot", "--snapshot"}, "--snapshot"},
      {"the program's own name is no option", {"--snapshot", "x"}, std::nullopt},
      {"another option is no match", {"quillmere", "--snapshots", "x"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(argumentAfter(c.args, "--snapshot"), c.dir);
  }
}

TEST(CaptureSwitches, WithoutOptionsNoToolRuns) {
  // The test program is started without either option.
  EXPECT_FALSE(Snapshots::outputDir().has_value());
  EXPECT_FALSE(Recording::outputURL().has_value());
  EXPECT_FALSE(Recording::active());
}

TEST(CaptureSwitches, TheRecordersVariablesCountOnlyWhileARecordingRuns) {
  // Set before the environment is first read, which nothing else in this program does.
  qputenv("QMR_REC_TOKEN", "");
  qputenv("QMR_REC_ADD", "/srv/demo");
  // Recording is not active yet, so these two calls return before the environment is captured. The
  // copy is made by the first token() call after the override, when both variables are set.
  EXPECT_EQ(Recording::token(), std::nullopt);
  EXPECT_EQ(Recording::addFolderStart(), std::nullopt);
  Recording::setActiveForTest(true);
  EXPECT_TRUE(Recording::active());
  EXPECT_EQ(Recording::token(), QString(""));
  EXPECT_EQ(Recording::addFolderStart(), QString("/srv/demo"));
  // The override is a variable of the whole process and would otherwise carry over into a test
  // that runs later.
  Recording::setActiveForTest(std::nullopt);
  EXPECT_FALSE(Recording::active());
  EXPECT_EQ(Recording::addFolderStart(), std::nullopt);
}

}  // namespace
}  // namespace qmr::app
