/*
 * Turns a snapshot into the tray panel's content and works out the panel's corner, keeping no
 * state between calls.
 */
#include "app/ui/panel_rules.h"

#include <QKeySequence>
#include <algorithm>

#include "app/model/platform_words.h"
#include "app/model/presentation.h"

namespace qmr::app::PanelRules {

Content content(const Snapshot& s, const std::optional<QString>& startError,
                const FolderAccess::Sandbox& access, const FormatEnv& env) {
  Content c{statusLine(s, startError, env), statusTone(s, startError), {}, 1};
  // Folders that a signed-out snapshot still lists are left out, and the single divider stays.
  if (!s.signedIn) return c;
  const QList<Folder> folders = s.folderList();
  for (const Folder& f : folders.first(std::min<qsizetype>(folders.size(), kMaxFolders))) {
    // An absent "missing" counts as present.
    bool available = !f.missing.value_or(false) && FolderAccess::covers(f.path, access);
    c.folders.append(
        {f.id, f.label, f.path, f.status, folderTone(f), available, folderTooltip(f.label)});
  }
  if (!c.folders.isEmpty()) c.dividers = 2;
  return c;
}

QString folderTooltip(const QString& label) { return Words::showInFilesTooltip(label); }

QString quitShortcutText() {
  return QKeySequence(Qt::CTRL | Qt::Key_Q).toString(QKeySequence::NativeText);
}

QPoint placement(const QRect& icon, const QPoint& pointer, const QSize& panel,
                 const QRect& screen) {
  // The pointer stands for an icon of one pixel.
  QRect anchor = icon.isEmpty() ? QRect(pointer, QSize(1, 1)) : icon;
  // Below the anchor when the panel fits there, else above it (a panel at the screen's foot).
  QPoint at(anchor.left(), anchor.bottom() + 1);
  // QRect::bottom() is the last row inside, hence each + 1. Icon top 1056, height 24, panel 200,
  // screen 1080: 1080 + 200 passes 1080, and 1056 - 200 = 856 fits, so it goes above.
  if (!screen.isEmpty() && at.y() + panel.height() > screen.bottom() + 1 &&
      anchor.top() - panel.height() >= screen.top()) {
    at.setY(anchor.top() - panel.height());
  }
  if (screen.isEmpty()) return at;
  // The inner max keeps the upper bound from falling below the lower one, which std::clamp
  // forbids, when the panel is wider than the screen.
  at.setX(std::clamp(at.x(), screen.left(),
                     std::max(screen.left(), screen.right() + 1 - panel.width())));
  at.setY(std::clamp(at.y(), screen.top(),
                     std::max(screen.top(), screen.bottom() + 1 - panel.height())));
  return at;
}

}  // namespace qmr::app::PanelRules
