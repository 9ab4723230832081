/*
 * Turns account and computer names into what the Account page shows or allows, without keeping any
 * state. Letters are counted as grapheme clusters, not UTF-16 units, so an accent or an emoji is
 * never cut apart.
 */
#include "app/ui/pages/account_rules.h"

#include <QStringList>
#include <QTextBoundaryFinder>

#include "app/model/trim_blanks.h"

namespace qmr::app::AccountRules {
namespace {

// The first `n` user-perceived characters of `s` (fewer when it has fewer).
QString firstGraphemes(const QString& s, int n) {
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, s);
  qsizetype end = 0;
  for (int i = 0; i < n; i++) {
    qsizetype next = finder.toNextBoundary();
    // No boundary is left: `end` stays at the last one found, or 0 for an empty string.
    if (next < 0) break;
    end = next;
  }
  return s.left(end);
}

}  // namespace

QString providerName(const std::optional<QString>& provider, bool capturing) {
  if (provider == QStringLiteral("google")) return QStringLiteral("Google");
  if (provider == QStringLiteral("apple")) return QStringLiteral("Apple");
  if (provider == QStringLiteral("microsoft")) return QStringLiteral("Microsoft");
  if (provider == QStringLiteral("email")) return QStringLiteral("email");
  // Recordings and screenshots are shown to people: a test sign-in must not look like one.
  return capturing ? QStringLiteral("email") : QStringLiteral("a test account");
}

QString initials(const QString& name) {
  QStringList pieces;
  QString piece;
  for (QChar c : name) {
    if (c == u' ' || c == u'@' || c == u'.') {
      // Empty pieces are dropped, so a run of separators counts as one.
      if (!piece.isEmpty()) pieces << piece;
      piece.clear();
    } else {
      piece += c;
    }
  }
  if (!piece.isEmpty()) pieces << piece;
  QString letters;
  for (qsizetype i = 0; i < pieces.size() && i < 2; i++) {
    letters += firstGraphemes(pieces[i], 1).toUpper();
  }
  if (letters.isEmpty()) return QStringLiteral("?");
  return firstGraphemes(letters, name.contains(u'@') ? 1 : 2);
}

bool canSave(const QString& name, const QString& savedName) {
  QString trimmed = trimBlanks(name);
  return !trimmed.isEmpty() && trimmed != savedName;
}

}  // namespace qmr::app::AccountRules
