/*
 * Finds the capture options among the program's arguments and answers the recorder's environment
 * variables. The options and the environment are kept in function-local statics, so the first call
 * fixes them. The test override changes only what active() says, and through it whether the
 * variables are answered.
 */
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
namespace {
// While empty, the command line decides. A held false switches recording off even when the option
// was given.
std::optional<bool> forced;

std::optional<QString> fromEnv(const QString& name) {
  // active() is asked first, so a call outside a recording returns before env() takes its one-time
  // copy of the environment.
  if (!active() || !env().contains(name)) return std::nullopt;
  return env().value(name);
}
}  // namespace

bool active() { return forced ? *forced : outputURL().has_value(); }

const QProcessEnvironment& env() {
  static const QProcessEnvironment captured = QProcessEnvironment::systemEnvironment();
  return captured;
}

std::optional<QString> token() { return fromEnv(QStringLiteral("QMR_REC_TOKEN")); }
std::optional<QString> addFolderStart() { return fromEnv(QStringLiteral("QMR_REC_ADD")); }

void setActiveForTest(std::optional<bool> on) { forced = on; }
}  // namespace Recording

}  // namespace qmr::app
