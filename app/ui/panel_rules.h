// panel_rules.h: what the tray panel shows and where it opens, as pure functions, so the
// widgets only lay out what these decide.
//
// Content: the header's status line and tone (presentation.h's, so the panel and the window
// never disagree); while signed in, a row for each of the first six folders in the core's order
// (further ones are not shown, and nothing says they exist), each with the core's own status
// text and the folder's tone; one divider above the two command rows, and a second one above
// the folder rows when there are any.
//
// Placement: the panel hangs below the tray icon, or stands above it when it does not fit below
// and does above (a panel at the screen's foot), its left edge at the icon's; a host that tells
// nothing of where its icon is (an empty geometry, as StatusNotifierItem hosts give) gets the
// panel at the pointer instead, as if the icon were the pixel under it. The panel is then moved
// inside the screen's available area (an empty area: left where it is).
//
// Any thread; FolderAccess's rules are read from the Sandbox passed in.
#pragma once

#include <QList>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>
#include <optional>

#include "app/model/core_model.h"
#include "app/model/folder_access.h"
#include "app/model/format.h"
#include "app/model/tone.h"

namespace qmr::app::PanelRules {

inline constexpr int kMaxFolders = 6;
inline constexpr int kWidth = 330;

struct FolderLine {
  QString id;
  QString label;
  QString path;
  QString status;  // the core's text, also for a folder the app cannot reach
  Tone tone;
  bool available;  // not missing and covered by the app's access: the folder's own icon
  QString tooltip;

  bool operator==(const FolderLine&) const = default;
};

struct Content {
  QString statusLine;
  Tone statusTone;
  QList<FolderLine> folders;  // at most kMaxFolders
  int dividers;               // 1 without folder rows, else 2

  bool operator==(const Content&) const = default;
};

Content content(const Snapshot& s, const std::optional<QString>& startError,
                const FolderAccess::Sandbox& access = FolderAccess::current(),
                const FormatEnv& env = FormatEnv::system());

// "Show “Photos” in Files".
QString folderTooltip(const QString& label);

// The quit row's shortcut as this desktop writes it ("Ctrl+Q").
QString quitShortcutText();

// The panel's top-left corner for an icon at `icon` (empty: unknown), the pointer at `pointer`
// and a screen whose available area is `screen`.
QPoint placement(const QRect& icon, const QPoint& pointer, const QSize& panel, const QRect& screen);

}  // namespace qmr::app::PanelRules
