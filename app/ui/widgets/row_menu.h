// row_menu.h: a row's "More" menu: a borderless (auto-raise) tool button showing the
// "ellipsis.circle" symbol at 15 px in the secondary ink, tooltip "More", no menu arrow, at its
// own size. The same QMenu is the row's context menu (attachTo), so both offer the same items in
// the same state. Callers fill menu() and keep its actions up to date as the row changes.
// GUI thread only; owned by its parent (the row); the menu is its child, so FormSection sees it
// open and keeps the row.
#pragma once

#include <QToolButton>

class QMenu;

namespace qmr::app {

class RowMenu : public QToolButton {
  Q_OBJECT

 public:
  explicit RowMenu(QWidget* parent = nullptr);

  QMenu* items() const { return itemMenu; }
  // Right-clicking `row` (or pressing the menu key on it) opens the same menu there.
  void attachTo(QWidget* row);

 private:
  QMenu* itemMenu;  // a child
};

}  // namespace qmr::app
