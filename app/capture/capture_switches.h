// capture_switches.h: whether a capture tool was asked for on the command line. "--snapshot DIR"
// runs the screenshot tool into DIR, "--record FILE" the demo recorder into FILE; the argument
// after the first occurrence of the option counts, and an option that is the last argument
// asks for nothing. Read from the application's arguments once, on first use, and fixed for the
// life of the process. Any thread after QCoreApplication exists.
#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <optional>

namespace qmr::app {

// The argument that follows the first `option` in `args` (args[0] is the program); none when
// the option is missing or last.
std::optional<QString> argumentAfter(const QStringList& args, const QString& option);

namespace Snapshots {
std::optional<QString> outputDir();  // "--snapshot DIR"
}  // namespace Snapshots

namespace Recording {
std::optional<QString> outputURL();  // "--record FILE"
bool active();                       // a recording was asked for (or a test says so)
// The process environment, captured on first use; the recorder reads its variables here.
const QProcessEnvironment& env();
// While active: QMR_REC_TOKEN (empty when set empty), else none; none when not active.
std::optional<QString> token();
// While active: QMR_REC_ADD, the folder the "add folder" panel opens in; else none.
std::optional<QString> addFolderStart();
// Makes active() answer `on` (none: from the command line again). GUI thread of a test.
void setActiveForTest(std::optional<bool> on);
}  // namespace Recording

}  // namespace qmr::app
