// data_dir.h: preparing the core's data directory and keeping other processes out of it.
// Two processes syncing the same folders from one data directory would overwrite each other's
// configuration, index and peer files, so an open core holds an exclusive lock on
// "qmrbox.lock" there until it closes (or the process ends: the kernel drops the lock).
// Called by qmr_open under the bridge lock.
#pragma once

#include <string>

#include "core/base/error.h"
#include "core/base/fd.h"

namespace qmr {

inline constexpr char kLockFileName[] = "qmrbox.lock";

// "Another copy of Quillmere+ is using this data folder." (Code::Unavailable).
extern const Error errDataDirBusy;

// Takes the exclusive lock without waiting. Fails with errDataDirBusy while another open file
// (another process, normally) holds it, with "data folder <dir>: Not a directory" when `dir`
// is not a directory, else with the file-system error. The lock lasts as long as the Fd.
// Touches nothing in `dir` beyond creating an empty lock file when there is none.
Result<Fd> lockDataDir(const std::string& dir);

}  // namespace qmr
