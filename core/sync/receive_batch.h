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
// The pull commits when the batch is full, before any deletion, before a directory that
// `touches` a held file, before it records a failure, and at the end of its plan; so every
// entry that a held file's rename could affect still applies after it, in the plan's order.
// A new directory elsewhere may be made while files wait: a tree of small directories would
// otherwise cost a flush every few files.
//
// A batch full of bytes (a large file) need not stall the stream while the disk catches up:
// flushAhead hands its files to a thread of their own that flushes them while the next file
// arrives; they go in place (in the order received, before any file after them) at the next
// commit, which waits for that flush first. So a large file's flush overlaps the next one's
// transfer, and every file is still on the disk before its rename.
//
// Owned by the pull that runs it and used on its thread only. No lock of its own: the steps
// take FolderState.mu one file at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <string_view>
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
inline constexpr size_t kBatchFiles = 64;
inline constexpr int64_t kBatchBytes = 16 << 20;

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
  // directories, as a batch of files would.
  Result<> applyDir(std::string_view rel, const Entry& peer);
  // Receives a file's body into a temporary file and holds it (receiveBody: its failures,
  // and nothing held then), written through this batch's directories. Blocks for the body's
  // reads.
  Result<> receive(std::string_view rel, Entry e, Reader& body);
  bool empty() const { return held.empty() && flushing.empty(); }
  // Whether the batch holds kBatchFiles files or kBatchBytes bytes: commit before the next.
  bool full() const;
  // Whether the files held (not those flushing ahead) add up to kBatchBytes.
  bool fullOfBytes() const { return heldBytes >= kBatchBytes; }
  // Starts flushing the held files on a thread of their own, so that the next file can arrive
  // meanwhile; they stay in the batch (touches, empty) and go in place at the next commit,
  // before the files held after them. False, and nothing done, when the batch does not flush,
  // holds nothing, or still has files flushing ahead (commit those first).
  bool flushAhead();
  // Whether `rel`, ignoring letter case, names a held file, a directory above one, or a path
  // below one: a directory there must wait until the held files are in place (it could be
  // renamed to another spelling with a held file inside, or clash with one).
  bool touches(std::string_view rel) const;

  // How one held file's commit ended.
  struct Outcome {
    std::string rel;
    Result<> result;
  };
  // Puts every held file in place and empties the batch; returns their outcomes in the order
  // received (those flushed ahead first, after their flush has ended). A failed flush is every file's outcome ("flush <rel>: %s"; nothing replaced,
  // the temporary files removed). A commit failure that ends a pull (stopsPull; the folder's
  // check fails as the first file's) is the last outcome: the files after it are dropped
  // unlisted. Nothing held: nothing done. The next file opens the directories again. Blocks.
  std::vector<Outcome> commit();
  // commit() for the files flushed ahead alone (after their flush has ended); the files held
  // after them stay held, unless a failure among these ends the pull (then they are dropped).
  std::vector<Outcome> commitFlushed();
  // Drops every held file: their temporary files go, nothing is replaced (a flush ahead is
  // awaited first).
  void drop();
  // Flushes the renames of the commits so far that no later flush covered; the pull calls it
  // before it saves the index. A failure is logged ("[label] flush renamed files: %s"): the
  // files are in place and recorded either way. Blocks.
  void finish();

 private:
  FolderState& folder;  // outlives the batch (the pull holds it)
  // Adds a directory for each file system that `files` were renamed on and renamedOn lacks.
  void noteRenames(const std::vector<ReceivedFile>& files);
  // This batch's directories, opened on first use.
  Result<> openDirs();
  // Puts `files` in place after their flush (`flushed`); appends their outcomes to `out`.
  // False when a failure ends the pull. `ahead`: they were flushed by flushAhead.
  bool place(std::vector<ReceivedFile>& files, const Result<>& flushed, std::vector<Outcome>& out,
             bool ahead);

  const bool flush;
  std::vector<ReceivedFile> held;  // in the order received
  std::vector<std::string> folded;  // their paths case-folded (foldCase), in the same order
  // Paths that passed ready() and have not been received since: at most the files asked
  // ahead, and those whose turn a failure ended.
  std::set<std::string, std::less<>> readied;
  int64_t heldBytes = 0;            // their sizes
  std::shared_ptr<HeldDirs> dirs;   // until the next commit or drop; the held files share it
  size_t dirsMade = 0;              // applyDir calls through `dirs`
  // One directory on each file system where committed renames wait for a flush.
  std::vector<Fd> renamedOn;
  // Files received before `held`, flushing on their own thread (flushAhead) until `flushed`
  // is ready. Declared before it: the thread ends (the future's destruction waits for it)
  // before they go.
  std::vector<ReceivedFile> flushing;
  std::future<Result<>> flushed;
};

}  // namespace qmr
