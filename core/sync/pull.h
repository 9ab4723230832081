// pull.h: bringing one folder up to date with one peer. A pull (Engine::pull, engine_pull.cpp)
// opens a "sync" stream, fetches the peer's index of the folder, decides path by path with the
// last-writer-wins rule `wants` whether the peer's version should replace the local one, and
// applies what it wants in a fixed order (a Puller, below; apply.h), fetching whole files on the same stream.
// This header holds the rules the pull decides with, kept pure so they can be checked one by
// one: which peer paths it takes at all, the plan and its order, and which errors mean the
// stream is broken (pure functions, any thread); and the Puller, which applies a plan (see
// its class comment). The rule that decides between two versions is version_rule.h.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/link/msg.h"
#include "core/link/session.h"
#include "core/sync/ask_ahead.h"
#include "core/sync/receive_batch.h"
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
// The far end of a pull's "sync" stream, as the puller uses it (a session in the engine, a
// script in tests). Both block on the stream with its deadlines.
class FileSource {
 public:
  virtual ~FileSource() = default;
  // Asks for the file at `path` of the folder; its reply comes after those asked before.
  virtual Result<> askFile(const std::string& path) = 0;
  // Takes the reply to the oldest request not yet taken: the file's header entry and its body
  // go to `receive` (session::takeFile's rules: a receiver failing inside the body costs the
  // stream, errTransfer wrapping the receiver's error).
  virtual Result<> takeFile(const session::Receiver& receive) = 0;
};

// What a puller tells the world while it runs.
struct PullEnv {
  std::string name;                                    // the peer's display name
  std::function<void(const std::string&)> setStatus;  // the folder's status text
};

// What a run applied, and the first failure, if any ("<path>: <error>"): the first that is
// not a file still being written on the peer (errFileChanging), else the first of those.
struct PullOutcome {
  int applied = 0;
  std::optional<Error> err;
};

// Applies one plan to a folder, fetching the files it needs from a source, in the plan's order:
// deletions and directories at once, files asked for ahead of their turn (ask_ahead.h) and
// received into a batch (receive_batch.h) that is flushed and put in place before any entry its
// renames could affect (a full batch on the batch's own thread while the next files arrive).
// A failed entry is logged ("[label] <path>: <error>") and the run goes on, unless the stream
// broke (isConnError) or the folder can take nothing more (stopsPull); in an emptied folder
// only deletions go on. The status reads "Syncing with <name> (<i> of <n>)"
// before each entry; clearing it is the caller's.
//
// One run per object, on the caller's thread; takes FolderState.mu through the folder's apply
// operations, one entry at a time, never across the stream's reads.
class Puller {
 public:
  // `folder` and `source` must outlive the puller. `flush` false puts received files in place
  // without flushing them first (benchmarks compare the two).
  Puller(FolderState& folder, FileSource& source, PullEnv env, bool flush = true);
  // Blocks for the whole plan. `plan` and `peerIndex` (which holds every path of the plan)
  // must outlive the call.
  PullOutcome run(const PullPlan& plan, const Index& peerIndex);

 private:
  const Entry& entryAt(int i) const;
  // Asks for the files from plan position `from` on that fit the window and that the folder
  // can take now; stops at the first that does not.
  void topUp(int from);
  // The file at plan position `i`: asked for now unless it was asked ahead, then received into
  // the batch.
  Result<> receiveFile(int i);
  // Logs and keeps a failure; true when it ends the run.
  bool failed(const std::string& path, const Error& err);
  // Puts the batch's files in place (and waits for a batch handed off before); false when a
  // failure among them ends the run.
  bool commitBatch();
  // Counts and logs the outcomes of committed files; false when a failure among them ends the
  // run.
  bool record(std::vector<ReceiveBatch::Outcome> outcomes);

  FolderState& folder;  // outlives the puller
  FileSource& source;   // outlives the puller
  const PullEnv env;
  ReceiveBatch batch;
  AskAhead window;
  const std::vector<std::string>* todo = nullptr;  // run()'s plan
  // run()'s peer entries by plan position, looked up once (each is wanted several times).
  std::vector<const Entry*> entries;
  int nextAhead = 0;           // the first plan position not yet considered for asking ahead
  bool askAhead = true;        // false once the stream broke or the folder was found emptied
  bool onlyDeletions = false;  // the folder was found emptied: copies are refused
  PullOutcome out;
};



// Whether the stream an error came from can no longer be used: a time-out, the end of the
// stream (also inside a message), a stream closed here or reset, a multiplexer that ended,
// or a body left half-read (errTransfer), anywhere in the cause chain.
bool isConnError(const Error& err);

}  // namespace qmr
