// folder_icons.h: folder images as the file manager shows them, kept for the life of the
// process. icon(path, size) is the folder's own icon (QFileIconProvider's, which follows the
// desktop's icon theme) when a directory exists at `path`, else the generic folder icon;
// generic(size) is the icon of the folder type. Keys: the size's whole-number part, "|", then
// the path or "<generic>" ("32|/home/ann/Photos", "32|<generic>"), so sizes 32.2 and 32.9
// share one image (sized for the first request; views frame it at their own size). A path with
// no directory (missing, or a file) is not stored: a folder made there later gets its own icon
// on the next request. Nothing is ever removed or refreshed.
//
// GUI thread only (QPixmap); no lock.
#pragma once

#include <QPixmap>
#include <QString>

namespace qmr::app::FolderIcons {

QString key(qreal size, const QString& pathOrGeneric);
inline const QString kGeneric = QStringLiteral("<generic>");

QPixmap icon(const QString& path, qreal size);
QPixmap generic(qreal size);

// Whether the cache holds `key`, and how many images it holds.
bool cached(const QString& key);
int count();

}  // namespace qmr::app::FolderIcons
