#include "app/ui/main_view.h"

#include <QHBoxLayout>
#include <QListWidget>
#include <QSplitter>
#include <QStackedWidget>

#include "app/model/app_model.h"
#include "app/ui/placeholder_page.h"

namespace qmr::app {
namespace {

constexpr int kPageRole = Qt::UserRole + 1;

}  // namespace

MainView::MainView(AppModel& m, QWidget* parent) : QWidget(parent), model(m) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* split = new QSplitter(Qt::Horizontal, this);
  split->setChildrenCollapsible(false);
  layout->addWidget(split);

  list = new QListWidget(split);
  list->setObjectName(QStringLiteral("sidebar"));
  list->setMinimumWidth(180);
  list->setMaximumWidth(260);
  list->setFrameShape(QFrame::NoFrame);
  pages = new QStackedWidget(split);
  for (Page p : kAllPages) {
    if (p == Page::Account) {
      // The second group: a gap that cannot be chosen.
      auto* gap = new QListWidgetItem(list);
      gap->setFlags(Qt::NoItemFlags);
      gap->setSizeHint(QSize(0, 12));
    }
    auto* row = new QListWidgetItem(pageTitle(p), list);
    row->setData(kPageRole, int(p));
    pages->addWidget(
        new PlaceholderPage(pageTitle(p), tr("This page comes in a later version."), pages));
  }
  split->addWidget(list);
  split->addWidget(pages);
  split->setStretchFactor(1, 1);
  split->setSizes({200, 740});

  connect(list, &QListWidget::itemSelectionChanged, this, &MainView::rowChosen);
  connect(&model, &AppModel::pageChanged, this, &MainView::showPage);
  showPage();
}

void MainView::showPage() {
  Page p = model.page();
  for (int i = 0; i < list->count(); i++) {
    QListWidgetItem* row = list->item(i);
    if (row->data(kPageRole).isValid() && row->data(kPageRole).toInt() == int(p)) {
      if (!row->isSelected()) list->setCurrentItem(row);
      break;
    }
  }
  for (int i = 0; i < int(kAllPages.size()); i++) {
    if (kAllPages[size_t(i)] == p) pages->setCurrentIndex(i);
  }
}

void MainView::rowChosen() {
  auto chosen = list->selectedItems();
  if (chosen.isEmpty()) {
    showPage();  // nothing selected: the model's page stays, and its row again
    return;
  }
  QVariant v = chosen.front()->data(kPageRole);
  if (v.isValid()) model.setPage(Page(v.toInt()));
}

}  // namespace qmr::app
