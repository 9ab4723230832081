#include "app/capture/capture_tools.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QProcessEnvironment>

#include "app/capture/progress.h"
#include "app/capture/snapshot_tool.h"
#include "app/model/app_model.h"

namespace qmr::app {

namespace Snapshots {
void run(AppModel& model, const QString& outputDir) {
  auto* tool = new SnapshotTool(model, outputDir, QProcessEnvironment::systemEnvironment());
  tool->start();  // the model owns it
}
}  // namespace Snapshots

namespace Recording {
void run(AppModel& model, const QString&) {
  writeProgress(kRecordPrefix,
                QStringLiteral("error: the demo recorder is not part of this build"));
  model.stop();
  QCoreApplication::exit(2);
}
}  // namespace Recording

}  // namespace qmr::app
