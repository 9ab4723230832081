// safe_rel.h: which relative paths and names the core accepts from other devices and from disk.
// A path that passes safeRel cannot leave the folder it is joined to; a name that passes
// plainName is exactly one file-name element. The never-synced rules keep system litter,
// partial downloads and our own working files out of every folder.
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace qmr {

// The longest relative path, in bytes, and the most components it may have. Every step on a
// path (a lookup, a directory opened, a watch) costs something per component, and a peer's
// index or a folder on disk can hold any path: longer or deeper ones are left out, like a name
// that cannot be synced.
inline constexpr size_t kMaxRelBytes = 4096;
inline constexpr size_t kMaxRelDepth = 255;

// Whether `rel` is at most kMaxRelBytes long with at most kMaxRelDepth components ("/" + 1).
bool withinRelBounds(std::string_view rel);

// True only when `rel` is not empty, does not start with "/", contains neither "\", ":" nor a
// NUL byte (system calls would stop reading there), is valid UTF-8, no element between "/"
// separators is empty, "." or "..", and it is within withinRelBounds. So "a//b", "a/" and "./a"
// are refused.
bool safeRel(std::string_view rel);

// True only for one plain file-name element: not empty, not "." or "..", valid UTF-8, and
// free of "/", "\", NUL and control bytes (below 0x20, and 0x7F). Every folder ID that becomes
// part of a file name is checked with it.
bool plainName(std::string_view name);

// True for a file's base name that is never synced: ".DS_Store", "Thumbs.db", "desktop.ini",
// ".qmrbox", ".quillmere" exactly; names starting with ".qmrbox-tmp-", "~$" or ".~lock.";
// names ending, in any letter case, with ".tmp", ".crdownload", ".part", ".partial" or
// ".download".
bool ignoredName(std::string_view base);

// True for a directory's base name that is never entered (compared exactly): ".git",
// "node_modules", ".quillmere", ".qmrbox", "$RECYCLE.BIN", "System Volume Information".
bool ignoredDir(std::string_view base);

}  // namespace qmr
