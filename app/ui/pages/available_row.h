// available_row.h: one folder another computer offers, on the Folders page: the generic folder
// icon of a folder that lives elsewhere, the offer's label, "On " and the offering computer's
// name (with " · offline now" while it cannot be reached), and "Sync Here…", which asks the
// page to open the join sheet for the offer as shown now. No menu. set() updates it in place.
//
// GUI thread only; owned by its FormSection.
#pragma once

#include <QWidget>

#include "app/model/core_model.h"

class QPushButton;

namespace qmr::app {

class ElidedLabel;
class FolderIcon;

class AvailableRow : public QWidget {
  Q_OBJECT

 public:
  explicit AvailableRow(QWidget* parent = nullptr);

  void set(const AvailableFolder& offer);
  const AvailableFolder& offer() const { return shown; }

  ElidedLabel* labelText() const { return label; }
  ElidedLabel* fromText() const { return from; }
  QPushButton* joinButton() const { return join; }
  FolderIcon* icon() const { return iconView; }

 signals:
  void joinRequested(const AvailableFolder& offer);

 private:
  AvailableFolder shown;
  FolderIcon* iconView;  // children
  ElidedLabel* label;
  ElidedLabel* from;
  QPushButton* join;
};

}  // namespace qmr::app
