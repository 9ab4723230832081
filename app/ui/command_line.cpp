#include "app/ui/command_line.h"

#include "app/model/app_version.h"

#include <array>
#include <string_view>

namespace qmr::app::CommandLine {

namespace {

// What a Qt option takes after it: nothing, a value as the next argument, or none at all
// because `arg` is not one of Qt's.
enum class QtOption { None, Flag, WithValue };

// Qt's options on Linux, each with one or two leading dashes; those with a value also as
// "-name=value".
QtOption qtOption(const QString& arg) {
  static constexpr std::array<std::string_view, 13> kWithValue = {
      "platform",    "platformpluginpath", "platformtheme", "plugin",  "qwindowgeometry",
      "qwindowicon", "qwindowtitle",       "session",       "display", "geometry",
      "style",       "stylesheet",         "name"};
  static constexpr std::array<std::string_view, 6> kFlags = {
      "reverse", "widgetcount", "nograb", "dograb", "sync", "qmljsdebugger"};
  if (!arg.startsWith(u'-') || arg.size() < 2) return QtOption::None;
  QString name = arg.mid(arg.startsWith(QLatin1String("--")) ? 2 : 1);
  const qsizetype eq = name.indexOf(u'=');
  const bool valueInline = eq >= 0;
  if (valueInline) name.truncate(eq);
  const std::string text = name.toStdString();
  for (std::string_view n : kWithValue) {
    if (text == n) return valueInline ? QtOption::Flag : QtOption::WithValue;
  }
  for (std::string_view n : kFlags) {
    if (text == n) return QtOption::Flag;  // "-qmljsdebugger=port:…" takes its value inline
  }
  return QtOption::None;
}

}  // namespace

Reading read(const QStringList& args, bool qtOptionsThere) {
  Reading r;
  for (qsizetype i = 1; i < args.size(); ++i) {
    const QString& a = args[i];
    if (a == QLatin1String("--help") || a == QLatin1String("-h")) return {Ask::Help, {}};
    if (a == QLatin1String("--version")) return {Ask::Version, {}};
    if (a == QLatin1String("--snapshot") || a == QLatin1String("--record")) {
      ++i;  // its value, whatever it looks like
      continue;
    }
    if (qtOptionsThere) {
      QtOption q = qtOption(a);
      if (q == QtOption::WithValue) ++i;
      if (q != QtOption::None) continue;
    }
    if (r.ask != Ask::Refuse) r = {Ask::Refuse, a};
  }
  return r;
}

QString usage() {
  return QStringLiteral(
      "Usage: quillmere [--snapshot DIR] [--record FILE]\n"
      "Keeps the folders you choose the same on every computer.\n"
      "\n"
      "Options:\n"
      "  --snapshot DIR  picture every screen into DIR (PNG files, light and dark), then quit\n"
      "  --record FILE   play the demo session and film it into FILE, then quit\n"
      "  -h, --help      show this help and quit\n"
      "  --version       show the version and quit\n"
      "\n"
      "Environment:\n"
      "  QMR_DATA        the data directory (default: ~/.local/share/Quillmere+)\n"
      "  QMR_SERVICE     the address of the coordination service\n"
      "  QMR_NO_LISTEN   1: open no network port\n");
}

QString refusal(const QString& argument) {
  return (argument.startsWith(u'-') ? QStringLiteral("quillmere: unknown option: ")
                                    : QStringLiteral("quillmere: unexpected argument: ")) +
         argument;
}

QString versionText(const QString& version, const QString& build) {
  QString text = QStringLiteral("Quillmere ") + AppVersion::orDefault(version);
  if (!build.isEmpty()) text += QStringLiteral(" (build ") + build + u')';
  return text;
}

QString versionText() { return versionText(AppVersion::version(), AppVersion::build()); }

}  // namespace qmr::app::CommandLine
