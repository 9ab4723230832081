// state_file.h: reading and atomically replacing the core's small state files ("config.json",
// "device.key", "peers.json", index files). A replacement never leaves a half-written file:
// the bytes go to "<path>.tmp" (a fresh file, mode 0600, never a symlink), are flushed to
// disk, renamed over the path, and the directory is flushed so the rename survives a crash.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace qmr {

// Replaces `path` with `data`. A stale "<path>.tmp" is removed first (a leftover with wider
// permissions, or a symlink, must not be written through). On failure "<path>.tmp" is removed
// and `path` is untouched. Errors name the failing step and file ("write config.json.tmp: …").
Result<> writeStateFile(const std::string& path, std::string_view data, int mode = 0600);
// The same for data made a piece at a time, so that a large file is never held whole:
// `next` appends the next piece to the (emptied) string it is given and returns false, adding
// nothing, once the data is complete. Not for secrets: the pieces are freed without wiping
// (writeStateFile itself copies nothing).
Result<> writeStateFileFrom(const std::string& path, const std::function<bool(std::string&)>& next,
                            int mode = 0600);

// Reads a whole regular file. A missing file is Code::NotFound (matchable via has()); a
// directory, FIFO or other special file fails at once with "<path>: not a regular file"
// without blocking. Files over `limit` bytes fail.
Result<std::string> readRegularFile(const std::string& path, size_t limit = 1 << 30);

}  // namespace qmr
