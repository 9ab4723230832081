// folder_row.h: one folder this computer syncs, on the Folders page: its icon (its own, or the
// unavailable one when it is missing or out of reach), its label, its path as Format::path
// writes it (cut in the middle, the whole path as tooltip), its detail line (files, size, the
// other computers that have it), its status with its tone (PageRules::folderLook: "Needs
// access" without access), and a "More" menu, also its context menu: "Allow Access…" (only
// without access), "Show in Files", a divider, "Stop Syncing on This Computer…". set() updates it
// in place.
//
// Allow Access… opens the folder chooser at the folder; a chosen folder is granted access, a
// notice "That's a different folder" follows when it still does not cover this one, and
// accessChanged() asks the page to rebuild. Stop Syncing… is the page's to do: the row asks.
//
// GUI thread only; owned by its FormSection; the model and the access state outlive it.
#pragma once

#include <QWidget>

#include "app/model/core_model.h"
#include "app/model/folder_access.h"

class QAction;

namespace qmr::app {

class AppModel;
class ElidedLabel;
class FolderIcon;
class RowMenu;
class StatusLabel;

class FolderRow : public QWidget {
  Q_OBJECT

 public:
  FolderRow(AppModel& model, FolderAccess::Sandbox& access, QWidget* parent = nullptr);

  void set(const Folder& folder);
  const Folder& folder() const { return shown; }
  void allowAccess();

  FolderIcon* icon() const { return iconView; }
  ElidedLabel* labelText() const { return label; }
  ElidedLabel* pathText() const { return path; }
  ElidedLabel* detailText() const { return detail; }
  StatusLabel* status() const { return statusView; }
  RowMenu* menu() const { return more; }
  QAction* allowAccessAction() const { return allow; }  // hidden while access is held
  QAction* revealAction() const { return reveal; }
  QAction* stopAction() const { return stop; }

 signals:
  void stopRequested(const Folder& folder);
  void accessChanged();

 private:
  AppModel& model;
  FolderAccess::Sandbox& access;
  Folder shown;
  FolderIcon* iconView;  // children
  ElidedLabel* label;
  ElidedLabel* path;
  ElidedLabel* detail;
  StatusLabel* statusView;
  RowMenu* more;
  QAction* allow;  // children of the menu
  QAction* reveal;
  QAction* stop;
};

}  // namespace qmr::app
