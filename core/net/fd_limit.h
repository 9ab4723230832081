// fd_limit.h: the process's limit on open file descriptors. A desktop session's soft limit
// (often 1024) is far below its hard limit, and one punch attempt's birthday sockets alone
// take 256, beside every folder watcher, index file and link; so the core raises the soft
// limit to the hard one when it opens.
// Any thread; call it once, at open, before tasks start opening files.
#pragma once

#include <cstdint>

#include "core/base/error.h"

namespace qmr {

// Raises the soft RLIMIT_NOFILE to the hard limit (nothing to do when they are equal) and
// returns the soft limit now in force. Errors (Code::Io): "cannot raise the open-file limit:
// <reason>"; the old limit then stays.
Result<uint64_t> raiseFdLimit();

}  // namespace qmr
