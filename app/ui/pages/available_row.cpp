/*
 * Builds a row once and refills it many times. The constructor lays out icon, two text lines and
 * button with empty texts; set() keeps its own copy of the offer and fills both labels from it. A
 * click hands that stored copy to joinRequested, so set() has to run before the row shows or sends
 * a real offer.
 */
#include "app/ui/pages/available_row.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/ui/pages/page_rules.h"
#include "app/ui/recording_targets.h"
#include "app/ui/widgets/elided_label.h"
#include "app/ui/widgets/folder_icon.h"
#include "app/ui/widgets/fonts.h"

namespace qmr::app {

AvailableRow::AvailableRow(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("availableRow"));
  auto* line = new QHBoxLayout(this);
  line->setContentsMargins(0, 4, 0, 4);
  line->setSpacing(12);

  iconView = new FolderIcon(FolderIcon::Kind::Elsewhere, QString(), 32, this);
  line->addWidget(iconView);

  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  QFont medium = Fonts::body();
  medium.setWeight(QFont::Medium);
  label = new ElidedLabel(QString(), this);
  label->setFont(medium);
  texts->addWidget(label);
  from = new ElidedLabel(QString(), this);
  from->setFont(Fonts::callout());
  from->setInk(Ink::Secondary);
  texts->addWidget(from);
  line->addLayout(texts, 1);  // the stretch; the row's spacing keeps 12 px before the button

  join = new QPushButton(QStringLiteral("Sync Here…"), this);
  // Inside a QDialog an auto-default button can be pressed by Return; turning that off leaves
  // joining to a deliberate press.
  join->setAutoDefault(false);
  line->addWidget(join);
  recordingTarget(join, QStringLiteral("Sync Here…"));

  // `shown` is read when the click happens, not when the connection is made, so a later set()
  // changes what is sent.
  connect(join, &QPushButton::clicked, this, [this] { emit joinRequested(shown); });
}

void AvailableRow::set(const AvailableFolder& offer) {
  shown = offer;
  label->setText(offer.label);
  from->setText(PageRules::offerLine(offer));
}

}  // namespace qmr::app
