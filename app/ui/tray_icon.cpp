#include "app/ui/tray_icon.h"

#include <QCoreApplication>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

#include "app/model/app_model.h"
#include "app/ui/window_opener.h"

namespace qmr::app {
namespace {

QColor toneColour(Tone t) {
  switch (t) {
    case Tone::Good:
      return QColor(0x34c759);
    case Tone::Busy:
      return QColor(0x0a84ff);
    case Tone::Waiting:
      return QColor(0xff9f0a);
    case Tone::Problem:
      return QColor(0xff3b30);
    case Tone::Off:
      break;
  }
  return QColor(0x8e8e93);
}

}  // namespace

QIcon TrayIcon::iconFor(Tone tone) {
  QIcon icon;
  for (int size : {16, 22, 32, 48}) {
    QPixmap pm(size, size);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(toneColour(tone));
    qreal inset = size / 8.0;
    p.drawEllipse(QRectF(inset, inset, size - 2 * inset, size - 2 * inset));
    icon.addPixmap(pm);
  }
  return icon;
}

TrayIcon::TrayIcon(AppModel& m, WindowOpener& opener, QObject* parent)
    : QObject(parent), model(m) {
  if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
  menu = std::make_unique<QMenu>();
  QAction* open = menu->addAction(tr("Open Quillmere"));
  connect(open, &QAction::triggered, this, [&opener] { opener.openMain(); });
  menu->addSeparator();
  QAction* quit = menu->addAction(tr("Quit Quillmere"));
  connect(quit, &QAction::triggered, qApp, &QCoreApplication::quit, Qt::QueuedConnection);

  tray = new QSystemTrayIcon(this);
  tray->setToolTip(QStringLiteral("Quillmere"));
  tray->setContextMenu(menu.get());
  connect(tray, &QSystemTrayIcon::activated, this, [&opener](QSystemTrayIcon::ActivationReason r) {
    if (r == QSystemTrayIcon::Trigger) opener.openMain();
  });
  connect(&model, &AppModel::snapshotChanged, this, &TrayIcon::update);
  connect(&model, &AppModel::startErrorChanged, this, &TrayIcon::update);
  update();
  tray->show();
}

TrayIcon::~TrayIcon() {
  // The menu goes before the icon (a child, deleted after the members): unhook it first.
  if (tray != nullptr) tray->setContextMenu(nullptr);
}

void TrayIcon::update() {
  if (tray != nullptr) tray->setIcon(iconFor(model.statusTone()));
}

}  // namespace qmr::app
