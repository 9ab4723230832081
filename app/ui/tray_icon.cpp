#include "app/ui/tray_icon.h"

#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

#include "app/model/app_model.h"
#include "app/ui/menu_bar_panel.h"
#include "app/ui/widgets/app_icon.h"
#include "app/ui/widgets/appearance.h"
#include "app/ui/widgets/symbols.h"
#include "app/ui/window_opener.h"

namespace qmr::app {

QIcon TrayIcon::iconFor(const QString& name, Tone tone) {
  // Fixed pixmaps, not a symbol icon that paints itself: the tray host gets images, once.
  QIcon icon;
  for (int size : {16, 22, 24, 32, 48}) {
    QPixmap pm = AppIcon::pixmap(size);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    // Over half the edge: at 16 px the symbol inside still has 7 px to show itself.
    const qreal badge = size * 0.58;
    const QRectF disc(size - badge, size - badge, badge, badge);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawEllipse(disc);
    const qreal inset = badge * 0.14;
    Symbols::paint(p, disc.adjusted(inset, inset, -inset, -inset), name, Appearance::color(tone));
    p.end();
    icon.addPixmap(pm);
  }
  return icon;
}

TrayIcon::TrayIcon(AppModel& m, WindowOpener& opener, std::function<void()> quit, QObject* parent)
    : QObject(parent), model(m), popup(std::make_unique<MenuBarPanel>(m, opener, quit)) {
  items = std::make_unique<QMenu>();
  QAction* open = items->addAction(QStringLiteral("Open Quillmere"));
  connect(open, &QAction::triggered, this, [&opener] { opener.openMain(); });
  items->addSeparator();
  QAction* quitItem = items->addAction(QStringLiteral("Quit Quillmere"));
  connect(quitItem, &QAction::triggered, this, [quit] {
    if (quit) quit();
  });

  if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
  tray = new QSystemTrayIcon(this);
  tray->setToolTip(QStringLiteral("Quillmere"));
  tray->setContextMenu(items.get());
  connect(tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
    if (r == QSystemTrayIcon::Trigger) activate();
  });
  connect(&model, &AppModel::snapshotChanged, this, &TrayIcon::update);
  connect(&model, &AppModel::startErrorChanged, this, &TrayIcon::update);
  connect(&Appearance::instance(), &Appearance::changed, this, &TrayIcon::update);
  update();
  tray->show();
}

TrayIcon::~TrayIcon() {
  // The menu goes before the icon (a child, deleted after the members): unhook it first.
  if (tray != nullptr) tray->setContextMenu(nullptr);
}

void TrayIcon::activate() {
  if (popup->isVisible()) {
    popup->hide();  // a second click on the icon closes the panel
    return;
  }
  popup->popUp(tray != nullptr ? tray->geometry() : QRect());
}

void TrayIcon::update() {
  if (tray != nullptr) tray->setIcon(iconFor(model.menuBarSymbol(), model.statusTone()));
}

}  // namespace qmr::app
