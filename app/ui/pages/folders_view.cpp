/*
 * Shows the folders synced here and those offered by other computers, and carries out adding,
 * stopping and joining. rebuild() draws both lists from the model's snapshot, at the start, on
 * every snapshot change and when a row reports new access. A chosen folder passes a local check,
 * an access grant and the core's check_folder before add_folder is sent. These actions don't touch
 * the rows themselves: the lists follow the model.
 */
#include "app/ui/pages/folders_view.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/model/app_model.h"
#include "app/model/platform_words.h"
#include "app/ui/folder_chooser.h"
#include "app/ui/pages/available_row.h"
#include "app/ui/pages/folder_row.h"
#include "app/ui/pages/join_sheet.h"
#include "app/ui/pages/page_rules.h"
#include "app/ui/pages/warning_row.h"
#include "app/ui/recording_targets.h"
#include "app/ui/widgets/empty_state.h"
#include "app/ui/widgets/form_page.h"
#include "app/ui/widgets/form_section.h"
#include "app/ui/widgets/symbols.h"

namespace qmr::app {
namespace {

const QString kIntro =
    QStringLiteral("Each folder here is kept the same on your other computers that have it.");
const QString kCantSync = QStringLiteral("This folder can't be synced");

}  // namespace

FoldersView::FoldersView(AppModel& m, QWidget* parent, FolderAccess::Sandbox& a,
                         const CaptureMode& capture)
    : QWidget(parent), model(m), addFolderStart(capture.addFolderStart), access(a) {
  setObjectName(QStringLiteral("folders"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  auto* bar = new QHBoxLayout;
  bar->setContentsMargins(20, 8, 20, 0);
  bar->addStretch(1);
  toolbarAdd = new QToolButton(this);
  toolbarAdd->setObjectName(QStringLiteral("addFolder"));
  toolbarAdd->setText(QStringLiteral("Add Folder"));
  toolbarAdd->setAccessibleName(QStringLiteral("Add Folder"));
  toolbarAdd->setIcon(Symbols::icon(QStringLiteral("plus"), Ink::Primary));
  toolbarAdd->setToolTip(QStringLiteral("Add a folder to sync"));
  toolbarAdd->setAutoRaise(true);
  bar->addWidget(toolbarAdd);
  column->addLayout(bar);
  recordingTarget(toolbarAdd, QStringLiteral("Add Folder"));

  page = new FormPage(this);
  column->addWidget(page, 1);

  // Sections appear in the order they are added. This one and the empty state are built once, and
  // rebuild() just shows or hides them.
  warning = page->addSection();
  warning->addRow(QStringLiteral("warning"),
                  new WarningRow(QStringLiteral("Not connected to the Quillmere service."),
                                 QStringLiteral("Computers on this network still sync. Others are "
                                                "reached again once the connection is back.")));

  empty = page->addSection();
  auto* nothing = new QWidget;
  auto* nothingColumn = new QVBoxLayout(nothing);
  nothingColumn->setContentsMargins(0, 0, 0, 24);
  nothingColumn->addWidget(new EmptyState(QStringLiteral("folder.badge.plus"),
                                          QStringLiteral("No folders yet"),
                                          Words::kNoFoldersMessage, nothing));
  auto* buttonRow = new QHBoxLayout;
  buttonRow->addStretch(1);
  emptyAdd = new QPushButton(QStringLiteral("Add Folder…"), nothing);
  emptyAdd->setObjectName(QStringLiteral("emptyAddFolder"));
  emptyAdd->setAutoDefault(false);
  emptyAdd->setMinimumHeight(32);  // the large control size
  buttonRow->addWidget(emptyAdd);
  buttonRow->addStretch(1);
  nothingColumn->addLayout(buttonRow);
  empty->addRow(QStringLiteral("empty"), nothing);
  recordingTarget(emptyAdd, QStringLiteral("Add Folder…"));

  mine = page->addSection(Words::kOnThisComputer);
  offers = page->addSection(QStringLiteral("On Your Other Computers"));

  connect(toolbarAdd, &QToolButton::clicked, this, &FoldersView::add);
  connect(emptyAdd, &QPushButton::clicked, this, &FoldersView::add);
  connect(&model, &AppModel::snapshotChanged, this, &FoldersView::rebuild);
  // The signal reports later changes only, so the first filling is done by hand.
  rebuild();
}

FoldersView::~FoldersView() = default;

JoinSheet* FoldersView::joinSheet() const { return joining.data(); }

FolderRow* FoldersView::folderRow(const QString& id) const { return mine->row<FolderRow>(id); }

AvailableRow* FoldersView::offerRow(const QString& id) const {
  return offers->row<AvailableRow>(id);
}

void FoldersView::rebuild() {
  const Snapshot& s = model.snap();
  const QList<Folder> folders = s.folderList();
  const QList<AvailableFolder> offered = s.availableList();

  warning->setVisible(PageRules::showsNotConnected(s, model.sinceStart()));
  // Offers alone are enough to hide the empty state: there is then something to act on.
  empty->setVisible(folders.isEmpty() && offered.isEmpty());

  QStringList ids;
  ids.reserve(folders.size());
  for (const Folder& f : folders) ids << f.id;
  // Each id gets one row. If the core listed A, B, A, there would be two rows, and the loop below
  // would leave A with its last entry.
  ids.removeDuplicates();
  // The factory only creates and connects a row, so its signals are connected once, not at each
  // rebuild. The contents are set in the loop below, which reaches new and kept rows alike.
  mine->sync(ids, [this](const QString&) {
    auto* r = new FolderRow(model, access);
    connect(r, &FolderRow::stopRequested, this, &FoldersView::stop);
    // Access is kept outside the snapshot, so a grant brings no snapshotChanged; without this the
    // row would go on asking for access.
    connect(r, &FolderRow::accessChanged, this, &FoldersView::rebuild);
    return r;
  });
  for (const Folder& f : folders) {
    if (auto* r = folderRow(f.id)) r->set(f);
  }
  mine->setVisible(!mine->ids().isEmpty());
  mine->setFooter(folders.isEmpty() ? QString() : kIntro);

  ids.clear();
  for (const AvailableFolder& a : offered) ids << a.id;
  ids.removeDuplicates();
  offers->sync(ids, [this](const QString&) {
    auto* r = new AvailableRow;
    connect(r, &AvailableRow::joinRequested, this, &FoldersView::join);
    return r;
  });
  for (const AvailableFolder& a : offered) {
    if (auto* r = offerRow(a.id)) r->set(a);
  }
  offers->setVisible(!offers->ids().isEmpty());
  // The intro appears once, under the first list that has entries: with two folders and one offer
  // it is under the folders, with no folders and one offer it is here.
  offers->setFooter(folders.isEmpty() && !offered.isEmpty() ? kIntro : QString());
}

void FoldersView::add() {
  FolderRequest request;
  request.prompt = QStringLiteral("Sync This Folder");
  request.message = QStringLiteral("Choose a folder to keep the same on your other computers.");
  request.startDir = addFolderStart.value_or(access.home);
  request.canCreate = true;
  // Unlike FolderRow's access request, a choice made after the page is gone is dropped whole:
  // nothing is granted or added.
  QPointer<FoldersView> self(this);
  OpenPanels::chooser().choose(this, request, [self](std::optional<QString> chosen) {
    if (self && chosen && !chosen->isEmpty()) self->added(*chosen);
  });
}

void FoldersView::added(const QString& path) {
  QString name = QFileInfo(path).fileName();
  // The order matters: a folder refused locally returns before any access is granted, and the
  // grant is in place before the core is asked about the path.
  if (auto refused = FolderAccess::problem(path, access)) {
    model.show(kCantSync, *refused);
    return;
  }
  FolderAccess::grant(path, access);
  auto check = model.core().call<FolderCheck>(QStringLiteral("check_folder"),
                                              {{QStringLiteral("path"), path}});
  // A check that failed says nothing about the folder, so add_folder isn't sent.
  if (!check) return;
  if (!check->problem.isEmpty()) {
    model.show(kCantSync, check->problem);
    return;
  }
  // Captures the model and a copy of the path, not the page, because the question may be answered
  // after the page has gone.
  AppModel* m = &model;
  auto addIt = [m, path] {
    m->run(QStringLiteral("add_folder"), {{QStringLiteral("path"), path}});
  };
  // An empty note means there is nothing to ask, and the folder is added at once. Otherwise the
  // note becomes the question's message and addIt waits for "Sync".
  if (check->note.isEmpty()) {
    addIt();
    return;
  }
  model.confirm(QStringLiteral("Sync “") + name + QStringLiteral("”?"), check->note,
                QStringLiteral("Sync"), false, addIt);
}

void FoldersView::stop(const Folder& folder) {
  AppModel* m = &model;
  FolderAccess::Sandbox* a = &access;
  // Copied because folder refers to the row's own data, which may change or vanish before the
  // question is answered.
  QString id = folder.id;
  model.confirm(Words::stopSyncingTitle(folder.label), Words::kStopSyncingMessage,
                QStringLiteral("Stop Syncing"), true, [m, a, id] {
                  // The list is read inside the callback, not when asking, when it would still
                  // hold this folder. With A, B and C synced and B stopped, keep is to be A and C,
                  // and prune() gets those paths.
                  m->run(QStringLiteral("remove_folder"), {{QStringLiteral("id"), id}}, [m, a] {
                    QList<QString> keep;
                    for (const Folder& f : m->snap().folderList()) keep << f.path;
                    FolderAccess::prune(keep, *a);
                  });
                });
}

void FoldersView::join(const AvailableFolder& offer) {
  if (joining) return;  // one sheet at a time
  joining = new JoinSheet(model, offer, this, access);
  // The sheet deletes itself on closing. joining has to turn null by itself then, or the check
  // above would block every later join.
  joining->setAttribute(Qt::WA_DeleteOnClose);
  joining->open();
}

}  // namespace qmr::app
