/*
 * Looks up folder images through one cache shared by all functions here. icon() and generic()
 * build a key, return a stored image if there is one, and otherwise render through sized() and
 * store the result. icon() hands over to generic() when the path is not a directory, so that image
 * is stored under the generic key alone.
 */
#include "app/ui/widgets/folder_icons.h"

#include <QFileIconProvider>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHash>
#include <cmath>

#include "app/ui/widgets/appearance.h"
#include "app/ui/widgets/symbols.h"

namespace qmr::app::FolderIcons {
namespace {

QHash<QString, QPixmap>& cache() {
  static QHash<QString, QPixmap> images;
  return images;
}

// The icon as an image of `size` × `size` device-independent pixels at the screen's ratio.
QPixmap sized(const QIcon& icon, qreal size) {
  qreal dpr = qApp != nullptr ? qApp->devicePixelRatio() : 1.0;
  // Rounds up while key() rounds down: a first request for 32.2 stores a 33 px image under "32|…".
  // The minimum of 1 avoids asking for an empty pixmap.
  int edge = std::max(1, int(std::ceil(size)));
  QPixmap image = icon.pixmap(QSize(edge, edge), dpr);
  if (image.isNull()) {
    // No icon theme (a bare session, the offscreen platform): our own folder symbol.
    image = Symbols::pixmap(QStringLiteral("folder"), edge, dpr, Appearance::color(Ink::Accent));
  }
  return image;
}

}  // namespace

QString key(qreal size, const QString& pathOrGeneric) {
  return QString::number(qint64(std::trunc(size))) + u'|' + pathOrGeneric;
}

QPixmap generic(qreal size) {
  QString k = key(size, kGeneric);
  auto it = cache().constFind(k);
  if (it != cache().constEnd()) return *it;
  QFileIconProvider provider;
  QPixmap image = sized(provider.icon(QAbstractFileIconProvider::Folder), size);
  cache().insert(k, image);
  return image;
}

QPixmap icon(const QString& path, qreal size) {
  QString k = key(size, path);
  auto it = cache().constFind(k);
  // The cache is asked before the disk, so a folder deleted after its first request still yields
  // its stored icon.
  if (it != cache().constEnd()) return *it;
  QFileInfo info(path);
  // QFileInfo follows symbolic links, so a link to a directory gets an icon of its own.
  if (path.isEmpty() || !info.isDir()) return generic(size);
  QFileIconProvider provider;
  QPixmap image = sized(provider.icon(info), size);
  cache().insert(k, image);
  return image;
}

bool cached(const QString& k) { return cache().contains(k); }
int count() { return int(cache().size()); }

}  // namespace qmr::app::FolderIcons
