// pull.h: bringing one folder up to date with one peer. A pull (Engine::pull, pull.cpp) opens a
// "sync" stream, fetches the peer's index of the folder, decides path by path with the
// last-writer-wins rule `wants` whether the peer's version should replace the local one, and
// applies what it wants in a fixed order (apply.h), fetching whole files on the same stream.
// This header holds the rules the pull decides with, kept pure so they can be checked one by
// one: which peer paths it takes at all, the plan and its order, and which errors mean the
// stream is broken; the rule that decides between two versions is version_rule.h.
//
// Pure functions; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/link/msg.h"
#include "core/sync/ask_ahead.h"
#include "core/sync/version_rule.h"

namespace qmr {

inline constexpr auto kPullOpenLimit = std::chrono::seconds(20);   // opening the stream
inline constexpr auto kPullWriteLimit = std::chrono::seconds(20);  // the open message
// Entries dated further ahead than this are counted: the peer's clock may be wrong.
inline constexpr int64_t kClockAheadNanos = 3600LL * 1'000'000'000;


// Whether the pull takes a peer path at all: safeRel, and nothing this device never syncs
// (a component inside an ignoredDir, a directory named by ignoredDir, a file named by
// ignoredName, which includes the temporary files of a receive). Others are skipped silently.
bool takesPeerPath(std::string_view rel, const Entry& peer);

// The order entries are applied in: file deletions that free a name for a change of letter
// case first, then everything else, then directory deletions, then files that take the
// place of a local directory (which gives way only once what it held is deleted).
enum class ApplyClass { FreesName = 0, Other = 1, DirDeletion = 2, ReplacesDir = 3 };

// What a pull will do with one peer index, decided against a copy of the local one.
struct PullPlan {
  // The wanted paths in apply order: by class; directory deletions deepest first, then in
  // byte order; the rest in byte order (a directory before what it holds). A file that would
  // take the place of a local directory while the peer still lists live entries below it is
  // left out: the peer has not recorded their deletion yet.
  std::vector<std::string> todo;
  // Paths whose live local entry should take the peer's larger base (same size, times less
  // than 1.5 s apart): {path, base}.
  std::vector<std::pair<std::string, int64_t>> adopt;
  int futureDated = 0;  // peer entries dated over an hour after `nowNanos`
};
PullPlan planPull(const Index& local, const Index& peer, int64_t nowNanos);


// Whether the stream an error came from can no longer be used: a time-out, the end of the
// stream (also inside a message), a stream closed here or reset, a multiplexer that ended,
// anywhere in the cause chain; or a text containing "transfer:" (a body left half-read).
bool isConnError(const Error& err);

}  // namespace qmr
