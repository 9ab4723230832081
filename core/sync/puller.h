// puller.h: applying a pull's plan to a folder (Puller), with the files it needs fetched from
// the far end of the pull's stream (FileSource). The plan and the rules it is made with are
// pull.h's; Engine::pull (engine_pull.cpp) makes the plan and runs a Puller over its stream.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/link/msg.h"
#include "core/link/session.h"
#include "core/sync/ask_ahead.h"
#include "core/sync/pull.h"
#include "core/sync/receive_batch.h"

namespace qmr {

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
  std::string name;                                   // the peer's display name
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

}  // namespace qmr
