// folder_checks.h: what the core tells the user about a folder picked for syncing, before it is
// added or chosen as the place for a folder another device offers. checkPath gives the refusal,
// sizeUp the warning that a folder is very large, describeContents the note that what it holds
// will be copied; sameOrInside is the letter-case-blind path comparison they and the
// recovered-file commands use. Every text is shown to the user as it is.
//
// Links cannot sneak a refused place past the checks: besides the path as written, each test
// also looks at where the path really leads (resolvePath), against the refused places as
// written and as they really lead. The path itself is never rewritten: callers store it as given.
//
// Pure functions over the file system and the home folder they are given; any thread; no locks.
// sizeUp blocks for up to about kSizeUpTime; the others for a few system calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"

namespace qmr {

inline constexpr auto kSizeUpTime = std::chrono::seconds(2);
inline constexpr int64_t kSizeUpFiles = 50000;
inline constexpr int64_t kSizeUpBytes = int64_t{50} << 30;  // 50 GiB, shown as "50 GB"

// Whether `path` is `outer` or lies inside it, both cleaned lexically and lower-cased (Unicode
// simple mapping). Nothing is resolved on disk.
bool sameOrInside(std::string_view outer, std::string_view path);

// The folders never synced, in the order a refusal names the first that applies: the macOS
// ones (harmless here), then the Linux system folders, then the home folder's configuration,
// state and cache folders. The entries below `home` are left out when it is empty.
std::vector<std::string> systemFolders(std::string_view home);

// The refusal for syncing the folder at `path`, or "" when it may be synced. `dataDir` is the
// core's data directory ("" when none); `home` the user's home folder ("" when unknown).
// First hit wins: "No folder was chosen."; "The folder must be a full path." (also for a NUL
// byte, where the file system would stop reading); the whole-drive text; the home-folder text
// (exact bytes); the data text (the path is, holds or lies inside the data directory); the
// system text naming the first system folder that is, holds or contains the path; "That is a
// file, not a folder." (a link to a directory counts as a directory, a dangling link as a
// file). A path that does not exist yet passes.
std::string checkPath(std::string_view path, std::string_view dataDir, std::string_view home);

// The size warning for the folder at `path`, or "". Counts the non-directory entries (links
// not followed, each with its own size) below it, skipping directories that are never synced
// (".git", "node_modules", ...; the picked folder too, by its own name) and whatever cannot be
// read. Stops at kSizeUpFiles entries, kSizeUpBytes bytes, or when `clock` (monotonic time)
// passes kSizeUpTime after the start, which it reads before each entry, the folder itself
// first. The folder at `path` may be a link; nothing below it is followed.
// Entries are taken in directory order and a directory is never read whole before counting,
// so a directory of millions of names costs no more than the limits; the walk keeps a bounded
// number of directories open, whatever the depth.
// `openErrorForTest`, when set, is asked before each directory below the folder is opened with
// its path relative to the folder; a non-zero errno makes it unreadable.
std::string sizeUp(const std::string& path, Clock& clock,
                   const std::function<int(std::string_view rel)>& openErrorForTest = nullptr);

// The note about what the folder at `path` already holds: how many entries it has directly
// (hidden ones too); "" when it is empty, missing or cannot be listed.
std::string describeContents(const std::string& path);

}  // namespace qmr
