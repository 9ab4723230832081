/*
 * Lays out a computer's row once, then changes it through set(). One row can be given different
 * computers and states over its life, so set() assigns every changing part each time instead of
 * only switching things on. The "More" button and the context menu open the same menu and so share
 * one Remove action, which sends the stored device and changes nothing by itself.
 */
#include "app/ui/pages/device_row.h"

#include <QAction>
#include <QHBoxLayout>
#include <QMenu>
#include <QVBoxLayout>

#include "app/model/platform_words.h"
#include "app/ui/pages/page_rules.h"
#include "app/ui/widgets/appearance.h"
#include "app/ui/widgets/capsule_label.h"
#include "app/ui/widgets/elided_label.h"
#include "app/ui/widgets/fonts.h"
#include "app/ui/widgets/row_menu.h"
#include "app/ui/widgets/status_label.h"
#include "app/ui/widgets/symbol_view.h"

namespace qmr::app {

DeviceRow::DeviceRow(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("deviceRow"));
  auto* line = new QHBoxLayout(this);
  line->setContentsMargins(0, 4, 0, 4);
  line->setSpacing(12);

  auto* frame = new QWidget(this);
  frame->setFixedWidth(32);
  auto* frameLine = new QHBoxLayout(frame);
  frameLine->setContentsMargins(0, 0, 0, 0);
  // Symbol for an unknown platform, a placeholder until set() supplies the real one.
  icon = new SymbolView(PageRules::machineSymbol(std::nullopt), 22, Ink::Secondary, frame);
  frameLine->addWidget(icon, 0, Qt::AlignCenter);
  line->addWidget(frame);

  auto* texts = new QVBoxLayout;
  texts->setSpacing(3);
  auto* nameLine = new QHBoxLayout;
  nameLine->setSpacing(8);
  QFont medium = Fonts::body();
  medium.setWeight(QFont::Medium);
  name = new ElidedLabel(QString(), this);
  name->setFont(medium);
  nameLine->addWidget(name, 0, Qt::AlignVCenter);
  thisMac = new CapsuleLabel(Words::kThisComputer, this);
  nameLine->addWidget(thisMac, 0, Qt::AlignVCenter);
  // Takes up the spare width, so the badge stays beside the name instead of moving to the right
  // edge.
  nameLine->addStretch(1);
  texts->addLayout(nameLine);
  statusView = new StatusLabel(QString(), Tone::Off, this);
  statusView->setFont(Fonts::callout());
  statusView->label()->setInk(Ink::Secondary);
  texts->addWidget(statusView);
  line->addLayout(texts, 1);  // the stretch; the row's spacing keeps 12 px before the menu

  more = new RowMenu(this);
  remove = more->items()->addAction(QStringLiteral("Remove"));
  line->addWidget(more);
  // Not RowMenu::attachTo: this computer's row has a context menu with nothing in it.
  setContextMenuPolicy(Qt::CustomContextMenu);
  connect(this, &QWidget::customContextMenuRequested, this, &DeviceRow::contextMenu);
  // Sends `shown` as it is when the action fires, so it names the computer from the latest set().
  connect(remove, &QAction::triggered, this, [this] { emit removeRequested(shown); });
}

void DeviceRow::set(const Device& d, const QString& text, Tone tone, bool removing) {
  shown = d;
  icon->setName(PageRules::machineSymbol(d.platform));
  name->setText(d.name);
  thisMac->setVisible(d.isThis());
  // A running removal outranks the caller's status. With removing false again, the next set()
  // restores the normal text and enables Remove.
  if (removing) {
    statusView->set(QStringLiteral("Removing…"), Tone::Busy);
  } else {
    statusView->set(text, tone);
  }
  more->setVisible(!d.isThis());
  remove->setEnabled(!removing);
}

void DeviceRow::contextMenu(const QPoint& at) {
  // Hiding the "More" button does not stop a right click on the row, so this computer has to be
  // turned away here as well.
  if (shown.isThis()) return;
  // `at` is in the row's coordinates while popup() expects screen coordinates. popup() returns at
  // once, without waiting for a choice.
  more->items()->popup(mapToGlobal(at));
}

}  // namespace qmr::app
