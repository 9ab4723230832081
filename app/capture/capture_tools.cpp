#include "app/capture/capture_tools.h"

#include <unistd.h>

#include <QByteArray>
#include <QCoreApplication>

#include "app/model/app_model.h"

namespace qmr::app {
namespace {

// One line in one write, as every progress line of the tools; then the model stops (the core
// closes and writes its state), and the event loop ends with `status`, which main() returns.
void failTool(AppModel& model, const char* prefix, const QString& message,
                           int status) {
  QByteArray line = QByteArray(prefix) + "error: " + message.toUtf8() + "\n";
  (void)!::write(2, line.constData(), size_t(line.size()));
  model.stop();
  QCoreApplication::exit(status);
}

}  // namespace

namespace Snapshots {
void run(AppModel& model, const QString&) {
  failTool(model, "snapshot: ", QStringLiteral("the screenshot tool is not part of this build"),
           2);
}
}  // namespace Snapshots

namespace Recording {
void run(AppModel& model, const QString&) {
  failTool(model, "record: ", QStringLiteral("the demo recorder is not part of this build"), 2);
}
}  // namespace Recording

}  // namespace qmr::app
