// What the program's arguments ask for, and the texts it prints for them.
#include "app/ui/command_line.h"

#include <gtest/gtest.h>

#include <vector>

namespace qmr::app {
namespace {

using CommandLine::Ask;

TEST(CommandLine, Readings) {
  struct Case {
    QStringList args;  // after the program
    Ask ask;
    QString refused;
  };
  const std::vector<Case> cases = {
      {{}, Ask::Run, ""},
      {{"--snapshot", "/tmp/shots"}, Ask::Run, ""},
      {{"--record", "/tmp/demo.mov"}, Ask::Run, ""},
      {{"--snapshot", "/tmp/shots", "--record", "/tmp/demo.mov"}, Ask::Run, ""},
      {{"--snapshot"}, Ask::Run, ""},            // last: asks for nothing
      {{"--snapshot", "--help"}, Ask::Run, ""},  // a directory named so
      {{"--record", "--bogus"}, Ask::Run, ""},
      {{"--help"}, Ask::Help, ""},
      {{"-h"}, Ask::Help, ""},
      {{"--version"}, Ask::Version, ""},
      {{"--version", "--help"}, Ask::Version, ""},
      {{"--bogus", "--help"}, Ask::Help, ""},
      {{"--snapshot", "/d", "--version"}, Ask::Version, ""},
      {{"--bogus"}, Ask::Refuse, "--bogus"},
      {{"-help"}, Ask::Refuse, "-help"},
      {{"--HELP"}, Ask::Refuse, "--HELP"},
      {{"--snapshot=/d"}, Ask::Refuse, "--snapshot=/d"},
      {{"stray", "--other"}, Ask::Refuse, "stray"},
      {{""}, Ask::Refuse, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.join(' ').toStdString());
    CommandLine::Reading r = CommandLine::read(QStringList{"quillmere"} + c.args);
    EXPECT_EQ(r.ask, c.ask);
    EXPECT_EQ(r.refused, c.refused);
  }
}

// Read before QApplication exists, Qt's options and their values are understood, so a refusal
// then is final and needs no display; after it, whatever Qt left is refused.
TEST(CommandLine, ReadingsWithQtsOptionsStillThere) {
  struct Case {
    QStringList args;
    Ask before;  // with Qt's options there
    Ask after;   // the same arguments read as if Qt had left them
  };
  const std::vector<Case> cases = {
      {{"-platform", "offscreen"}, Ask::Run, Ask::Refuse},
      {{"--platform", "offscreen", "--snapshot", "/d"}, Ask::Run, Ask::Refuse},
      {{"-style=fusion", "-reverse"}, Ask::Run, Ask::Refuse},
      {{"-qmljsdebugger=port:1234"}, Ask::Run, Ask::Refuse},
      {{"-platform", "offscreen", "stray"}, Ask::Refuse, Ask::Refuse},
      {{"--bogus"}, Ask::Refuse, Ask::Refuse},
      {{"-platformx"}, Ask::Refuse, Ask::Refuse},
      {{"-platform", "offscreen", "--version"}, Ask::Version, Ask::Version},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.join(' ').toStdString());
    EXPECT_EQ(CommandLine::read(QStringList{"quillmere"} + c.args, true).ask, c.before);
    EXPECT_EQ(CommandLine::read(QStringList{"quillmere"} + c.args, false).ask, c.after);
  }
}

TEST(CommandLine, Texts) {
  EXPECT_EQ(CommandLine::versionText("0.1.0", ""), "Quillmere 0.1.0");
  EXPECT_EQ(CommandLine::versionText("0.1.0", "212"), "Quillmere 0.1.0 (build 212)");
  EXPECT_EQ(CommandLine::versionText("", ""), "Quillmere 0.0.0");
  EXPECT_EQ(CommandLine::refusal("--bogus"), "quillmere: unknown option: --bogus");
  EXPECT_EQ(CommandLine::refusal("stray"), "quillmere: unexpected argument: stray");
  EXPECT_TRUE(
      CommandLine::usage().startsWith("Usage: quillmere [--snapshot DIR] [--record FILE]\n"));
  EXPECT_TRUE(CommandLine::usage().endsWith("\n"));
}

}  // namespace
}  // namespace qmr::app
