#include "app/capture/capture_switches.h"

#include <QCoreApplication>

namespace qmr::app {

std::optional<QString> argumentAfter(const QStringList& args, const QString& option) {
  for (qsizetype i = 1; i < args.size(); i++) {
    if (args[i] != option) continue;
    if (i + 1 < args.size()) return args[i + 1];
    return std::nullopt;
  }
  return std::nullopt;
}

namespace Snapshots {
std::optional<QString> outputDir() {
  static const std::optional<QString> dir =
      argumentAfter(QCoreApplication::arguments(), QStringLiteral("--snapshot"));
  return dir;
}
}  // namespace Snapshots

namespace Recording {
std::optional<QString> outputURL() {
  static const std::optional<QString> file =
      argumentAfter(QCoreApplication::arguments(), QStringLiteral("--record"));
  return file;
}
bool active() { return outputURL().has_value(); }
}  // namespace Recording

}  // namespace qmr::app
