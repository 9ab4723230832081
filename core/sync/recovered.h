// recovered.h: the user's side of the recovered-files area ("<data>/trash", see trash.h):
// listing the copies, putting one back into its folder, deleting one. The engine adds and
// prunes copies meanwhile without a common lock, so every operation works on what is there at
// the moment and a copy that vanishes midway ends in a file-system error.
//
// Nothing here follows a link the user did not pick: the listing never enters a linked
// directory; a restore opens the synced folder's root once (never creating it: an unplugged
// drive's mount point stays as it is) and works below it with confined_fs.h, and never
// replaces a file that reaches the target meanwhile; a delete removes only what lies beneath
// the trash directory, reached without links.
//
// Pure functions of the data directory and the configured folders; any thread; no locks
// (callers copy the folder list under Engine.mu first). They block on the file system.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/account/config.h"
#include "core/base/error.h"
#include "core/base/json.h"

namespace qmr {

inline constexpr int kRestoreTries = 10000;  // names tried for a restore before giving up

// "not a recovered file" (Code::Invalid): a delete of a path outside the recovered-files area.
extern const Error errNotRecovered;

// Shown for a copy whose folder ID no synced folder has (or whose folder has no label).
inline constexpr std::string_view kUnsyncedFolder = "A folder no longer synced";

struct RecoveredFile {
  std::string path;      // the copy's path: "<data>/trash/<folder ID>/<dirs>/<copy name>"
  std::string folder;    // the folder's label, or kUnsyncedFolder
  std::string folderId;  // the first directory below "trash"
  std::string rel;       // the path it had in its folder: "<dirs>/<name>"
  std::string name;      // the name it had in its folder
  int64_t when = 0;      // ms since 1970: when it was moved (trashedAt)
  int64_t size = 0;      // bytes
  int64_t expires = 0;   // ms since 1970: when + 30 days, when pruning takes it
};

// The record as the app reads it: "path", "folder", "folder_id", "rel", "name", "when",
// "size", "expires", in that order.
ordered_json toJson(const RecoveredFile& f);
// The list for the "recovered" reply: null when empty.
ordered_json toJson(const std::vector<RecoveredFile>& files);

// The name a copy had in its folder: "report (2024-03-01 09-15-00).pdf" and
// "report (2024-03-01 09-15-00 2).pdf" give "report.pdf". A name has that form when it ends in
// " (", a stamp of digits in the form "dddd-dd-dd dd-dd-dd" (valid or not), an optional " <n>"
// (2..999), ")" and an optional extension (a dot and no other dot), the ")" right before its
// last dot or at the end of a name without one, where the trash puts it: a stamp the original
// name held elsewhere stays part of it ("notes (<stamp>). (2020-01-01 00-00-00)" gives
// "notes. (2020-01-01 00-00-00)"). Any other name is its own.
std::string recoveredName(std::string_view copyName);

// Every regular file at least one directory below "<dataDir>/trash", newest first (equal times
// by path). `folders` supplies the labels. "when" is trashedAt of the copy's name and
// modification time, so "expires" is exactly when pruning takes it. Directories reached
// through links are not entered; links, special files and entries that cannot be read are
// left out; a missing area lists nothing. Never fails.
std::vector<RecoveredFile> listRecovered(const std::string& dataDir,
                                         const std::vector<Folder>& folders);

struct RestoreHooks {
  // Runs before each attempt to put the file at `rel` (relative to the folder): a test makes a
  // file appear there, or takes the copy away.
  std::function<void(const std::string& rel)> beforePlaceForTest;
  // Treats the move out of the trash as crossing volumes, so the copy path runs.
  bool crossDeviceForTest = false;
};

// Puts the copy at `path` (exactly as listRecovered gives it) back into its folder, at its
// "rel", or when anything is there (a link too) at "<stem> (recovered)<ext>", then
// "<stem> (recovered 2)<ext>" and so on, where <ext> runs from the last "." of the name (the
// whole of ".profile"). A file that reaches a name meanwhile is never replaced. A move when the
// folder and the trash share a volume; else a copy (with the copy's permission bits, as a move
// keeps them) into a temporary file beside the target,
// flushed to disk, put in place without replacing, and the trash copy removed afterwards (an
// error there is ignored); a failed copy leaves nothing behind and the trash copy in place.
// Returns the folder's path joined with the name it was put at.
// The folder's directory is opened once and must be the one that was synced (its identity as
// recorded in "index/<id>.root", when there is one): else errNotThisFolder, nothing written.
// Errors: "That recovered file is no longer there." (NotFound) when `path` is no listed copy;
// "Its folder is no longer synced on this device." (NotFound); errNotThisFolder; "There is no free
// name to put the file back." (Io) after kRestoreTries names or a name too long for the file
// system; "bad path" (Invalid) when the original name cannot be a file name; the file-system error
// otherwise (a file or link where a directory must go, the copy gone, the disk full).
Result<std::string> restoreRecovered(const std::string& dataDir, const std::vector<Folder>& folders,
                                     const std::string& path, const RestoreHooks& hooks = {});

// Deletes the copy (or empty directory) at `path`, which must be "<dataDir>/trash" or lie
// below it once cleaned, compared byte for byte; it is removed beneath the trash directory
// without following any link on the way. Errors: errNotRecovered for any other path and for a
// NUL byte (nothing is touched); the file-system error of the removal.
Result<> deleteRecovered(const std::string& dataDir, const std::string& path);

}  // namespace qmr
