/*
 * Keeps three things in step: the model's page, the selected sidebar row and the one page widget.
 * A click runs rowChosen(), which only tells the model; the model's pageChanged then brings
 * showPage(), which selects the row if needed and swaps the widget. While the window is closed,
 * `dropped` holds the widget back, but the selection still follows the model.
 */
#include "app/ui/main_view.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QListWidget>
#include <QSplitter>
#include <QVBoxLayout>

#include "app/model/app_model.h"
#include "app/ui/pages/page_views.h"
#include "app/ui/recording_targets.h"
#include "app/ui/sidebar_delegate.h"
#include "app/ui/widgets/fonts.h"
#include "app/ui/widgets/symbols.h"

namespace qmr::app {

MainView::MainView(AppModel& m, QWidget* parent, const CaptureMode& c)
    : QWidget(parent), model(m), capture(c) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  split = new QSplitter(Qt::Horizontal, this);
  split->setObjectName(QStringLiteral("mainSplit"));
  split->setChildrenCollapsible(false);
  layout->addWidget(split);

  list = new QListWidget(split);
  list->setObjectName(QStringLiteral("sidebar"));
  list->setMinimumWidth(180);
  list->setMaximumWidth(260);
  list->setFrameShape(QFrame::NoFrame);
  list->setIconSize(QSize(16, 16));
  list->setFont(Fonts::body());
  list->setItemDelegate(new SidebarDelegate(list));
  list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list->setTextElideMode(Qt::ElideRight);
  for (Page p : kAllPages) {
    if (p == Page::Account) {
      // The second group: a gap that cannot be chosen.
      auto* gap = new QListWidgetItem(list);
      // The gap carries no kPageRole. An invalid QVariant reads as 0, so row() and rowChosen()
      // test isValid() before taking the number for a page.
      gap->setFlags(Qt::NoItemFlags);
      gap->setSizeHint(QSize(0, 12));
    }
    auto* item = new QListWidgetItem(Symbols::icon(pageSymbol(p), Ink::Accent), pageTitle(p), list);
    item->setData(SidebarDelegate::kPageRole, int(p));
    recordingTarget(list, list->indexFromItem(item), pageTitle(p));
  }
  detail = new QWidget(split);
  detail->setObjectName(QStringLiteral("pageArea"));
  detailLayout = new QVBoxLayout(detail);
  detailLayout->setContentsMargins(0, 0, 0, 0);
  split->addWidget(list);
  split->addWidget(detail);
  // Extra width goes to the page alone; the sidebar keeps its 200.
  split->setStretchFactor(0, 0);
  split->setStretchFactor(1, 1);
  split->setSizes({200, 740});

  if (capture.recording) {
    for (Page p : kAllPages) {
      auto* mark = new QWidget(list->viewport());
      mark->setAttribute(Qt::WA_TransparentForMouseEvents);
      marks << mark;
      recordingTarget(mark, pageTitle(p));
    }
    list->viewport()->installEventFilter(this);
  }

  connect(list, &QListWidget::itemSelectionChanged, this, &MainView::rowChosen);
  connect(&model, &AppModel::pageChanged, this, &MainView::showPage);
  connect(&model, &AppModel::snapshotChanged, this, &MainView::updateBadge);
  // No signal announces the state the model already has, so both handlers run once by hand.
  updateBadge();
  showPage();
}

QListWidgetItem* MainView::row(Page p) const {
  for (int i = 0; i < list->count(); i++) {
    QVariant v = list->item(i)->data(SidebarDelegate::kPageRole);
    if (v.isValid() && v.toInt() == int(p)) return list->item(i);
  }
  return nullptr;
}

void MainView::showPage() {
  Page p = model.page();
  QListWidgetItem* item = row(p);
  // Selecting the row runs rowChosen() inside this call, which hands the model the page it already
  // has.
  if (item != nullptr && !item->isSelected()) list->setCurrentItem(item);
  if (dropped || (page && pageOf == p)) return;
  if (page) {
    // Later, not now: the old page may be the sender of what changed the page.
    page->hide();
    // Until the deletion runs, the old page is still in the layout; hidden, it takes no room
    // beside the new one.
    page->deleteLater();
  }
  page = makePageView(p, model, detail, capture);
  pageOf = p;
  detailLayout->addWidget(page);
  page->show();
}

void MainView::rowChosen() {
  auto chosen = list->selectedItems();
  if (chosen.isEmpty()) {
    showPage();  // nothing selected: the model's page stays, and its row again
    return;
  }
  QVariant v = chosen.front()->data(SidebarDelegate::kPageRole);
  if (v.isValid()) model.setPage(Page(v.toInt()));
}

void MainView::updateBadge() {
  QListWidgetItem* item = row(Page::Recovered);
  int64_t count = model.snap().recovered;
  // A count of 0 clears the badge with an invalid QVariant; 3 stores the text "3".
  item->setData(SidebarDelegate::kBadgeRole,
                count >= 1 ? QVariant(QString::number(count)) : QVariant());
}

void MainView::dropPage() {
  dropped = true;
  if (page) {
    page->hide();
    page->deleteLater();
  }
  page = nullptr;
  pageOf.reset();
}

// Without a dropPage() before it this changes nothing: showPage() keeps a widget that already
// matches.
void MainView::keepPage() {
  dropped = false;
  showPage();
}

void MainView::placeMarks() {
  for (int i = 0; i < marks.size(); i++) {
    // Marks are matched by page, not by list row, since the gap shifts the rows: Account's mark is
    // number 3 but its row is number 4.
    QListWidgetItem* item = row(kAllPages[size_t(i)]);
    marks[i]->setGeometry(list->visualItemRect(item));
    marks[i]->show();
  }
}

bool MainView::eventFilter(QObject* watched, QEvent* e) {
  // The filter only watches; the event still goes on to the viewport.
  if (watched == list->viewport() && (e->type() == QEvent::Resize || e->type() == QEvent::Show)) {
    placeMarks();
  }
  return QWidget::eventFilter(watched, e);
}

}  // namespace qmr::app
