// login_item.h: opening the app when the user logs in, as an XDG autostart entry,
// "$XDG_CONFIG_HOME/autostart/quillmere.desktop" (~/.config when unset). The entry on disk is the
// only truth: every call looks again, nothing is cached. Enabled means: the entry exists, is not
// Hidden=true, not X-GNOME-Autostart-enabled=false, and the program its Exec line names exists.
// Desktop sessions need no approval, so needsApproval() is always false and openSettings() does
// nothing. The entry is written to a ".tmp" sibling and renamed over, so a failure (an
// unwritable folder, a full disk) leaves no partial entry and the state as it was. Any thread;
// no locks (two writers race only to the last rename).
#pragma once

#include <QString>
#include <expected>
#include <optional>

namespace qmr::app::LoginItem {

struct Place {
  QString autostartDir;  // where the entry lives
  QString program;       // absolute path of the program the entry starts
};
// This user's autostart folder and this program (QCoreApplication::applicationFilePath).
Place current();

inline constexpr char kEntryName[] = "quillmere.desktop";

bool isEnabled(const Place& place = current());
bool needsApproval(const Place& place = current());
// Writes (true) or removes (false) the entry: Name, Comment, Icon "quillmere" (the installed
// icon's name; a session without it shows its default), Exec and X-GNOME-Autostart-enabled.
// Fails with the system's own text ("Permission denied", "No space left on device"), or with
// kControlInPath when the program's path holds a line break or another ASCII control character,
// which no line of the entry can carry; nothing changes then.
std::expected<void, QString> set(bool on, const Place& place = current());
inline constexpr char kControlInPath[] =
    "Quillmere's program path contains a line break or another control character, which an "
    "autostart entry cannot hold.";
void openSettings();

// The Exec value that runs `program` (no ASCII control characters) with no arguments: quoted as
// freedesktop.org's desktop entry format asks ("%" doubled; '"', '`', '$' and '\' escaped inside
// the quotes; then '\' doubled again by the string-value rule).
QString execValue(const QString& program);
// The program an Exec value runs: its first argument with every rule above undone. None when
// the value is empty or its quoting is broken.
std::optional<QString> programOf(const QString& exec);

}  // namespace qmr::app::LoginItem
