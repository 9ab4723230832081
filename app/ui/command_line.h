// command_line.h: what the program's arguments ask for. "--help" (or "-h") and "--version" ask
// for a text and nothing else: the program prints it and ends with status 0 before it makes
// the application, opens the core or shows a window. "--snapshot DIR" and "--record FILE" run a
// capture tool (capture_mode.h reads their values); either as the last argument asks for
// nothing. Any other argument is refused: the program names it, prints the usage to standard
// error and ends with status 2, also before the core opens.
//
// The program reads its arguments twice: once as given, before anything needs a display (Qt's
// own options, such as "-platform offscreen", and their values count as understood there), and
// once after QApplication has taken Qt's options out, for an option Qt left alone.
// Pure functions; any thread.
#pragma once

#include <QString>
#include <QStringList>

namespace qmr::app::CommandLine {

enum class Ask { Run, Help, Version, Refuse };

struct Reading {
  Ask ask = Ask::Run;
  QString refused;  // with Refuse: the first argument not understood
};

// `args[0]` is the program. The first "--help", "-h" or "--version" wins, wherever it stands
// (except as the value of "--snapshot" or "--record"); otherwise Refuse when any argument is
// not understood, else Run. With `qtOptionsThere`, QApplication's and QGuiApplication's own
// options ("-platform NAME", "--style=NAME", "-reverse", …) are understood too.
Reading read(const QStringList& args, bool qtOptionsThere = false);

// The help text, ending in a line feed.
QString usage();
// "quillmere: unknown option: --bogus" (an argument that begins with "-") or
// "quillmere: unexpected argument: foo", without a line feed.
QString refusal(const QString& argument);
// "Quillmere 0.1.0 (build 212)", or "Quillmere 0.1.0" without a build number; the version is
// AppVersion::orDefault of `version`.
QString versionText(const QString& version, const QString& build);
// The same for this program.
QString versionText();

}  // namespace qmr::app::CommandLine
