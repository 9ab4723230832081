// log_file.h: the core's log file "qmrbox.log" in the data directory, and its rotation.
// Called by qmr_open under the bridge lock; problems here never fail an open.
#pragma once

#include <sys/types.h>

#include <string>

#include "core/base/error.h"
#include "core/base/fd.h"

namespace qmr {

inline constexpr char kLogFileName[] = "qmrbox.log";
// A log strictly larger than this is moved to "qmrbox.log.old" at the next open.
inline constexpr off_t kLogRotateAbove = 4194304;

// Moves an oversized log aside (mode 0600), replacing an earlier "qmrbox.log.old". Errors are
// ignored.
void rotateLog(const std::string& dataDir);

// Opens the log for appending, mode 0600 (created so when missing, set so when it was not).
Result<Fd> openLogFile(const std::string& dataDir);

}  // namespace qmr
