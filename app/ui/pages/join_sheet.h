// join_sheet.h: the sheet that picks the place on this computer for a folder another computer
// offers, and starts syncing it there ("join_folder"). It proposes the core's suggested path,
// lets the user type another or choose a parent folder, checks the place (the sandbox rule and
// the core's "check_folder", read synchronously: the core bounds it to about 2 s), shows a
// problem under the field and keeps itself open; once the checks pass it starts the join
// through the model and closes at once, without waiting for it.
//
// A window-modal QDialog, 460 px wide, shown with open(). The offer's label and computer name
// come from another device: its title and description show them as plain text, wrapped and cut
// with "…" after a few lines. It works on the copy of the offer it was given; later snapshots do
// not change it. The parent chooser answers asynchronously: its answer is
// dropped when the sheet has gone by then.
//
// GUI thread only; owned by its parent (the Folders page); the model and the access state
// outlive it.
#pragma once

#include <QDialog>
#include <functional>
#include <optional>

#include "app/model/core_model.h"
#include "app/model/folder_access.h"

class QLineEdit;
class QPushButton;

namespace qmr::app {

class AppModel;
class PlainLabel;

class JoinSheet : public QDialog {
  Q_OBJECT

 public:
  JoinSheet(AppModel& model, AvailableFolder folder, QWidget* parent,
            FolderAccess::Sandbox& access = FolderAccess::current());

  // "Sync Here": the target is the field without the spaces and tabs at either end. Without
  // access to it, asks for a parent first (prompt "Sync Here"; cancelled: nothing changes).
  // A problem from the sandbox rule or from "check_folder" is shown and the sheet stays; a
  // "check_folder" that fails counts as no problem (the core checks again when it joins).
  // Otherwise runs "join_folder" (id, path) through the model and closes the sheet.
  void sync();
  // Opens the folder chooser for the folder that is to hold the joined one, at the place
  // PageRules::chooserStart gives for the field. A chosen folder is granted access, clears the
  // problem and gives its path with the offer's label appended; cancelling gives none and
  // changes nothing. `done` runs only while the sheet exists.
  void pickParent(const QString& prompt, std::function<void(std::optional<QString>)> done);

  const AvailableFolder& offer() const { return folder; }
  QString path() const;
  QString problem() const { return problemText; }

  QLineEdit* pathField() const { return field; }
  QPushButton* chooseButton() const { return choose; }
  QPushButton* syncButton() const { return syncHere; }
  QPushButton* cancelButton() const { return cancel; }
  PlainLabel* titleLabel() const { return title; }
  PlainLabel* descriptionLabel() const { return description; }
  PlainLabel* problemLabel() const { return problemView; }  // hidden while there is none

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  void setProblem(const QString& text);
  void syncTo(const QString& target);
  void updateButtons();

  AppModel& model;
  FolderAccess::Sandbox& access;  // the process's, or a test's; outlives the sheet
  const AvailableFolder folder;
  QString problemText;
  PlainLabel* title;  // children
  PlainLabel* description;
  QLineEdit* field;
  QPushButton* choose;
  QWidget* problemRow;  // the symbol and problemView; hidden while there is no problem
  PlainLabel* problemView;
  QPushButton* cancel;
  QPushButton* syncHere;
};

}  // namespace qmr::app
