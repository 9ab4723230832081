/*
 * Draws a folder image, dimmed according to its kind, with a warning badge when the folder is
 * unavailable. set() only records the kind and path; the image is fetched from FolderIcons at each
 * paint, where it is cached.
 */
#include "app/ui/widgets/folder_icon.h"

#include <QPainter>
#include <cmath>

#include "app/ui/widgets/folder_icons.h"
#include "app/ui/widgets/symbols.h"

namespace qmr::app {

FolderIcon::FolderIcon(Kind kind, const QString& path, qreal size, QWidget* parent)
    : QWidget(parent), edge(size) {
  // Widgets have whole-pixel sizes, so 32.5 gives a 33 px widget while the image is still drawn
  // 32.5 px wide.
  int whole = int(std::ceil(size));
  setFixedSize(whole, whole);
  set(kind, path);
}

void FolderIcon::set(Kind kind, const QString& path) {
  current = kind;
  folder = path;
  setAccessibleName(kind == Kind::Unavailable ? tr("Folder not available") : QString());
  update();
}

qreal FolderIcon::imageOpacity() const {
  switch (current) {
    case Kind::Local:
      return 1.0;
    case Kind::Elsewhere:
      return kElsewhereOpacity;
    case Kind::Unavailable:
      return kUnavailableOpacity;
  }
  return 1.0;
}

QRectF FolderIcon::badgeRect(qreal size) {
  // For size 32 the edge is 12.8 and the top-left corner (21.12, 19.84); for size 10 the minimum
  // of 8 replaces 4.
  qreal badge = std::max(0.4 * size, 8.0);
  return QRectF(size - badge + 0.06 * size, size - badge + 0.02 * size, badge, badge);
}

QSize FolderIcon::sizeHint() const {
  int whole = int(std::ceil(edge));
  return QSize(whole, whole);
}

void FolderIcon::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.setRenderHint(QPainter::Antialiasing);
  // The path matters only for Local; the other kinds never look at the disk for it.
  QPixmap image =
      current == Kind::Local ? FolderIcons::icon(folder, edge) : FolderIcons::generic(edge);
  QRectF frame(0, 0, edge, edge);
  p.setOpacity(imageOpacity());
  p.drawPixmap(frame, image, QRectF(image.rect()));
  if (current != Kind::Unavailable) return;
  // The painter still has the image's opacity, which would fade the badge too.
  p.setOpacity(1.0);
  QRectF badge = badgeRect(edge);
  if (layoutDirection() == Qt::RightToLeft) {
    // Mirrors the badge about the frame's centre: at size 32 its right edge 33.92 becomes a left
    // edge of -1.92.
    badge.moveLeft(edge - badge.right());
  }
  Symbols::paint(p, badge, QStringLiteral("exclamationmark.triangle.fill"),
                 Appearance::color(Ink::Orange), Qt::white);
}

}  // namespace qmr::app
