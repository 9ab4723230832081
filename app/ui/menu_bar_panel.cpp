/*
 * Builds the popup that shows the sync state, folder rows and two commands, and keeps it in step
 * with the model. The constructor, model signals and popUp lead to refresh, which gets one content
 * value from PanelRules, reuses or rebuilds the folder rows, fills the widgets and fits the
 * height. Clicks run through act, which hides the panel first. The rows list runs parallel to the
 * folders of the content last applied, and refresh updates by index.
 */
#include "app/ui/menu_bar_panel.h"

#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QPainter>
#include <QScreen>
#include <QVBoxLayout>
#include <algorithm>

#include "app/model/app_model.h"
#include "app/ui/finder.h"
#include "app/ui/widgets/app_icon.h"
#include "app/ui/widgets/appearance.h"
#include "app/ui/widgets/elided_label.h"
#include "app/ui/widgets/folder_icon.h"
#include "app/ui/widgets/fonts.h"
#include "app/ui/widgets/plain_label.h"
#include "app/ui/widgets/plain_text.h"
#include "app/ui/widgets/status_dot.h"
#include "app/ui/widgets/status_label.h"
#include "app/ui/window_opener.h"

namespace qmr::app {
namespace {

constexpr int kIconEdge = 30;
// A folder row's label stays whole up to kLabelFirst px before its status is cut; the status
// (dot included) keeps up to kStatusKept px whatever the label.
constexpr int kLabelFirst = 150;
constexpr int kStatusKept = 70;

// A one-pixel line in the separator ink, padded 10 px left and right.
QWidget* divider(QWidget* parent) {
  auto* box = new QWidget(parent);
  auto* row = new QHBoxLayout(box);
  row->setContentsMargins(10, 0, 10, 0);
  auto* line = new QWidget(box);
  line->setFixedHeight(1);
  line->setAutoFillBackground(true);
  // The palette holds a fixed colour, so it is set now and again on each appearance change. With
  // the line as context object, the connection ends when the line is deleted.
  auto paint = [line] {
    QPalette p = line->palette();
    p.setColor(QPalette::Window, Appearance::color(Ink::Separator));
    line->setPalette(p);
  };
  paint();
  QObject::connect(&Appearance::instance(), &Appearance::changed, line, paint);
  row->addWidget(line);
  box->setFixedHeight(1);
  return box;
}

QVBoxLayout* section(QWidget* box) {
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 5, 0, 5);
  column->setSpacing(0);
  return column;
}

}  // namespace

PanelFolderRow::PanelFolderRow(QWidget* parent) : MenuRow(parent) {
  iconView = new FolderIcon(FolderIcon::Kind::Unavailable, QString(), 18, this);
  name = new ElidedLabel(QString(), this);
  statusView = new StatusLabel(QString(), Tone::Off, this);
  statusView->setFont(Fonts::callout());
  statusView->label()->setInk(Ink::Secondary);
  add(iconView);
  add(name);
  content()->addSpacing(12);
  content()->addStretch(1);
  add(statusView);
}

void PanelFolderRow::set(const PanelRules::FolderLine& l) {
  shown = l;
  if (l.available) {
    iconView->set(FolderIcon::Kind::Local, l.path);
  } else {
    iconView->set(FolderIcon::Kind::Unavailable);
  }
  name->setText(l.label);
  statusView->set(l.status, l.tone);
  // The label first, but never the whole row: each keeps a part of its width before the layout
  // shares out what is left.
  name->setMinimumWidth(std::min(name->sizeHint().width(), kLabelFirst));
  // A label hinting 90 px gets a minimum of 90 and one hinting 400 gets 150; a status hinting 40
  // keeps 40 and one hinting 200 keeps 70. Both are worked out anew on each call, since rows are
  // reused.
  statusView->setMinimumWidth(std::min(statusView->sizeHint().width(), kStatusKept));
  setToolTip(PlainText::toolTip(l.tooltip));
  setAccessibleName(l.label);
}

