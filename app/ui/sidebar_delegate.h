// sidebar_delegate.h: draws the sidebar's rows: the row's background (the highlight, when
// selected, across the whole row), the page's symbol and title as the style draws an item (a
// selected symbol in the highlighted text's colour), and, when the row carries a count
// (kBadgeRole, a positive number), the count in a rounded badge at its trailing end, inverted on
// a selected row. Rows without a page (the gap between the two groups) draw nothing. GUI thread
// only; owned by the list it draws.
#pragma once

#include <QStyledItemDelegate>

namespace qmr::app {

class SidebarDelegate : public QStyledItemDelegate {
  Q_OBJECT

 public:
  static constexpr int kPageRole = Qt::UserRole + 1;   // int(Page); absent on the gap
  static constexpr int kBadgeRole = Qt::UserRole + 2;  // the count; absent: no badge

  using QStyledItemDelegate::QStyledItemDelegate;

  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

}  // namespace qmr::app
