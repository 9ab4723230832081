// capture_switches.h: whether a capture tool was asked for on the command line. "--snapshot DIR"
// runs the screenshot tool into DIR, "--record FILE" the demo recorder into FILE; the argument
// after the first occurrence of the option counts, and an option that is the last argument
// asks for nothing. Read from the application's arguments once, on first use, and fixed for the
// life of the process. Any thread after QCoreApplication exists.
#pragma once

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
bool active();                       // a recording was asked for
}  // namespace Recording

}  // namespace qmr::app
