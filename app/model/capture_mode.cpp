/*
 * Reads the capture options from the arguments, then the recorder's variables from the
 * environment; read() settles `recording` first, because the lambda fetching the variables checks
 * it.
 */
#include "app/model/capture_mode.h"

namespace qmr::app {

std::optional<QString> argumentAfter(const QStringList& args, const QString& option) {
  // Index 0 is the program's name, never an option.
  for (qsizetype i = 1; i < args.size(); i++) {
    if (args[i] != option) continue;
    if (i + 1 < args.size()) return args[i + 1];
    return std::nullopt;
  }
  return std::nullopt;
}

CaptureMode CaptureMode::read(const QStringList& args, const QProcessEnvironment& env) {
  CaptureMode mode;
  mode.snapshotDir = argumentAfter(args, QStringLiteral("--snapshot"));
  mode.recordFile = argumentAfter(args, QStringLiteral("--record"));
  mode.recording = mode.recordFile.has_value();
  auto fromEnv = [&](const QString& name) -> std::optional<QString> {
    // contains() keeps a variable set to empty apart from an unset one.
    if (!mode.recording || !env.contains(name)) return std::nullopt;
    return env.value(name);
  };
  mode.token = fromEnv(QStringLiteral("QMR_REC_TOKEN"));
  mode.addFolderStart = fromEnv(QStringLiteral("QMR_REC_ADD"));
  return mode;
}

}  // namespace qmr::app
