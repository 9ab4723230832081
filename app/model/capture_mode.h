// capture_mode.h: whether this run of the app was asked for a capture tool, and what the views
// do differently while one runs. "--snapshot DIR" runs the screenshot tool into DIR, "--record
// FILE" the demo recorder into FILE; the argument after the first occurrence of the option
// counts, and an option that is the last argument asks for nothing. While a recording runs the
// recorder's variables count too: QMR_REC_TOKEN (the test sign-in's token, empty when set
// empty) and QMR_REC_ADD (the folder the "add folder" panel opens in).
//
// main() reads it once, after QApplication has taken Qt's own options out of the arguments, and
// hands it to the shell, which hands it on to the views that ask; it is fixed for the life of
// the process. A plain value (the views keep copies); any thread.
#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <optional>

namespace qmr::app {

// The argument that follows the first `option` in `args` (args[0] is the program); none when
// the option is missing or last.
std::optional<QString> argumentAfter(const QStringList& args, const QString& option);

struct CaptureMode {
  std::optional<QString> snapshotDir;  // "--snapshot DIR": the shell starts the screenshot tool
  std::optional<QString> recordFile;   // "--record FILE": the shell starts the demo recorder
  // The views act as for the demo recorder (they tag the controls it presses, the tools' own
  // rules below). Set with recordFile; a test sets it alone, with no recorder started.
  bool recording = false;
  std::optional<QString> token;           // while recording: QMR_REC_TOKEN, else none
  std::optional<QString> addFolderStart;  // while recording: QMR_REC_ADD, else none

  // A capture tool runs (or the views act as if): windows close and reopen without asking,
  // and a test sign-in shows as "email".
  bool capturing() const { return snapshotDir.has_value() || recording; }

  // What `args` (args[0] is the program) and `env` ask for.
  static CaptureMode read(const QStringList& args, const QProcessEnvironment& env);
};

}  // namespace qmr::app
