// folder_chooser.h: the open panel that lets the user pick a folder. choose() shows it without
// blocking (a window-modal QFileDialog opened with open(), Qt's own dialog, so no desktop
// portal can hold the app up) and calls `done` once: with the chosen folder's path, or none when
// the user cancelled. `done` may run after the caller's widget is gone: callers hold a QPointer.
//
// Tests replace the chooser with setChooser to answer at once.
// GUI thread only.
#pragma once

#include <QString>
#include <functional>
#include <optional>

class QWidget;

namespace qmr::app {

struct FolderRequest {
  QString prompt;         // the accept button's text ("Sync This Folder", "Allow Access")
  QString message;        // the panel's explanation, shown as its title
  QString startDir;       // the folder it opens in
  bool canCreate = true;  // the user may make a new folder in it
};

class FolderChooser {
 public:
  virtual ~FolderChooser() = default;
  virtual void choose(QWidget* parent, const FolderRequest& request,
                      std::function<void(std::optional<QString> folder)> done) = 0;
};

namespace OpenPanels {

// The chooser in use: the file dialog unless a test set its own.
FolderChooser& chooser();
// Replaces the chooser; null restores the dialog. The caller keeps `c` alive while it is set.
void setChooser(FolderChooser* c);

}  // namespace OpenPanels

}  // namespace qmr::app
