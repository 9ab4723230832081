// make_dirs.h: creating a directory and whatever parents it lacks, for the core's data
// directory and the state files in it. Blocks on the file system; any thread.
#pragma once

#include <string>

#include "core/base/error.h"

namespace qmr {

// Creates `dir` and its missing parents with `mode` (before the umask). A directory that
// already exists, also one made meanwhile by someone else, is success. Errors are Code::Io
// (Code::NotFound for ENOENT) naming the element that failed: "mkdir /a/b: Not a directory".
Result<> makeDirs(const std::string& dir, int mode = 0755);

}  // namespace qmr
