/*
 * Applies path rules to a Sandbox that the caller passes in, or to the process-wide one.
 * standardize normalizes paths and inside compares them; prune, covers, realPath and problem build
 * on that pair. grant fills active and bookmarks together and restoreAll refills active from
 * bookmarks. covers reads active alone, so a bookmark has no effect until its path is in active
 * too.
 */
#include "app/model/folder_access.h"

#include <pwd.h>
#include <unistd.h>

#include <QDir>
#include <cstdlib>
#include <vector>

namespace qmr::app::FolderAccess {

namespace {

QString homeFromSystem() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0')
    return QString::fromLocal8Bit(h);
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // The strings in pw point into buf, so the folder is converted to a QString while buf still
  // lives. A failed lookup or an empty entry falls through to "/".
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return QString::fromLocal8Bit(found->pw_dir);
  }
  return QStringLiteral("/");
}

}  // namespace

QString home() {
  static const QString h = homeFromSystem();
  return h;
}

Sandbox& current() {
  static Sandbox s{false, home(), home(), {}, {}};
  return s;
}

QString standardize(const QString& path, const QString& homeDir) {
  QString p = path;
  // Just "~" and a leading "~/" are expanded: with home "/home/ann", "~/Docs/" ends up as
  // "/home/ann/Docs", while "~x/y" keeps its tilde.
  if (p == u'~' || p.startsWith(QStringLiteral("~/"))) p = homeDir + p.mid(1);
  p = QDir::cleanPath(p);
  if (p.size() > 1 && p.endsWith(u'/')) p.chop(1);
  return p;
}

bool inside(const QString& root, const QString& path, const QString& homeDir) {
  QString r = standardize(root, homeDir).toLower();
  QString p = standardize(path, homeDir).toLower();
  if (r == p) return true;
  // The slash ends the prefix at a folder boundary, so "/a/docs" does not match "/a/docs2". The
  // root "/" already ends in one, and "//" would match no cleaned path.
  if (!r.endsWith(u'/')) r += u'/';
  return p.startsWith(r);
}

void restoreAll(Sandbox& s) {
  if (!s.sandboxed) return;
  // Without a bookmark service the stored grant is the folder itself: holding it again is
  // recording it as active.
  for (auto it = s.bookmarks.cbegin(); it != s.bookmarks.cend(); ++it) s.active.insert(it.key());
}

void grant(const QString& path, Sandbox& s) {
  if (!s.sandboxed) return;
  QString p = standardize(path, s.home);
  if (s.active.contains(p)) return;
  s.active.insert(p);
  s.bookmarks.insert(p, p.toUtf8());
}

void prune(const QList<QString>& keeping, Sandbox& s) {
  if (!s.sandboxed) return;
  for (auto it = s.bookmarks.begin(); it != s.bookmarks.end();) {
    bool kept = false;
    // The grant is the root here: keeping "/a/Docs/Work" preserves a grant on "/a/Docs", not the
    // other way round. An empty list drops every bookmark.
    for (const QString& k : keeping) kept = kept || inside(it.key(), k, s.home);
    if (kept) {
      ++it;
      continue;
    }
    // The key must be read before erase invalidates the iterator.
    s.active.remove(it.key());
    it = s.bookmarks.erase(it);
  }
}

bool covers(const QString& path, const Sandbox& s) {
  if (!s.sandboxed) return true;
  if (inside(s.containerHome, path, s.home)) return true;
  for (const QString& root : s.active) {
    if (inside(root, path, s.home)) return true;
  }
  return false;
}

QString realPath(const QString& path, const Sandbox& s) {
  if (!s.sandboxed) return path;
  if (s.containerHome == s.home || !inside(s.containerHome, path, s.home)) return path;
  return s.home + path.mid(s.containerHome.size());
}

std::optional<QString> problem(const QString& path, const Sandbox& s) {
  if (!s.sandboxed) return std::nullopt;
  if (standardize(path, s.home).toLower() == s.home.toLower()) {
    return QStringLiteral(
        "Your whole home folder cannot be synced. Choose a folder inside it, such as Desktop or "
        "Documents.");
  }
  QString library = s.home + QStringLiteral("/Library");
  // The second test catches ancestors of Library such as "/". Home is an ancestor too, so it has
  // to be handled above to get its own message.
  if (inside(library, path, s.home) || inside(path, library, s.home)) {
    return QStringLiteral("System and application folders cannot be synced (%1).").arg(library);
  }
  return std::nullopt;
}

}  // namespace qmr::app::FolderAccess
