// version_rule.h: which of two versions of a path a device keeps: the last-writer-wins rule
// `wants`, which both the pull's plan and every apply decision (taken again under the
// folder's lock) use, and the time tolerance it and the scan share.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/link/msg.h"

namespace qmr {

// Two modification times closer than this are the same version; a file changed more recently
// than this before a scan is still being written.
inline constexpr int64_t kMTimeSlackNanos = 1'500'000'000;

// Whether the peer's entry should replace the local one (`exists` false: there is none, which
// counts as a deletion with every field 0):
// - the peer deleted it: yes when the local entry is live and the deletion is later than both
//   the local time and the local base;
// - the peer has it live and it is deleted here: yes unless the deletion is later than both
//   the peer's time and base (a tie goes to the live entry);
// - both directories: no;
// - a file against a directory (either way round): the later change wins, that is the greater
//   of time and base, then the later exact time, then the greater origin;
// - both files: yes when the peer's time is 1.5 s or more later, no when 1.5 s or more
//   earlier; between, yes when the peer's file is larger; with equal sizes, no when the two
//   origins are equal (one version, perhaps seen through a file system that rounds times),
//   else the later change wins as above, equal exact times included (ordered by origin).
// The rule is antisymmetric: of two devices holding different versions, at most one wants the
// other's, and for versions that differ in anything but a rounded time, exactly one.
bool wants(const Entry& local, const Entry& peer, bool exists);

// Whether `index` holds a live entry below the directory path `dir` (a directory gives way to
// a file only when it holds none).
bool holdsLiveBelow(const Index& index, std::string_view dir);

}  // namespace qmr
