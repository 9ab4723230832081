/*
 * Builds the row once with empty texts, then fills it from a Folder each time set() is called.
 * Icon, status, tone and the visibility of "Allow Access…" come from one PageRules::folderLook
 * result, so they can't disagree. The menu handlers work on the copy kept by set(). Stopping is
 * handed on as a signal, while granting access is carried out here and then announced.
 */
#include "app/ui/pages/folder_row.h"

#include <QHBoxLayout>
#include <QMenu>
#include <QPointer>
#include <QVBoxLayout>

#include "app/model/app_model.h"
#include "app/model/format.h"
#include "app/model/platform_words.h"
#include "app/ui/finder.h"
#include "app/ui/folder_chooser.h"
#include "app/ui/pages/page_rules.h"
#include "app/ui/widgets/elided_label.h"
#include "app/ui/widgets/folder_icon.h"
#include "app/ui/widgets/fonts.h"
#include "app/ui/widgets/plain_text.h"
#include "app/ui/widgets/row_menu.h"
#include "app/ui/widgets/status_label.h"

namespace qmr::app {

FolderRow::FolderRow(AppModel& m, FolderAccess::Sandbox& a, QWidget* parent)
    : QWidget(parent), model(m), access(a) {
  setObjectName(QStringLiteral("folderRow"));
  auto* line = new QHBoxLayout(this);
  line->setContentsMargins(0, 4, 0, 4);
  line->setSpacing(12);

  // A placeholder: set() has to be called before the row says anything about a folder.
  iconView = new FolderIcon(FolderIcon::Kind::Unavailable, QString(), 32, this);
  line->addWidget(iconView);

  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  QFont medium = Fonts::body();
  medium.setWeight(QFont::Medium);
  label = new ElidedLabel(QString(), this);
  label->setFont(medium);
  texts->addWidget(label);
  path = new ElidedLabel(QString(), this);
  path->setFont(Fonts::callout());
  path->setInk(Ink::Secondary);
  path->setElideMode(Qt::ElideMiddle);
  texts->addWidget(path);
  detail = new ElidedLabel(QString(), this);
  detail->setFont(Fonts::callout());
  detail->setInk(Ink::Secondary);
  texts->addWidget(detail);
  line->addLayout(texts, 1);  // the stretch; the row's spacing keeps 12 px before the status

  statusView = new StatusLabel(QString(), Tone::Off, this);
  statusView->setFont(Fonts::callout());
  statusView->setMaximumWidth(220);
  line->addWidget(statusView, 0, Qt::AlignRight | Qt::AlignVCenter);

  more = new RowMenu(this);
  allow = more->items()->addAction(QStringLiteral("Allow Access…"));
  reveal = more->items()->addAction(Words::kShowInFiles);
  more->items()->addSeparator();
  stop = more->items()->addAction(Words::kStopSyncingHere);
  line->addWidget(more);
  more->attachTo(this);

  connect(allow, &QAction::triggered, this, &FolderRow::allowAccess);
  // Reads shown at the click, not when connected, so after an update in place the menu acts on the
  // folder now displayed.
  connect(reveal, &QAction::triggered, this, [this] { Finder::open(shown.path); });
  connect(stop, &QAction::triggered, this, [this] { emit stopRequested(shown); });
}

void FolderRow::set(const Folder& f) {
  shown = f;
  PageRules::FolderLook look = PageRules::folderLook(f, access);
  if (look.ownIcon) {
    iconView->set(FolderIcon::Kind::Local, f.path);
  } else {
    iconView->set(FolderIcon::Kind::Unavailable);
  }
  label->setText(f.label);
  path->setText(Format::path(f.path));
  path->setToolTip(PlainText::toolTip(f.path));
  detail->setText(model.detail(f));
  statusView->set(look.status, look.tone);
  allow->setVisible(look.needsAccess);
}

void FolderRow::allowAccess() {
  FolderRequest request;
  request.prompt = QStringLiteral("Allow Access");
  request.message = QStringLiteral("Choose “") + shown.label +
                    QStringLiteral("” so Quillmere can keep syncing it.");
  request.startDir = shown.path;
  request.canCreate = false;
  // The row may be deleted while the chooser is open. The callback therefore holds a guarded
  // pointer to it, its own copy of the folder, and plain pointers to the model and access state,
  // which outlive the row. The grant still happens without the row; just the signal is skipped.
  QPointer<FolderRow> self(this);
  AppModel* m = &model;
  FolderAccess::Sandbox* a = &access;
  Folder f = shown;
  OpenPanels::chooser().choose(this, request, [self, m, a, f](std::optional<QString> chosen) {
    if (!chosen || chosen->isEmpty()) return;
    FolderAccess::grant(*chosen, *a);
    // Asked after the grant. For a folder at /home/ann/Docs/Work, choosing /home/ann/Docs is
    // enough, while /home/ann/Music brings the notice.
    if (!FolderAccess::covers(f.path, *a)) {
      m->show(QStringLiteral("That's a different folder"),
              QStringLiteral("Choose “") + f.label + QStringLiteral("” at ") +
                  Format::path(f.path) + QStringLiteral(", or a folder that contains it."));
    }
    // Sent after the notice too, since the grant has been made either way.
    if (self) emit self->accessChanged();
  });
}

}  // namespace qmr::app
