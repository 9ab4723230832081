#include "app/ui/sidebar_delegate.h"

#include <QApplication>
#include <QPainter>
#include <QPainterPath>

#include "app/ui/widgets/appearance.h"
#include "app/ui/widgets/fonts.h"

namespace qmr::app {

void SidebarDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                            const QModelIndex& index) const {
  if (!index.data(kPageRole).isValid()) return;  // the gap
  QStyleOptionViewItem row = option;
  initStyleOption(&row, index);
  row.state &= ~QStyle::State_HasFocus;  // the highlight shows where the keyboard is
  const QWidget* view = option.widget;
  QStyle* style = view != nullptr ? view->style() : QApplication::style();
  // The row's background (the highlight when selected) across the whole row, badge included.
  style->drawPrimitive(QStyle::PE_PanelItemViewItem, &row, painter, view);

  QVariant badge = index.data(kBadgeRole);
  QString count = badge.isValid() ? badge.toString() : QString();
  int badgeWidth = 0;
  QFont font = Fonts::sized(11, QFont::DemiBold);
  QStyleOptionViewItem content = row;
  if (!count.isEmpty()) {
    badgeWidth = std::max(QFontMetrics(font).horizontalAdvance(count) + 12, 20);
    if (option.direction == Qt::RightToLeft) {
      content.rect.adjust(badgeWidth + 8, 0, 0, 0);
    } else {
      content.rect.adjust(0, 0, -(badgeWidth + 8), 0);
    }
  }
  // The symbol and the title; a selected symbol takes the highlighted text's colour (symbols.h).
  style->drawControl(QStyle::CE_ItemViewItem, &content, painter, view);
  if (count.isEmpty()) return;

  // The badge, inverted on a selected row: the highlighted text's colour with the count in the
  // highlight's.
  QRect r(option.rect.right() - 8 - badgeWidth, option.rect.center().y() - 8, badgeWidth, 16);
  if (option.direction == Qt::RightToLeft) r.moveLeft(option.rect.left() + 8);
  const bool selected = option.state & QStyle::State_Selected;
  const QPalette::ColorGroup group =
      option.state & QStyle::State_Active ? QPalette::Active : QPalette::Inactive;
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing);
  painter->setPen(Qt::NoPen);
  painter->setBrush(selected ? option.palette.color(group, QPalette::HighlightedText)
                             : Appearance::color(Ink::Tertiary));
  painter->drawRoundedRect(r, 8, 8);
  painter->setPen(selected ? option.palette.color(group, QPalette::Highlight)
                           : option.palette.color(group, QPalette::Text));
  painter->setFont(font);
  painter->drawText(r, Qt::AlignCenter, count);
  painter->restore();
}

QSize SidebarDelegate::sizeHint(const QStyleOptionViewItem& option,
                                const QModelIndex& index) const {
  if (!index.data(kPageRole).isValid()) return QSize(0, 12);
  QSize size = QStyledItemDelegate::sizeHint(option, index);
  return QSize(size.width(), std::max(size.height(), 28));
}

}  // namespace qmr::app
