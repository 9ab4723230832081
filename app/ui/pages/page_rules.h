// page_rules.h: the decisions of the Folders, Computers and Recovered Files pages and of the
// join sheet, as pure functions of their inputs, so the widgets only lay out what these decide:
// a kept copy's detail line, an offer's line, when the not-connected warning shows, how a folder
// row looks with or without access, a computer's symbol and the Computers page's first footer
// line, when "Sync Here" can be pressed, and where the parent chooser opens. Any thread;
// FolderAccess's rules are read from the Sandbox passed in.
#pragma once

#include <QString>
#include <chrono>
#include <functional>
#include <optional>

#include "app/model/core_model.h"
#include "app/model/folder_access.h"
#include "app/model/format.h"
#include "app/model/tone.h"

namespace qmr::app::PageRules {

// Signed in, the service not connected and more than 8 s (strictly) since the model was made.
inline constexpr auto kWarnAfter = std::chrono::seconds(8);
bool showsNotConnected(const Snapshot& s, std::chrono::steady_clock::duration sinceStart);

// "On Beta", or "On Beta · offline now" when the offering computer cannot be reached now.
QString offerLine(const AvailableFolder& a);

// How a row of a folder on this computer looks. Without access to the folder the app cannot
// show its icon or believe its status: the status reads "Needs access" (problem) and the row
// menu offers "Allow Access…" first.
struct FolderLook {
  bool ownIcon;      // the folder's own icon at its path; else the unavailable one
  bool needsAccess;  // FolderAccess does not cover the path
  QString status;
  Tone tone;
};
FolderLook folderLook(const Folder& f, const FolderAccess::Sandbox& access);

// The folder label, then " › " and each directory of `rel` (empty parts dropped), then " · "
// with the time it was kept and " · " with its size: "Home › Photos › 2024 · today 9:00 AM · 3
// bytes". A `rel` without "/" adds no directories.
QString recoveredDetail(const RecoveredFile& f, const FormatEnv& env = FormatEnv::system());

// The symbol of a computer's kind from its platform text, first match wins: none or empty
// "desktopcomputer"; "darwin…laptop" "laptopcomputer"; "darwin…" "desktopcomputer"; "…laptop"
// "laptopcomputer"; "…server" "server.rack"; anything else "pc" (the core's "linux-desktop"
// among them). Exact and case-sensitive: "Darwin" is not "darwin".
QString machineSymbol(const std::optional<QString>& platform);

// The Computers page's first footer line: names the account's display when it has a non-empty
// one, else speaks of "your account".
QString devicesIntro(const Snapshot& s);

// `text` without the spaces and tabs at either end; line breaks stay (QString::trimmed would
// take them too).
QString trimSpacesTabs(const QString& text);
// "Sync Here" can be pressed: the field holds something besides spaces and tabs.
bool canSync(const QString& field);

// `path` with its last component removed: "/a/b" -> "/a", "/a" -> "/", "/" -> "/", "a" -> "",
// "" -> "". Trailing slashes do not count as a component.
QString parentPath(const QString& path);
// Where the parent chooser opens for the field's text (untrimmed; empty: `home`): the folder
// holding it, or the nearest existing folder above that. Reaching "/" opens `home` instead;
// so does a walk that runs out of components (a relative or blank field, whose parent is the
// empty path, which neither exists nor is "/", would otherwise be walked forever).
QString chooserStart(const QString& field, const QString& home,
                     const std::function<bool(const QString&)>& exists);

}  // namespace qmr::app::PageRules
