/*
 * Manages a desktop entry that starts a program at login. set writes it through a temporary file,
 * with execValue encoding the program path. isEnabled reads it back through readEntry and
 * programOf, which undoes that encoding, so the two must change together. No state is kept in
 * memory; the entry's path comes from the Place passed in.
 */
#include "app/model/login_item.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <cerrno>
#include <cstring>

namespace qmr::app::LoginItem {

namespace {

QString osText(int err) { return QString::fromLocal8Bit(std::strerror(err)); }

// The keys of the entry's [Desktop Entry] group; absent when there is no entry.
std::optional<QMap<QString, QString>> readEntry(const QString& file) {
  QFile f(file);
  // Any failure to open, not just a missing file, counts as no entry.
  if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
  QMap<QString, QString> keys;
  bool inGroup = false;
  for (const QByteArray& raw : f.readAll().split('\n')) {
    QString line = QString::fromUtf8(raw).trimmed();
    if (line.isEmpty() || line.startsWith(u'#')) continue;
    if (line.startsWith(u'[')) {
      inGroup = line == QLatin1String("[Desktop Entry]");
      continue;
    }
    qsizetype eq = line.indexOf(u'=');
    // Keys of other groups are skipped, so an Exec line in an action group cannot replace the main
    // one.
    if (!inGroup || eq < 0) continue;
    QString key = line.left(eq).trimmed();
    // The first of several equal keys wins.
    if (!keys.contains(key)) keys.insert(key, line.mid(eq + 1).trimmed());
  }
  return keys;
}

// The string-value escapes: \s \n \t \r \\.
QString unescapeValue(const QString& v) {
  QString out;
  for (qsizetype i = 0; i < v.size(); i++) {
    // A lone backslash at the end is kept as it is. An unknown escape further down keeps both its
    // characters.
    if (v[i] != u'\\' || i + 1 == v.size()) {
      out += v[i];
      continue;
    }
    QChar n = v[++i];
    if (n == u's')
      out += u' ';
    else if (n == u'n')
      out += u'\n';
    else if (n == u't')
      out += u'\t';
    else if (n == u'r')
      out += u'\r';
    else if (n == u'\\')
      out += u'\\';
    else
      out += QString(u'\\') + n;
  }
  return out;
}

QString entryPath(const Place& place) {
  return place.autostartDir + u'/' + QLatin1String(kEntryName);
}

bool writeAll(int fd, const QByteArray& data) {
  const char* p = data.constData();
  qsizetype left = data.size();
  while (left > 0) {
    // write may accept fewer bytes than asked, so the loop advances by what was taken. An
    // interrupted call is repeated; on other errors errno is left for the caller.
    ssize_t n = ::write(fd, p, static_cast<size_t>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    p += n;
    left -= n;
  }
  return true;
}

// mkdir -p with mode 0755; 0 or the errno of the component that failed.
int makeDirs(const QByteArray& dir) {
  // Each prefix that ends before a slash or at the end is created in turn: "/a/b" gives "/a", then
  // "/a/b". Starting at 1 skips the leading slash.
  for (qsizetype i = 1; i <= dir.size(); i++) {
    if (i < dir.size() && dir[i] != '/') continue;
    QByteArray part = dir.left(i);
    if (::mkdir(part.constData(), 0755) != 0 && errno != EEXIST) return errno;
  }
  // EEXIST is also reported for a plain file, so the final path is checked to be a folder.
  struct stat st {};
  if (::stat(dir.constData(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

}  // namespace

Place current() {
  QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored like an empty one.
  if (config.isEmpty() || !QDir::isAbsolutePath(config)) config = QDir::homePath() + "/.config";
  return {config + QStringLiteral("/autostart"), QCoreApplication::applicationFilePath()};
}

QString execValue(const QString& program) {
  QString quoted = QStringLiteral("\"");
  for (QChar c : program) {
    if (c == u'%') {
      quoted += QStringLiteral("%%");
      continue;
    }
    // For a program "/a$b" the quoted form is "/a\$b", and the last step doubles the backslash to
    // "/a\\$b".
    if (c == u'"' || c == u'`' || c == u'$' || c == u'\\') quoted += u'\\';
    quoted += c;
  }
  quoted += u'"';
  // The string-value rule applies on top of the quoting: each backslash is written twice.
  return quoted.replace(u'\\', QStringLiteral("\\\\"));
}

std::optional<QString> programOf(const QString& exec) {
  // The layers come off in reverse order: string escapes first, then quoting, then "%%". For the
  // value "/a\\$b" this gives "/a\$b" and then /a$b.
  QString v = unescapeValue(exec).trimmed();
  if (v.isEmpty()) return std::nullopt;
  QString arg;
  qsizetype i = 0;
  if (v[0] == u'"') {
    for (i = 1; i < v.size() && v[i] != u'"'; i++) {
      // Stepping over the backslash takes the next character literally, so an escaped quote does
      // not end the argument.
      if (v[i] == u'\\' && i + 1 < v.size()) i++;
      arg += v[i];
    }
    if (i == v.size()) return std::nullopt;  // no closing quote
  } else {
    while (i < v.size() && v[i] != u' ') arg += v[i++];
  }
  return arg.replace(QStringLiteral("%%"), QStringLiteral("%"));
}

bool isEnabled(const Place& place) {
  auto keys = readEntry(entryPath(place));
  if (!keys) return false;
  if (keys->value(QStringLiteral("Hidden")) == QLatin1String("true")) return false;
  if (keys->value(QStringLiteral("X-GNOME-Autostart-enabled")) == QLatin1String("false")) {
    return false;
  }
  // A missing Exec reads as an empty value, for which programOf returns nothing, so the entry
  // counts as disabled.
  auto program = programOf(keys->value(QStringLiteral("Exec")));
  return program && QFileInfo(*program).isFile();
}

bool needsApproval(const Place&) { return false; }

void openSettings() {}

std::expected<void, QString> set(bool on, const Place& place) {
  QByteArray target = QFile::encodeName(entryPath(place));
  if (!on) {
    // An entry that is already gone counts as success, so switching off twice is fine.
    if (::unlink(target.constData()) != 0 && errno != ENOENT) return std::unexpected(osText(errno));
    return {};
  }
  // A line break would end the Exec line early and start a line of the program's choosing.
  for (QChar c : place.program) {
    if (c.unicode() < 0x20 || c.unicode() == 0x7f) {
      return std::unexpected(QString::fromLatin1(kControlInPath));
    }
  }
  if (int err = makeDirs(QFile::encodeName(place.autostartDir)); err != 0) {
    return std::unexpected(osText(err));
  }
  QByteArray entry =
      "[Desktop Entry]\nType=Application\nName=Quillmere\n"
      "Comment=Keeps the folders you choose the same on every computer\nIcon=quillmere\nExec=" +
      execValue(place.program).toUtf8() + "\nX-GNOME-Autostart-enabled=true\n";
  // The temporary file sits in the same folder because rename replaces the target atomically only
  // within one file system.
  QByteArray tmp = target + ".tmp";
  int fd = ::open(tmp.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(osText(errno));
  // The data is flushed before the rename, so the final name is not given to contents that have
  // yet to reach the disk.
  bool ok = writeAll(fd, entry) && ::fsync(fd) == 0;
  // Saved at once because close and unlink may overwrite errno. The value matters only when ok is
  // false.
  int err = errno;
  // close can report a late write error; it counts only if nothing failed earlier, so the first
  // cause is the one returned.
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && ::rename(tmp.constData(), target.constData()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(tmp.constData());
    return std::unexpected(osText(err));
  }
  return {};
}

}  // namespace qmr::app::LoginItem
