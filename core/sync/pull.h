// pull.h: bringing one folder up to date with one peer. A pull (Engine::pull, engine_pull.cpp)
// opens a "sync" stream, fetches the peer's index of the folder, decides path by path with the
// last-writer-wins rule `wants` whether the peer's version should replace the local one, and
// applies what it wants in a fixed order (a Puller, puller.h; apply.h), fetching whole files on
// the same stream. This header holds the rules the pull decides with, kept pure so they can be
// checked one by one: which peer paths it takes at all, the plan and its order, and which
// errors mean the stream is broken (pure functions, any thread). The rule that decides between
// two versions is version_rule.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/link/msg.h"
#include "core/sync/skipped_items.h"
#include "core/sync/version_rule.h"

namespace qmr {

inline constexpr auto kPullOpenLimit = std::chrono::seconds(20);   // opening the stream
inline constexpr auto kPullWriteLimit = std::chrono::seconds(20);  // the open message
// Entries dated further ahead than this are counted: the peer's clock may be wrong.
inline constexpr int64_t kClockAheadNanos = 3600LL * 1'000'000'000;

// Whether the pull takes a peer path at all: safeRel, and nothing this device never syncs
// (a component inside an ignoredDir, a directory named by ignoredDir, a file named by
// ignoredName, which includes the temporary files of a receive). Others are skipped silently,
// but for a live entry whose path is too long or too deep (withinRelBounds), which the plan
// counts as left out.
bool takesPeerPath(std::string_view rel, const Entry& peer);

// The order entries are applied in: file deletions that free a name for a change of letter
// case first, then everything else, then directory deletions, then files that take the
// place of a local directory (which gives way only once what it held is deleted).
enum class ApplyClass { FreesName = 0, Other = 1, DirDeletion = 2, ReplacesDir = 3 };

// What a pull will do with one peer index, decided against a copy of the local one.
//
// A file and a directory at one path are decided by their contents first, then by the later
// change (`wants`): a directory that holds live entries the file's device never had (entries
// it has no record of, or whose version is later than its record) stays and the file gives
// way, whichever changed later, since the file's device replaced only what it knew. Both
// sides compute this from the same pair of indexes: the device with the file takes the
// directory when it wants one of the live entries below it; the device with the directory
// keeps it when one of its own live entries below it is one the peer would want.
struct PullPlan {
  // The wanted paths in apply order: by class; directory deletions deepest first, then in
  // byte order; the rest in byte order (a directory before what it holds). A file that would
  // take the place of a local directory while the peer still lists live entries below it is
  // left out: the peer has not recorded their deletion yet; so is one whose directory here
  // holds live entries the peer never had.
  std::vector<std::string> todo;
  // The directories of `todo` that take the place of a local file because they hold entries
  // this device never had (each of which `todo` holds too): applied over the file whichever
  // changed later, the file kept in the trash.
  std::set<std::string, std::less<>> overFiles;
  // Paths whose live local entry should take the peer's larger base (same size, times less
  // than 1.5 s apart): {path, base}.
  std::vector<std::pair<std::string, int64_t>> adopt;
  int futureDated = 0;  // peer entries dated over an hour after `nowNanos`
  // Live peer entries left out for their paths' length or depth (the folder's notice names
  // them, skipped_items.h).
  SkipTally leftOut;
};
PullPlan planPull(const Index& local, const Index& peer, int64_t nowNanos);
// Drops from `peer` every entry `plan` does not apply (moving the others, not copying them):
// what a run needs of the peer's index. After a single edit elsewhere that is one entry of
// the whole folder's.
void keepPlanned(Index& peer, const PullPlan& plan);

// Whether the stream an error came from can no longer be used: a time-out, the end of the
// stream (also inside a message), a stream closed here or reset, a multiplexer that ended,
// or a body left half-read (errTransfer), anywhere in the cause chain.
bool isConnError(const Error& err);

}  // namespace qmr
