/*
 * Stacks a symbol, a title and an optional message in a centred column. The constructor creates
 * the three children without their texts and then calls set(), which is also how a page changes
 * them later, so both paths treat a missing message alike.
 */
#include "app/ui/widgets/empty_state.h"

#include <QVBoxLayout>

#include "app/ui/widgets/fonts.h"
#include "app/ui/widgets/plain_label.h"
#include "app/ui/widgets/symbol_view.h"

namespace qmr::app {

EmptyState::EmptyState(const QString& symbol, const QString& title,
                       const std::optional<QString>& message, QWidget* parent)
    : QWidget(parent) {
  auto* outer = new QHBoxLayout(this);
  outer->setContentsMargins(0, 48, 0, 48);
  auto* inner = new QWidget(this);
  inner->setMaximumWidth(380);
  outer->addStretch(1);
  // The large factor gives the column nearly all the width until its maximum stops it, and the
  // side stretches share the rest. At 300 px it gets about 294; at 800 px it stops at 380 and 210
  // remain on each side.
  outer->addWidget(inner, 100);
  outer->addStretch(1);
  auto* column = new QVBoxLayout(inner);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);
  symbolView = new SymbolView(symbol, 44, Ink::Tertiary, inner);
  column->addWidget(symbolView, 0, Qt::AlignHCenter);
  titleLabel = new PlainLabel({}, Fonts::sized(15, QFont::DemiBold), inner);
  titleLabel->setAlignment(Qt::AlignHCenter);
  titleLabel->setWordWrap(true);
  column->addWidget(titleLabel);
  messageLabel = new PlainLabel({}, inner);
  messageLabel->setInk(Ink::Secondary);
  messageLabel->setAlignment(Qt::AlignHCenter);
  messageLabel->setWordWrap(true);
  column->addWidget(messageLabel);
  set(symbol, title, message);
}

void EmptyState::set(const QString& symbol, const QString& title,
                     const std::optional<QString>& message) {
  symbolView->setName(symbol);
  titleLabel->setText(title);
  messageLabel->setText(message.value_or(QString()));
  // Visibility records whether there is a message, so an empty string still counts as one and
  // keeps its label shown.
  messageLabel->setVisible(message.has_value());
}

QString EmptyState::title() const { return titleLabel->text(); }

std::optional<QString> EmptyState::message() const {
  // isHidden() reports the label's own flag. isVisible() would also be false while the page itself
  // is not on screen, and a set message would seem to be missing.
  if (messageLabel->isHidden()) return std::nullopt;
  return messageLabel->text();
}

}  // namespace qmr::app
