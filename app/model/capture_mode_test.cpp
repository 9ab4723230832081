/*
 * Feeds argument lists and environments to argumentAfter() and CaptureMode::read(). The first test
 * checks both with the same rows, the last how the recorder's variables depend on --record.
 */
#include "app/model/capture_mode.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <optional>

namespace qmr::app {
namespace {

TEST(CaptureSwitches, TheArgumentAfterTheFirstOccurrenceCounts) {
  struct Case {
    const char* name;
    QStringList args;
    std::optional<QString> dir;
  };
  // The value is taken as it stands: with --snapshot twice in a row, the second is the directory.
  // Matching needs the whole word, so --snapshots is passed over.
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
    EXPECT_EQ(CaptureMode::read(c.args, {}).snapshotDir, c.dir);
  }
}

TEST(CaptureSwitches, WithoutOptionsNoToolRuns) {
  // The test program is started without either option.
  CaptureMode mode =
      CaptureMode::read(QCoreApplication::arguments(), QProcessEnvironment::systemEnvironment());
  EXPECT_FALSE(mode.snapshotDir.has_value());
  EXPECT_FALSE(mode.recordFile.has_value());
  EXPECT_FALSE(mode.recording);
  EXPECT_FALSE(mode.capturing());
}

TEST(CaptureSwitches, TheRecordersVariablesCountOnlyWhileARecordingRuns) {
  QProcessEnvironment env;
  // Set but empty: a recording must see "" and not none.
  env.insert("QMR_REC_TOKEN", "");
  env.insert("QMR_REC_ADD", "/srv/demo");
  CaptureMode plain = CaptureMode::read({"quillmere"}, env);
  EXPECT_EQ(plain.token, std::nullopt);
  EXPECT_EQ(plain.addFolderStart, std::nullopt);
  CaptureMode shots = CaptureMode::read({"quillmere", "--snapshot", "/tmp/shots"}, env);
  // Either tool makes capturing() true, but the variables follow `recording` alone, so /srv/demo
  // is ignored here.
  EXPECT_TRUE(shots.capturing());
  EXPECT_FALSE(shots.recording);
  EXPECT_EQ(shots.addFolderStart, std::nullopt);
  CaptureMode rec = CaptureMode::read({"quillmere", "--record", "/tmp/demo.mp4"}, env);
  EXPECT_EQ(rec.recordFile, QString("/tmp/demo.mp4"));
  EXPECT_TRUE(rec.recording);
  EXPECT_TRUE(rec.capturing());
  // An optional without a value is not equal to a QString, so this proves the empty token was
  // kept.
  EXPECT_EQ(rec.token, QString(""));
  EXPECT_EQ(rec.addFolderStart, QString("/srv/demo"));
  // A recording without the variables leaves both fields at none.
  CaptureMode bare = CaptureMode::read({"quillmere", "--record", "/tmp/demo.mp4"}, {});
  EXPECT_EQ(bare.token, std::nullopt);
  EXPECT_EQ(bare.addFolderStart, std::nullopt);
}

}  // namespace
}  // namespace qmr::app
