/*
 * Lays out a symbol beside two wrapping labels, which themselves hold the row's text: set() writes
 * to them and the getters read back from them, so there is no second copy to keep in step.
 */
#include "app/ui/pages/warning_row.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "app/ui/widgets/fonts.h"
#include "app/ui/widgets/plain_label.h"
#include "app/ui/widgets/symbol_view.h"

namespace qmr::app {

WarningRow::WarningRow(const QString& title, const QString& message, QWidget* parent)
    : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 2, 0, 2);
  row->setSpacing(10);
  auto* symbol =
      new SymbolView(QStringLiteral("exclamationmark.triangle.fill"), 16, Ink::Orange, this);
  // Keeps the symbol level with the title when the text wraps to more lines.
  row->addWidget(symbol, 0, Qt::AlignTop);
  auto* column = new QVBoxLayout;
  column->setSpacing(2);
  // Both labels start empty; the set() call at the end of the constructor fills them.
  titleLabel = new PlainLabel({}, Fonts::sized(13, QFont::Medium), this);
  titleLabel->setWordWrap(true);
  messageLabel = new PlainLabel({}, Fonts::callout(), this);
  messageLabel->setInk(Ink::Secondary);
  messageLabel->setWordWrap(true);
  column->addWidget(titleLabel);
  column->addWidget(messageLabel);
  // The stretch gives the text all the width that the symbol leaves.
  row->addLayout(column, 1);
  set(title, message);
}

void WarningRow::set(const QString& title, const QString& message) {
  titleLabel->setText(title);
  messageLabel->setText(message);
}

QString WarningRow::title() const { return titleLabel->text(); }
QString WarningRow::message() const { return messageLabel->text(); }

}  // namespace qmr::app
