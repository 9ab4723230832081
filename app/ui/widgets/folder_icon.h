// folder_icon.h: a folder's icon in a row, in one of three looks: Local (the folder's own icon,
// FolderIcons::icon), Elsewhere (the generic icon at opacity 0.8: the folder is on another
// computer) and Unavailable (the generic icon at opacity 0.45 with the warning triangle in its
// own two colours, fully opaque, on its bottom-trailing corner; accessible name "Folder not
// available"). `size` × `size` px, default 32. GUI thread only; owned by its parent.
#pragma once

#include <QWidget>

namespace qmr::app {

class FolderIcon : public QWidget {
  Q_OBJECT

 public:
  enum class Kind { Local, Unavailable, Elsewhere };
  static constexpr qreal kElsewhereOpacity = 0.8;
  static constexpr qreal kUnavailableOpacity = 0.45;

  explicit FolderIcon(Kind kind = Kind::Elsewhere, const QString& path = {}, qreal size = 32,
                      QWidget* parent = nullptr);

  void set(Kind kind, const QString& path = {});
  Kind kind() const { return current; }
  QString path() const { return folder; }
  qreal size() const { return edge; }
  // The folder image's opacity for this look: 1, 0.8 or 0.45.
  qreal imageOpacity() const;

  // The badge's square in a frame of `size` (left to right): its edge max(0.4 × size, 8), its
  // corner on the frame's bottom-right one, moved 0.06 × size right and 0.02 × size down.
  static QRectF badgeRect(qreal size);

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  Kind current;
  QString folder;
  qreal edge;
};

}  // namespace qmr::app
