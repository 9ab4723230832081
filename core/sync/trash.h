// trash.h: the recovered-files area. Before a sync deletes a file, or overwrites one last
// changed on this device, the file goes to "<data>/trash/<folder ID>/<directory part>/", named
// "<stem> (<YYYY-MM-DD HH-MM-SS>)<ext>" with the local time of the move, or
// "<stem> (<stamp> <n>)<ext>" with n from 2 to 999 when that name is taken. An existing
// recovered file is never replaced: when every name of a stamp is taken the move fails.
// Recovered files are pruned 30 days after their stamp (or, without one, their modification
// time).
//
// Moves never follow a link below the folder or the data directory (confined_fs.h), and a
// failed move is reported, so a caller never deletes or overwrites a file whose copy is not
// kept. Pure functions; callers serialise moves of one folder under its FolderState.mu; the
// pruner runs alongside without locks (a fresh file is never old enough to be pruned).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/sync/confined_fs.h"

namespace qmr {

inline constexpr std::chrono::seconds kTrashKeep{2592000};  // 30 days
inline constexpr int kMaxTrashNumber = 999;

// The extension is the last component from its last "." on ("" without one; the whole name
// for ".bashrc"); the stem is the rest.
struct NameParts {
  std::string stem;
  std::string ext;
};
NameParts splitExt(std::string_view name);

// `t` in local time as "YYYY-MM-DD HH-MM-SS" (19 characters, 24-hour clock).
std::string formatStamp(WallTime t);
// Reads a stamp of exactly that form as local time (daylight saving time looked up, not
// assumed). None when any field is out of range (month 1-12, a day the month has, hour 0-23,
// minute and second 0-59) or the form is wrong: mktime would turn 2024-02-30 into a date.
std::optional<WallTime> parseStamp(std::string_view stamp);

// The recovered file's name for `name` (one component): number 1 gives the plain form,
// 2..999 the numbered one.
std::string trashName(std::string_view name, std::string_view stamp, int number);

// A recovered file's name read back: the name it had in the folder, the time of the move,
// and its number (1 for the plain form).
struct TrashedName {
  std::string original;
  WallTime at;
  int number = 1;
};
// Reads " (", a valid stamp, an optional " <n>" (2..999, no leading zero) and ")" only where
// trashName puts them: right before the name's last ".", or at the end of a name without one
// (what follows ")" is the extension). None for any other name, so that a stamp the original
// name held elsewhere ("notes. (2020-01-01 00-00-00)") never stands for the time of the move.
std::optional<TrashedName> parseTrashedName(std::string_view name);
// When a recovered file was moved: the time in its name, else its modification time.
WallTime trashedAt(std::string_view name, WallTime mtime);

// Whether `id` can name a folder's directory in the trash: exactly one plain file-name
// element (plainName: not empty, not "." or "..", valid UTF-8, no "/", "\", NUL or control
// byte), the rule every use of a folder ID as a file name follows.
bool validFolderId(std::string_view id);

// Moves the regular file at `rel` of `folder` into the trash of `folderId` below `dataDir`,
// stamped with `now` in local time. A rename when both lie on one volume (never replacing),
// else a copy that is flushed to disk before the source is removed; a partial copy is removed.
// The recovered file has the source's permission bits either way.
// Returns the recovered file's path relative to `dataDir` ("trash/<id>/<dir>/<name>").
// Errors: "bad path" or "bad folder ID" (Invalid); errNotRegular when `rel` is not a regular
// file; NotFound when it is missing; "every name for a recovered copy of this file is taken"
// (Unavailable); the system's error (Io) for anything else. On error the source is in place.
Result<std::string> moveToTrash(const ConfinedDir& folder, std::string_view rel,
                                const std::string& dataDir, std::string_view folderId,
                                WallTime now);
// Puts a copy of the file into the trash and leaves the source in place, for an overwrite:
// the caller then renames the new file over the source, so the path never goes missing. A
// hard link when the volume allows, else a copy flushed to disk. Same results as moveToTrash.
Result<std::string> keepInTrash(const ConfinedDir& folder, std::string_view rel,
                                const std::string& dataDir, std::string_view folderId,
                                WallTime now);
// The same for a source already resolved (a TempFile's target): `rel` gives the directory
// part in the trash, `source` the directory and name to take the file from.
Result<std::string> moveToTrash(const ParentDir& source, std::string_view rel,
                                const std::string& dataDir, std::string_view folderId,
                                WallTime now);
Result<std::string> keepInTrash(const ParentDir& source, std::string_view rel,
                                const std::string& dataDir, std::string_view folderId,
                                WallTime now);

// Deletes every non-directory below "<dataDir>/trash" whose trashedAt is more than 30 days
// before `now`. Directories stay, even empty; links are removed, never followed; entries
// that cannot be read or removed are passed over. Returns how many were deleted.
size_t pruneTrash(const std::string& dataDir, WallTime now);
size_t pruneTrash(const std::string& dataDir);  // now from realClock()

// Treat every rename and link into the trash as crossing volumes, so the copy path runs.
// Process-wide.
void setForceCopyForTest(bool on);

}  // namespace qmr
