/*
 * Builds an icon button that owns one QMenu and opens it on a press. attachTo() lets another
 * widget's context menu request open that same menu.
 */
#include "app/ui/widgets/row_menu.h"

#include <QMenu>

#include "app/ui/widgets/symbols.h"

namespace qmr::app {

RowMenu::RowMenu(QWidget* parent) : QToolButton(parent) {
  setObjectName(QStringLiteral("rowMenu"));
  setAutoRaise(true);
  setToolTip(tr("More"));
  setAccessibleName(tr("More"));
  setIcon(Symbols::icon(QStringLiteral("ellipsis.circle"), Ink::Secondary));
  setIconSize(QSize(15, 15));
  setPopupMode(QToolButton::InstantPopup);
  setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; width: 0px; }"));
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  itemMenu = new QMenu(this);
  setMenu(itemMenu);
}

void RowMenu::attachTo(QWidget* row) {
  row->setContextMenuPolicy(Qt::CustomContextMenu);
  // With itemMenu as the context object, the connection ends when the menu is destroyed. The
  // position arrives in the row's coordinates, while popup() takes global ones.
  connect(row, &QWidget::customContextMenuRequested, itemMenu,
          [this, row](const QPoint& at) { itemMenu->popup(row->mapToGlobal(at)); });
}

}  // namespace qmr::app
