/*
 * Works out texts, symbols and paths from the arguments alone and keeps no state between calls.
 * The path functions build on one another: chooserStart climbs with parentPath and asks the
 * caller's `exists` at each step, and canSync tests what trimSpacesTabs leaves. Tones, times and
 * sizes come from folderTone and Format.
 */
#include "app/ui/pages/page_rules.h"

#include <QStringList>

#include "app/model/presentation.h"

namespace qmr::app::PageRules {

bool showsNotConnected(const Snapshot& s, std::chrono::steady_clock::duration sinceStart) {
  return s.signedIn && !s.service.connected && sinceStart > kWarnAfter;
}

QString offerLine(const AvailableFolder& a) {
  QString line = QStringLiteral("On ") + a.from;
  if (!a.reachable) line += QStringLiteral(" · offline now");
  return line;
}

FolderLook folderLook(const Folder& f, const FolderAccess::Sandbox& access) {
  bool covered = FolderAccess::covers(f.path, access);
  // An absent `missing` counts as not missing, so a covered folder without it gets its own icon.
  bool own = !f.missing.value_or(false) && covered;
  if (!covered) return {own, true, QStringLiteral("Needs access"), Tone::Problem};
  return {own, false, f.status, folderTone(f)};
}

QString machineSymbol(const std::optional<QString>& platform) {
  const QString desktop = QStringLiteral("desktopcomputer");
  const QString laptop = QStringLiteral("laptopcomputer");
  if (!platform || platform->isEmpty()) return desktop;
  const QString& p = *platform;
  bool endsLaptop = p.endsWith(QLatin1String("laptop"));
  // Settles every "darwin" text before the other endings are tried: "darwin-server" gives
  // "desktopcomputer", not "server.rack".
  if (p.startsWith(QLatin1String("darwin"))) return endsLaptop ? laptop : desktop;
  if (endsLaptop) return laptop;
  if (p.endsWith(QLatin1String("server"))) return QStringLiteral("server.rack");
  return QStringLiteral("pc");
}

QString devicesIntro(const Snapshot& s) {
  if (s.account && s.account->display && !s.account->display->isEmpty()) {
    return QStringLiteral("Computers signed in as ") + *s.account->display +
           QStringLiteral(". Files go from one to another directly.");
  }
  return QStringLiteral(
      "Computers signed in to your account. Files go from one to another "
      "directly.");
}

QString recoveredDetail(const RecoveredFile& f, const FormatEnv& env) {
  QString line = f.folder;
  qsizetype slash = f.rel.lastIndexOf(u'/');
  // In "Work/2024/report.pdf" the last slash is at 9, so `dir` is "Work/2024" and adds " › Work ›
  // 2024".
  QString dir = slash < 0 ? QString() : f.rel.left(slash);
  if (!dir.isEmpty()) {
    line += QStringLiteral(" › ") + dir.split(u'/', Qt::SkipEmptyParts).join(QStringLiteral(" › "));
  }
  line += QStringLiteral(" · ") + Format::when(f.when, env);
  line += QStringLiteral(" · ") + Format::bytes(f.size, env);
  return line;
}

QString trimSpacesTabs(const QString& text) {
  auto blank = [](QChar c) { return c == u' ' || c == u'\t'; };
  qsizetype from = 0;
  qsizetype to = text.size();
  while (from < to && blank(text[from])) from++;
  while (to > from && blank(text[to - 1])) to--;
  // The second loop stops at `from`, so a text of blanks alone gives length 0.
  return text.mid(from, to - from);
}

bool canSync(const QString& field) { return !trimSpacesTabs(field).isEmpty(); }

QString parentPath(const QString& path) {
  QString p = path;
  while (p.size() > 1 && p.endsWith(u'/')) p.chop(1);
  qsizetype slash = p.lastIndexOf(u'/');
  if (slash < 0) return QString();
  // Cutting at 0 would turn "/a" into an empty path instead of the root.
  if (slash == 0) return QStringLiteral("/");
  p.truncate(slash);
  while (p.size() > 1 && p.endsWith(u'/')) p.chop(1);  // "a//b": the parent is "a"
  return p;
}

QString chooserStart(const QString& field, const QString& home,
                     const std::function<bool(const QString&)>& exists) {
  QString at = parentPath(field.isEmpty() ? home : field);
  for (;;) {
    if (at.isEmpty() || at == u'/') return home;
    if (exists(at)) return at;
    // The parent is shorter each time, so the climb ends: "/t/gone/Photos" tries "/t/gone", then
    // "/t", then gives `home`.
    QString up = parentPath(at);
    if (up == at) return home;
    at = up;
  }
}

}  // namespace qmr::app::PageRules
