#include "app/ui/sidebar_delegate.h"

#include <QPainter>
#include <QPainterPath>

#include "app/ui/appearance.h"
#include "app/ui/fonts.h"

namespace qmr::app {

void SidebarDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                            const QModelIndex& index) const {
  if (!index.data(kPageRole).isValid()) return;  // the gap
  QStyleOptionViewItem opt = option;
  QVariant badge = index.data(kBadgeRole);
  QString count = badge.isValid() ? badge.toString() : QString();
  int badgeWidth = 0;
  QFont font = Fonts::sized(11, QFont::DemiBold);
  if (!count.isEmpty()) {
    badgeWidth = std::max(QFontMetrics(font).horizontalAdvance(count) + 12, 20);
    opt.rect.adjust(0, 0, -(badgeWidth + 8), 0);
  }
  QStyledItemDelegate::paint(painter, opt, index);
  if (count.isEmpty()) return;
  QRect r(option.rect.right() - 8 - badgeWidth, option.rect.center().y() - 8, badgeWidth, 16);
  if (option.direction == Qt::RightToLeft) r.moveLeft(option.rect.left() + 8);
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing);
  QColor fill = Appearance::color(Ink::Tertiary);
  bool selected = option.state & QStyle::State_Selected;
  painter->setPen(Qt::NoPen);
  painter->setBrush(selected ? option.palette.color(QPalette::HighlightedText) : fill);
  painter->drawRoundedRect(r, 8, 8);
  painter->setPen(selected ? option.palette.color(QPalette::Highlight)
                           : option.palette.color(QPalette::Text));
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
