// device_row.h: one computer on the Computers page: the symbol of its kind
// (PageRules::machineSymbol, 22 px, secondary ink, centred in 32 px), its name in medium weight
// on one line and, for this computer only, the "This Computer" badge; under them its status (the
// model's text and tone, or "Removing…" busy while its removal runs) in the callout font and the
// secondary ink. Every other computer has a
// "More" menu holding "Remove", which is also its context menu, both disabled while the removal
// runs; this computer has no "More" menu and its context menu opens nothing. set() updates it
// in place. Remove is the page's to do: the row only asks.
//
// GUI thread only; owned by its FormSection.
#pragma once

#include <QWidget>

#include "app/model/core_model.h"
#include "app/model/tone.h"

class QAction;

namespace qmr::app {

class CapsuleLabel;
class ElidedLabel;
class RowMenu;
class StatusLabel;
class SymbolView;

class DeviceRow : public QWidget {
  Q_OBJECT

 public:
  explicit DeviceRow(QWidget* parent = nullptr);

  // Shows `device` with its status `text` and `tone` (ignored while `removing`).
  void set(const Device& device, const QString& text, Tone tone, bool removing);
  const Device& device() const { return shown; }

  SymbolView* machine() const { return icon; }
  ElidedLabel* nameLabel() const { return name; }
  CapsuleLabel* badge() const { return thisMac; }
  StatusLabel* status() const { return statusView; }
  RowMenu* menu() const { return more; }  // hidden on this computer's row
  QAction* removeAction() const { return remove; }

 signals:
  void removeRequested(const Device& device);

 private:
  void contextMenu(const QPoint& at);

  Device shown;
  SymbolView* icon;  // children
  ElidedLabel* name;
  CapsuleLabel* thisMac;
  StatusLabel* statusView;
  RowMenu* more;
  QAction* remove;  // a child of the menu
};

}  // namespace qmr::app
