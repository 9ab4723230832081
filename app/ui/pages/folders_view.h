// folders_view.h: the Folders page: the folders this computer syncs and those the account's
// other computers offer, built from the model's snapshot each time it publishes one. Up to four
// sections, in order, each only when its condition holds: the not-connected warning
// (PageRules::showsNotConnected, tested at each build: the page sets no timer), the empty state
// with "Add Folder…" (no folders and no offers), "On This Computer" (one FolderRow per folder) and
// "On Your Other Computers" (one AvailableRow per offer). The introduction line is the footer
// of the first list shown. Above them, the "Add Folder" button (tooltip "Add a folder to sync").
//
// Add: the folder chooser ("Sync This Folder"); the chosen folder goes through the sandbox rule
// (a notice "This folder can't be synced"), is granted access, and is checked by "check_folder"
// synchronously (the core bounds it to about 2 s; a failed call ends the flow silently). A
// problem is a notice "This folder can't be synced"; a note asks "Sync “NAME”?" with "Sync";
// then "add_folder" runs through the model. Stop Syncing… asks (destructive "Stop Syncing"),
// runs "remove_folder" and then gives up the access no listed folder needs. Sync Here… opens
// the JoinSheet for the offer as shown then, window-modal.
//
// GUI thread only; owned by the main view, which makes it while the page is selected; the model
// and the access state outlive it. Alerts go through the model; its actions and completions
// never touch the page.
#pragma once

#include <QPointer>
#include <QWidget>

#include "app/model/capture_mode.h"
#include "app/model/core_model.h"
#include "app/model/folder_access.h"

class QPushButton;
class QToolButton;

namespace qmr::app {

class AppModel;
class AvailableRow;
class FolderRow;
class FormPage;
class FormSection;
class JoinSheet;
class WarningRow;

class FoldersView : public QWidget {
  Q_OBJECT

 public:
  explicit FoldersView(AppModel& model, QWidget* parent = nullptr,
                       FolderAccess::Sandbox& access = FolderAccess::current(),
                       const CaptureMode& capture = {});
  ~FoldersView() override;  // here, where JoinSheet is complete

  // The add flow: the chooser, then added() with the chosen folder.
  void add();
  // The checks and the add for a chosen folder.
  void added(const QString& path);
  // Asks to stop syncing `folder` on this computer.
  void stop(const Folder& folder);
  // Opens the join sheet for `offer`.
  void join(const AvailableFolder& offer);
  // Builds the sections from the model's state now.
  void rebuild();

  FormPage* form() const { return page; }
  FormSection* warningSection() const { return warning; }
  FormSection* emptySection() const { return empty; }
  FormSection* mineSection() const { return mine; }
  FormSection* offersSection() const { return offers; }
  FolderRow* folderRow(const QString& id) const;
  AvailableRow* offerRow(const QString& id) const;
  QToolButton* addButton() const { return toolbarAdd; }
  QPushButton* emptyAddButton() const { return emptyAdd; }
  JoinSheet* joinSheet() const;  // the sheet shown now, or null

 private:
  AppModel& model;
  std::optional<QString> addFolderStart;  // the recorder's start for the chooser, else home
  FolderAccess::Sandbox& access;          // the process's, or a test's
  QToolButton* toolbarAdd;                // children
  FormPage* page;
  FormSection* warning;  // children of page
  FormSection* empty;
  FormSection* mine;
  FormSection* offers;
  QPushButton* emptyAdd;        // in the empty section
  QPointer<JoinSheet> joining;  // the sheet shown now, if any
};

}  // namespace qmr::app
