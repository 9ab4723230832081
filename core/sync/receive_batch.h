// receive_batch.h: files a pull has received and not yet put in place, held so that one flush
// covers many. The pull (Engine::pull) takes files one after another on one stream; each body
// goes to a temporary file beside its target (FolderState::receiveBody) and waits here. A
// commit flushes all the held files at once (FolderState::flushReceived), checks the folder's
// directory once (checkRoot), then puts each file in place in the order received, deciding
// again under the folder's lock (commitReceived). The folder and its directories are opened
// once for a batch (held_dirs.h: the checks before each file, its temporary file and its rename
// all work relative to those descriptors) and opened again, the folder's identity checked
// again, for the next batch. The
// renames themselves reach the disk with the next commit's flush, which covers their file
// systems too (one flush per batch, not two), or at finish(), which the pull calls before it
// saves the index.
//
// The pull hands a full batch off (handOff): its flush and renames then run on a thread of
// their own while the next files arrive, since a small file's rename, checks and index update
// cost about as much as its body. At most one batch is handed off at a time, and its commit
// ends before the next one starts, so renames still happen in the order received; a full batch
// goes on taking files while the one before is still put in place (dueForHandOff). The pull
// commits (and so waits for a handed-off batch) before any deletion, before a directory that
// `touches` a held or handed-off file, before it records a failure, and at the end of its plan;
// so every entry that a file's rename could affect still applies after it, in the plan's order.
// A new directory elsewhere may be made while files wait: a tree of small directories would
// otherwise cost a flush every few files.
//
// Owned by the pull that runs it and called on its thread only; a handed-off commit runs on
// the batch's own thread and touches only the files handed to it (and their directories, which
// the next batch opens afresh) and the renames awaiting a flush, which nothing else touches
// until it is waited for. No lock of its own: the steps take FolderState.mu one file at a time,
// a commit for a run of kCommitRun files at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/base/error.h"
#include "core/base/fd.h"
#include "core/link/msg.h"
#include "core/sync/apply.h"

namespace qmr {

class FolderState;
class Reader;

// A batch is full at this many files or bytes: the bytes held unflushed stay bounded, and a
// flush still covers enough small files that it costs them little.
inline constexpr size_t kBatchFiles = 256;
inline constexpr int64_t kBatchBytes = 16 << 20;
// A full batch waits for the one handed off before it only once it holds this many files (or
// kBatchBytes bytes): while that one's flush runs, the files that arrive meanwhile join the
// next batch, so a slow flush makes fewer and larger batches instead of stalling the transfer.
inline constexpr size_t kBatchFilesMax = 4 * kBatchFiles;
// A commit puts this many files in place under one hold of the folder's lock (the lock is
// released between runs, so the pull's own checks wait for a run at most).
inline constexpr size_t kCommitRun = 32;

class ReceiveBatch {
 public:
  // `folder` must outlive the batch. `flush` false puts files in place without flushing them
  // or their directories, as before the flush was added (benchmarks compare the two).
  ReceiveBatch(FolderState& folder, bool flush);

  // FolderState::readyToReceive through this batch's directories (opened, the folder checked,
  // on first use; openHeldDirs' errors). A path that passed is not looked at again on the disk
  // when its body comes (receive): the commit looks again under the folder's lock anyway.
  Result<> ready(std::string_view rel);
  // FolderState::applyDir through this batch's directories (opened on first use). Without
  // held files, the directories are opened and the folder checked again every kBatchFiles
  // directories, as a batch of files would. `overFile` as for FolderState::applyDir.
  Result<> applyDir(std::string_view rel, const Entry& peer, bool overFile = false);
  // Receives a file's body into a temporary file and holds it (receiveBody: its failures,
  // and nothing held then), written through this batch's directories. Blocks for the body's
  // reads.
  Result<> receive(std::string_view rel, Entry e, Reader& body);
  bool empty() const { return held.empty(); }
  // Whether the batch holds kBatchFiles files or kBatchBytes bytes: hand it off or commit it
  // before long.
  bool full() const;
  // Whether the pull should hand the batch off now: it is full, and either no batch handed
  // off before is still being put in place or it holds kBatchFilesMax files or kBatchBytes
  // bytes (handOff then waits for that one).
  bool dueForHandOff() const;
  // Whether `rel`, ignoring letter case, names a held or handed-off file, a directory above
  // one, or a path below one: a directory there must wait until those files are in place (it
  // could be renamed to another spelling with such a file inside, or clash with one).
  bool touches(std::string_view rel) const;

  // How one held file's commit ended.
  struct Outcome {
    std::string rel;
    Result<> result;
  };
  // Puts every held file in place and empties the batch; returns their outcomes in the order
  // received. A failed flush is every file's outcome ("flush <rel>: {}"; nothing replaced,
  // the temporary files removed). A commit failure that ends a pull (stopsPull; the folder's
  // check fails as the first file's) is the last outcome: the files after it are dropped
  // unlisted. Nothing held: nothing done. The next file opens the directories again. Blocks.
  // A batch handed off before is waited for first: its outcomes come before those of the held
  // files, and when one of them ends a pull the held files are dropped unlisted.
  std::vector<Outcome> commit();
  // Starts commit's work for the held files on the batch's own thread and empties the batch,
  // so that the next files can be received meanwhile. Waits first for the batch handed off
  // before and returns its outcomes (as commit would have); when one of them ends a pull, the
  // held files are dropped instead. Nothing held: only the wait. Blocks only for that wait.
  std::vector<Outcome> handOff();
  // Drops every held file: their temporary files go, nothing is replaced. A handed-off batch
  // is waited for; its outcomes come with the next commit.
  void drop();
  // Flushes the renames of the commits so far that no later flush covered; the pull calls it
  // before it saves the index. A failure is logged ("[label] flush renamed files: {}"): the
  // files are in place and recorded either way. Blocks.
  void finish();

 private:
  FolderState& folder;  // outlives the batch (the pull holds it)
  // Adds a directory for each file system that `files` were renamed on and renamedOn lacks.
  void noteRenames(const std::vector<ReceivedFile>& files);
  // This batch's directories, opened on first use.
  Result<> openDirs();
  // Flushes and puts `files` in place (commit's work), on whichever thread runs it.
  std::vector<Outcome> commitFiles(std::vector<ReceivedFile> files);
  // Waits for the handed-off batch, if any; returns its outcomes (with any a drop kept).
  std::vector<Outcome> settle();

  const bool flush;
  std::vector<ReceivedFile> held;   // in the order received
  std::vector<std::string> folded;  // their paths case-folded (foldCase), in the same order
  // Paths that passed ready() and have not been received since: at most the files asked
  // ahead, and those whose turn a failure ended.
  std::set<std::string, std::less<>> readied;
  int64_t heldBytes = 0;           // their sizes
  std::shared_ptr<HeldDirs> dirs;  // until the next commit or drop; the held files share it
  size_t dirsMade = 0;             // applyDir calls through `dirs`
  // One directory on each file system where committed renames wait for a flush. Touched by
  // one commit at a time: the handed-off one, or else the pull's thread.
  std::vector<Fd> renamedOn;
  std::vector<std::string> handedFolded;  // the handed-off files' paths, case-folded
  std::vector<Outcome> handedOut;         // written by the commit's thread; read after its join
  std::vector<Outcome> settled;           // outcomes waited for by drop(), not yet returned
  // Set by handOff, cleared by the handed-off commit's thread as it ends.
  std::atomic<bool> committing{false};
  // Last: joined first, so a handed-off commit ends before the fields above go.
  std::jthread committer;
};

}  // namespace qmr
