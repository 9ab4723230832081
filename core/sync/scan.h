// scan.h: the small rules the folder scan (FolderState::scan, folder_state_scan.cpp) decides
// with, kept apart so that they can be checked one by one.
//
// What a scan does, in short: it checks that the folder is there and is the directory that
// was synced, walks it (walk.h) comparing sizes and modification times with the index,
// records new and changed files and directories with this device as origin, and records a
// deletion only for a path that stayed missing for 2 s between scan starts. It never turns a
// missing, replaced, unreadable or suddenly empty folder into deletions, and whatever it could
// not look into (unreadable and skipped directories, links and other special files) shields
// the indexed paths below it. Names other computers may not hold and directories it cannot
// read are left out and counted for the folder's notice (skipped_items.h), without a syscall
// of their own.
//
// Pure functions; any thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qmr {

// True when some entry of `list` is ".", equals `path`, or is a directory above it.
bool underAny(std::string_view path, const std::vector<std::string>& list);

// Whether `name` is one of the temporary files the folder's own writes create: ".qmrbox-tmp-"
// and 12 lower-case hex digits. Leftovers of a crash are removed by the task's first scan.
bool isTempFileName(std::string_view name);

// The modification time in ns since 1970, saturated at the int64 limits.
int64_t mtimeNanos(const struct stat& st);

// Whether two modification times (ns) are the same version: less than 1.5 s apart.
bool sameMTime(int64_t a, int64_t b);

// Whether a file modified at `mtime` changed too recently before a scan that started at `t0`
// (less than 1.5 s before it, or after it) to be recorded yet.
bool tooRecent(int64_t mtime, int64_t t0);

// Threads the walk of a scan uses.
inline constexpr int kScanThreads = 4;

}  // namespace qmr
