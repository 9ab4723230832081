#include "app/ui/command_line.h"

#include "app/model/app_version.h"

namespace qmr::app::CommandLine {

Reading read(const QStringList& args) {
  Reading r;
  for (qsizetype i = 1; i < args.size(); ++i) {
    const QString& a = args[i];
    if (a == QLatin1String("--help") || a == QLatin1String("-h")) return {Ask::Help, {}};
    if (a == QLatin1String("--version")) return {Ask::Version, {}};
    if (a == QLatin1String("--snapshot") || a == QLatin1String("--record")) {
      ++i;  // its value, whatever it looks like
      continue;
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
