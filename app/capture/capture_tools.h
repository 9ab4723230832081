// capture_tools.h: the entry points of the two capture tools, started by the shell after the
// app model when the capture mode (capture_mode.h) names their output. Each runs on the GUI
// thread from the event loop. On success a tool asks the application to quit; on failure it
// writes a line beginning with its prefix ("snapshot: ", "record: ") to standard error, stops
// the model (closing the core) and ends the event loop, and so the process, with a status from
// 2 on.
//
// The screenshot tool is snapshot_tool.h, the demo recorder demo_script.h.
#pragma once

#include <QString>

namespace qmr::app {

class AppModel;

namespace Snapshots {
void run(AppModel& model, const QString& outputDir);
}  // namespace Snapshots

namespace Recording {
void run(AppModel& model, const QString& outputFile);
}  // namespace Recording

}  // namespace qmr::app
