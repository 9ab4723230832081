// recovered_row.h: one kept copy on the Recovered Files page: the file-type icon of the copy,
// its name and the detail line (PageRules::recoveredDetail), both cut in the middle when too
// long, a "Restore" button and a "More" menu (also the row's context menu) of "Show in Files",
// a divider and "Delete Now…". set() updates it in place, so the page keeps the row (and an
// open menu) across reloads. "Show in Files" reveals the kept copy itself; Restore and Delete
// Now… are the page's to do: the row only asks.
//
// GUI thread only; owned by its FormSection.
#pragma once

#include <QWidget>

#include "app/model/core_model.h"

class QAction;
class QLabel;
class QPushButton;

namespace qmr::app {

class ElidedLabel;
class RowMenu;

class RecoveredRow : public QWidget {
  Q_OBJECT

 public:
  explicit RecoveredRow(QWidget* parent = nullptr);

  // Shows `file`; `restoring`: a restore of it runs, and Restore waits for it.
  void set(const RecoveredFile& file, bool restoring);
  const RecoveredFile& file() const { return shown; }

  QPushButton* restoreButton() const { return restore; }
  RowMenu* menu() const { return more; }
  QAction* revealAction() const { return reveal; }
  QAction* deleteAction() const { return remove; }
  ElidedLabel* nameLabel() const { return name; }
  ElidedLabel* detailLabel() const { return detail; }

 signals:
  void restoreRequested(const RecoveredFile& file);
  void deleteRequested(const RecoveredFile& file);

 private:
  RecoveredFile shown;
  QLabel* icon;  // children
  ElidedLabel* name;
  ElidedLabel* detail;
  QPushButton* restore;
  RowMenu* more;
  QAction* reveal;  // children of the menu
  QAction* remove;
};

}  // namespace qmr::app
