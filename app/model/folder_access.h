// folder_access.h: access to the folders the user picked, for an app confined to a sandbox.
// Linux gives the app no sandbox: current() is never sandboxed, so restoreAll, grant and prune
// change nothing, covers() is always true, problem() always absent and realPath() the path
// itself. The rules themselves are kept as pure functions of a Sandbox value, tested with an
// injected one; inside a sandbox a grant is held in `active` and stored in `bookmarks` (the
// stored grants by standardized path) until a prune drops it.
//
// Main thread only (current() is process-wide and unguarded).
#pragma once

#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <optional>

namespace qmr::app::FolderAccess {

struct Sandbox {
  bool sandboxed = false;
  QString home;           // the user's real home folder
  QString containerHome;  // the home the process sees (inside a sandbox: its container)
  QSet<QString> active;   // standardized paths access is held for now
  QMap<QString, QByteArray> bookmarks;  // stored grants: standardized path -> bookmark
};

// The user's home folder: $HOME when set and not empty, else the user database's entry for
// this user, else "/". Read once.
QString home();

// This process: not sandboxed, home() twice.
Sandbox& current();

// "~" expanded with `home`, empty and "." components dropped, ".." resolved, no trailing "/".
QString standardize(const QString& path, const QString& home = FolderAccess::home());
// `path` is `root` or lies below it, standardized and compared without letter case; a folder
// "Documents2" does not lie inside "Documents".
bool inside(const QString& root, const QString& path, const QString& home = FolderAccess::home());

// Resolves every stored grant and holds access to it again. Sandboxed only.
void restoreAll(Sandbox& s = current());
// Holds access to the chosen folder and stores the grant, unless already held. Sandboxed only.
void grant(const QString& path, Sandbox& s = current());
// Drops every stored grant that is neither a kept path nor an ancestor of one, with its access;
// held access that was never stored stays. Sandboxed only.
void prune(const QList<QString>& keeping, Sandbox& s = current());

// The app can reach `path`: always outside a sandbox; inside, below the container home or a
// folder access is held for.
bool covers(const QString& path, const Sandbox& s = current());
// `path` with the container home replaced by the real home (sandboxed only).
QString realPath(const QString& path, const Sandbox& s = current());
// Why `path` cannot be synced from inside a sandbox: the home folder itself, or its Library
// folder, inside it or above it. Absent outside a sandbox.
std::optional<QString> problem(const QString& path, const Sandbox& s = current());

}  // namespace qmr::app::FolderAccess
