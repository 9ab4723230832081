/*
 * Lays out a scrolling column that always ends in a stretch, which keeps the content at the top.
 * addSection() goes through addWidget(), and that through insertWidget(), so one place protects
 * the stretch.
 */
#include "app/ui/widgets/form_page.h"

#include <QVBoxLayout>

#include "app/ui/widgets/form_section.h"

namespace qmr::app {

FormPage::FormPage(QWidget* parent) : QScrollArea(parent) {
  setFrameShape(QFrame::NoFrame);
  setWidgetResizable(true);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* inner = new QWidget(this);
  inner->setObjectName(QStringLiteral("formContent"));
  inner->setAutoFillBackground(false);
  layout = new QVBoxLayout(inner);
  layout->setContentsMargins(20, 20, 20, 20);
  layout->setSpacing(20);
  layout->addStretch(1);
  setWidget(inner);
  viewport()->setAutoFillBackground(false);
}

FormSection* FormPage::addSection(const QString& header) {
  auto* section = new FormSection(widget());
  section->setHeader(header);
  addWidget(section);
  return section;
}

void FormPage::addWidget(QWidget* w, Qt::Alignment alignment) {
  // The stretch is the last item: with two widgets count() is 3, and the new one goes in at index
  // 2.
  insertWidget(layout->count() - 1, w, alignment);
}

void FormPage::insertWidget(int index, QWidget* w, Qt::Alignment alignment) {
  // Limits the index to the stretch's position, so too large a value appends and a negative one
  // inserts at the top.
  index = std::clamp(index, 0, layout->count() - 1);
  layout->insertWidget(index, w, 0, alignment);
}

}  // namespace qmr::app
