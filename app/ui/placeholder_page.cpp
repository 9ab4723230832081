/*
 * Stacks a heading, sized relative to the label's default font, over a wrapped note in the
 * palette's placeholder colour.
 */
#include "app/ui/placeholder_page.h"

#include <QLabel>
#include <QVBoxLayout>

namespace qmr::app {

PlaceholderPage::PlaceholderPage(const QString& title, const QString& note, QWidget* parent)
    : QWidget(parent) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 24, 24, 24);
  auto* heading = new QLabel(title, this);
  QFont f = heading->font();
  f.setPointSizeF(f.pointSizeF() * 1.4);
  f.setWeight(QFont::DemiBold);
  heading->setFont(f);
  column->addWidget(heading);
  auto* text = new QLabel(note, this);
  text->setWordWrap(true);
  text->setForegroundRole(QPalette::PlaceholderText);
  column->addWidget(text);
  // Takes up the spare height, so both labels stay at the top.
  column->addStretch(1);
}

}  // namespace qmr::app