MenuBarPanel::MenuBarPanel(AppModel& m, WindowOpener& o, std::function<void()> q)
    : QWidget(nullptr, Qt::Popup | Qt::FramelessWindowHint),
      model(m),
      opener(o),
      quit(std::move(q)) {
  setObjectName(QStringLiteral("menubar"));
  setAccessibleName(QStringLiteral("Quillmere"));
  setFixedWidth(PanelRules::kWidth);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  // The header.
  auto* header = new QWidget(this);
  auto* headerRow = new QHBoxLayout(header);
  headerRow->setContentsMargins(14, 12, 14, 10);
  headerRow->setSpacing(10);
  iconView = new QLabel(header);
  iconView->setFixedSize(kIconEdge, kIconEdge);
  headerRow->addWidget(iconView, 0, Qt::AlignVCenter);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(1);
  texts->addWidget(new PlainLabel(QStringLiteral("Quillmere"), Fonts::headline(), header));
  auto* statusRow = new QHBoxLayout;
  statusRow->setSpacing(5);
  dot = new StatusDot(Tone::Off, header);
  statusLine = new ElidedLabel(QString(), header);
  statusLine->setFont(Fonts::callout());
  statusLine->setInk(Ink::Secondary);
  statusRow->addWidget(dot, 0, Qt::AlignVCenter);
  statusRow->addWidget(statusLine, 1, Qt::AlignVCenter);
  texts->addLayout(statusRow);
  headerRow->addLayout(texts, 1);
  column->addWidget(header);

  // The folders, while signed in with any.
  folderDivider = divider(this);
  column->addWidget(folderDivider);
  folderSection = new QWidget(this);
  folderList = section(folderSection);
  column->addWidget(folderSection);

  // The commands.
  commandDivider = divider(this);
  column->addWidget(commandDivider);
  auto* commands = new QWidget(this);
  QVBoxLayout* commandList = section(commands);
  openItem = new MenuRow(commands);
  openItem->add(new PlainLabel(QStringLiteral("Open Quillmere"), openItem));
  openItem->addStretch();
  openItem->setAccessibleName(QStringLiteral("Open Quillmere"));
  quitItem = new MenuRow(commands);
  quitItem->add(new PlainLabel(QStringLiteral("Quit Quillmere"), quitItem));
  quitItem->addStretch();
  shortcut = new PlainLabel(PanelRules::quitShortcutText(), quitItem);
  shortcut->setInk(Ink::Secondary);
  quitItem->add(shortcut);
  quitItem->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
  quitItem->setAccessibleName(QStringLiteral("Quit Quillmere"));
  commandList->addWidget(openItem);
  commandList->addWidget(quitItem);
  column->addWidget(commands);

  connect(openItem, &QAbstractButton::clicked, this,
          [this] { act([this] { opener.openMain(); }); });
  // quit may be an empty std::function, and calling that would throw, so the row then just closes
  // the panel.
  connect(quitItem, &QAbstractButton::clicked, this, [this] {
    act([this] {
      if (quit) quit();
    });
  });
  connect(&model, &AppModel::snapshotChanged, this, &MenuBarPanel::refresh);
  connect(&model, &AppModel::startErrorChanged, this, &MenuBarPanel::refresh);
  connect(&Appearance::instance(), &Appearance::changed, this, [this] {
    updateIcon();
    update();
  });
  // The signals connected above report later changes only, so the first icon and content are set
  // by hand.
  updateIcon();
  refresh();
}

MenuBarPanel::~MenuBarPanel() = default;

void MenuBarPanel::refresh() {
  PanelRules::Content now = PanelRules::content(model.snap(), model.startError());
  // The size test comes first and also keeps now.folders[i] in range. Order counts: F1, F2 turning
  // into F2, F1 fails at the first id and rebuilds, while a new label or status under the same ids
  // keeps the widgets.
  bool sameRows = now.folders.size() == rows.size();
  for (qsizetype i = 0; sameRows && i < rows.size(); ++i) {
    sameRows = rows[i]->line().id == now.folders[i].id;
  }
  if (!sameRows) {
    // Plain delete takes the row out of folderList at once, so the height measured below no longer
    // counts it.
    for (PanelFolderRow* r : rows) delete r;
    rows.clear();
    for (qsizetype i = 0; i < now.folders.size(); ++i) {
      auto* r = new PanelFolderRow(folderSection);
      connect(r, &QAbstractButton::clicked, this, [this, r] {
        // The path is read at click time, since set may have changed it under the same id, and
        // copied so the action does not depend on the row once the panel is hidden.
        QString path = r->line().path;
        act([path] { Finder::open(path); });
      });
      folderList->addWidget(r);
      rows.append(r);
    }
  }
  for (qsizetype i = 0; i < rows.size(); ++i) rows[i]->set(now.folders[i]);
  dot->setTone(now.statusTone);
  statusLine->setText(now.statusLine);
  folderDivider->setVisible(!rows.isEmpty());
  folderSection->setVisible(!rows.isEmpty());
  shown = std::move(now);
  // Lays out now instead of waiting for the posted LayoutRequest, so popUp can place the panel by
  // its final size right after refresh.
  layout()->activate();
  fitHeight();
}

void MenuBarPanel::fitHeight() { resize(PanelRules::kWidth, sizeHint().height()); }

bool MenuBarPanel::event(QEvent* e) {
  bool handled = QWidget::event(e);
  // Rows come and go, fonts change with the scheme: the panel stays as tall as its content.
  if (e->type() == QEvent::LayoutRequest) fitHeight();
  return handled;
}

void MenuBarPanel::updateIcon() {
  iconView->setPixmap(AppIcon::pixmap(kIconEdge, devicePixelRatioF()));
}

// isVisibleTo(this) asks whether a divider would show if the panel did, so the answer holds while
// the panel is hidden too.
QList<QWidget*> MenuBarPanel::dividers() const {
  QList<QWidget*> shownDividers;
  for (QWidget* d : {folderDivider, commandDivider}) {
    if (d->isVisibleTo(this)) shownDividers.append(d);
  }
  return shownDividers;
}

void MenuBarPanel::popUp(const QRect& icon) {
  QPoint pointer = QCursor::pos();
  QScreen* screen = QGuiApplication::screenAt(icon.isEmpty() ? pointer : icon.center());
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  QRect area = screen != nullptr ? screen->availableGeometry() : QRect();
  // Must run before move, since placement works from size(). With room on the screen, a 24 by 24
  // icon at (100, 0) puts the panel's corner at (100, 24).
  refresh();
  move(PanelRules::placement(icon, pointer, size(), area));
  show();
  raise();
  activateWindow();
}

// A Qt::Popup holds mouse and keyboard input while open, so it has to go before the action brings
// up a window or quits.
void MenuBarPanel::act(const std::function<void()>& action) {
  hide();
  action();
}

void MenuBarPanel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), palette().color(QPalette::Window));
  p.setPen(Appearance::color(Ink::BoxBorder));
  // The half-pixel inset centres the one-pixel pen on the outermost pixels: at 330 wide the
  // verticals run at 0.5 and 329.5, columns 0 and 329. Without it the right and bottom edges would
  // fall outside the widget.
  p.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
}

}  // namespace qmr::app
