/*
 * Builds a row's widgets and connections once in the constructor; set() then only swaps the data
 * they show. The handlers read `shown` at the moment of the click, so they act on the file from
 * the latest set() without being reconnected.
 */
#include "app/ui/pages/recovered_row.h"

#include <QFileIconProvider>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "app/model/platform_words.h"
#include "app/ui/finder.h"
#include "app/ui/pages/page_rules.h"
#include "app/ui/recording_targets.h"
#include "app/ui/widgets/elided_label.h"
#include "app/ui/widgets/fonts.h"
#include "app/ui/widgets/row_menu.h"

namespace qmr::app {

RecoveredRow::RecoveredRow(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("recoveredRow"));
  auto* line = new QHBoxLayout(this);
  line->setContentsMargins(0, 2, 0, 2);
  line->setSpacing(12);

  icon = new QLabel(this);
  icon->setFixedSize(32, 32);
  line->addWidget(icon);

  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  QFont medium = Fonts::body();
  medium.setWeight(QFont::Medium);
  name = new ElidedLabel(QString(), this);
  name->setFont(medium);
  name->setElideMode(Qt::ElideMiddle);
  texts->addWidget(name);
  detail = new ElidedLabel(QString(), this);
  detail->setFont(Fonts::callout());
  detail->setInk(Ink::Secondary);
  detail->setElideMode(Qt::ElideMiddle);
  texts->addWidget(detail);
  line->addLayout(texts, 1);  // the stretch; the row's spacing keeps 12 px before Restore

  restore = new QPushButton(QStringLiteral("Restore"), this);
  // Inside a dialog, an auto-default button could be pressed by the Return key.
  restore->setAutoDefault(false);
  line->addWidget(restore);
  recordingTarget(restore, QStringLiteral("Restore"));

  more = new RowMenu(this);
  reveal = more->items()->addAction(Words::kShowInFiles);
  more->items()->addSeparator();
  remove = more->items()->addAction(QStringLiteral("Delete Now…"));
  line->addWidget(more);
  more->attachTo(this);

  // The signal passes a reference to `shown` itself, so a directly connected slot that calls set()
  // on this row changes the file it was handed.
  connect(restore, &QPushButton::clicked, this, [this] { emit restoreRequested(shown); });
  connect(reveal, &QAction::triggered, this, [this] { Finder::reveal(shown.path); });
  connect(remove, &QAction::triggered, this, [this] { emit deleteRequested(shown); });
}

void RecoveredRow::set(const RecoveredFile& file, bool restoring) {
  // Must run before `shown` is overwritten below. Reloads that bring the same path skip the icon
  // lookup and keep the pixmap.
  if (file.path != shown.path) {
    QFileIconProvider provider;
    QIcon i = provider.icon(QFileInfo(file.path));
    // A desktop without an icon theme (or a copy gone meanwhile) gives nothing to draw.
    if (i.availableSizes().isEmpty()) i = provider.icon(QAbstractFileIconProvider::File);
    if (i.availableSizes().isEmpty()) i = style()->standardIcon(QStyle::SP_FileIcon);
    // The size is in logical pixels; at a ratio of 2 the pixmap is requested for 64 device pixels.
    icon->setPixmap(i.pixmap(QSize(32, 32), devicePixelRatioF()));
  }
  shown = file;
  name->setText(file.name);
  detail->setText(PageRules::recoveredDetail(file));
  // Only Restore is held back; both menu actions stay enabled during a restore.
  restore->setEnabled(!restoring);
}

}  // namespace qmr::app
