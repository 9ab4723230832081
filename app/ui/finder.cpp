/*
 * Hands folders to the desktop's URL handler and asks the file manager over the session bus to
 * show a single file, falling back to the file's parent folder. Each request looks up the viewer
 * again, so a replacement set between two calls serves the second.
 */
#include "app/ui/finder.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QFileInfo>
#include <QUrl>

namespace qmr::app {
namespace {

// How long a file manager may take to answer ShowItems before we fall back.
constexpr int kShowItemsTimeoutMs = 3000;

class DesktopViewer : public FileViewer {
 public:
  void open(const QString& folder) override {
    QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
  }
  void reveal(const QString& file) override {
    QString parent = QFileInfo(file).absolutePath();
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
      open(parent);
      return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"),
        QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    call << QStringList{QUrl::fromLocalFile(file).toString()} << QString();
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, kShowItemsTimeoutMs), qApp);
    // The reply comes after reveal() has returned, so the parent folder is copied in; `this` stays
    // valid because the viewer is a function-local static.
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [this, watcher, parent] {
      if (watcher->isError()) open(parent);
      watcher->deleteLater();
    });
  }
};

DesktopViewer& desktop() {
  static DesktopViewer one;
  return one;
}

FileViewer* current = nullptr;

}  // namespace

namespace Finder {

FileViewer& viewer() { return current != nullptr ? *current : desktop(); }
void setViewer(FileViewer* v) { current = v; }
void open(const QString& folder) { viewer().open(folder); }
void reveal(const QString& file) { viewer().reveal(file); }

}  // namespace Finder

}  // namespace qmr::app
