#include "app/capture/capture_tools.h"

#include <QProcessEnvironment>

#include "app/capture/demo_script.h"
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
void run(AppModel& model, const QString& outputFile) {
  auto* script = new DemoScript(model, outputFile, QProcessEnvironment::systemEnvironment());
  script->start();  // the model owns it
}
}  // namespace Recording

}  // namespace qmr::app
