// folder_state.h: the live state of one synced folder: its index (one entry per relative
// path, deletions included), its generation, its problem text and the identity of its
// directory on disk, persisted as two small files in the data directory (index_file.h).
//
// Ownership: the engine creates one per configured folder (shared-owned: pulls and serving
// keep it alive while they use it), starts its task, and at the end closes its stop signal
// and joins it. The folder's task (start/run) watches the folder, scans it at once, on
// request, after each burst of changes and every 120 s (folder_state_task.cpp,
// folder_state_scan.cpp); pulls, serving and applying read and change the index under `mu`.
// A scan holds `mu` while its walkers run (the walk is split over kScanThreads threads that
// only read the index). The follow-up 2.5 s after a walk that met files changed too recently
// looks at just those files when nothing else can have changed unseen (recheckRecentLocked);
// every other request, the watcher's included, makes the next scan a whole walk.
//
// Threads and locks: FolderState.mu guards the index and everything the scan decides (the
// fields marked below). It is held for a whole scan, walk included, and for each apply
// decision; the index and identity files are written while it is held. Engine.mu may be held
// when taking it (the engine's Gen, Problem and save calls), never the other way round:
// nothing here takes Engine.mu. The change callback runs on the folder's own notifier thread
// with no lock held, so it may take the engine's locks; never join() a folder while holding
// a lock the callback takes.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/account/config.h"
#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/base/fd.h"
#include "core/base/intern.h"
#include "core/base/mutex.h"
#include "core/base/notify.h"
#include "core/base/signal.h"
#include "core/link/msg.h"
#include "core/sync/skipped_items.h"
#include "core/sync/version_rule.h"

namespace qmr {

class ConfinedDir;
class HeldDirs;
class Reader;
struct ReceivedFile;
class Watcher;

// The folder's problem texts, as the snapshot shows them.
inline constexpr std::string_view kProblemNotFound =
    "Folder not found on this device. Nothing is synced until it is back.";
inline constexpr std::string_view kProblemNotThisFolder =
    "This isn't the folder that was synced (is a drive or share not connected?). Nothing is "
    "synced until it is back.";
inline constexpr std::string_view kProblemUnreadable =
    "Can't read this folder on this device. Nothing is deleted elsewhere until it can be read.";
inline constexpr std::string_view kProblemEmptied =
    "This folder is empty on this device, so nothing was deleted on your other devices and "
    "nothing is copied into it. Delete the files on another device if you meant to.";

// A path must stay missing this long (between scan starts) before it counts as deleted.
inline constexpr int64_t kMissingNanos = 2'000'000'000;
inline constexpr auto kRescanEvery = std::chrono::seconds(120);
inline constexpr auto kFollowUpScan = std::chrono::milliseconds(2500);
// A follow-up looks at the too-recent files alone when there are at most this many of them;
// beyond that a whole walk is about as cheap.
inline constexpr size_t kRecheckAtMost = 1000;

// The points of receive() a test may stop at, in the order they are reached (a batch of
// files reaches Flushed for all of them at once, after all their bodies and before any
// rename).
enum class ReceivePoint {
  Body,      // the first bytes of a non-empty body are in the temporary file
  Received,  // the whole body is in the temporary file; the folder's lock is not held
  Flushed,   // the temporary file's data is on the disk; the lock is not held
  Kept,      // an overwritten local file has its copy in the trash; the rename comes next
  Renaming,  // just before the rename, after every check (the lock is held)
  Renamed,   // the new file is in place; the index does not know it yet
};

// Test hooks, fixed at construction.
struct FolderTestHooks {
  // receive() reached `point` for the path `rel` (runs on the pulling thread, but Flushed,
  // Kept, Renaming and Renamed of a full batch handed off run on that batch's own thread; with
  // the folder's lock held at Kept, Renaming and Renamed).
  std::function<void(ReceivePoint point, std::string_view rel)> receivePoint;
  // An errno flushReceived reports instead of flushing, for what its message names (the single
  // file, the first of a batch on each file system, or "renamed files"); 0 flushes.
  std::function<int(std::string_view rel)> flushError;
  // An errno the walk reports instead of opening the directory `rel` ("" for the folder
  // itself); 0 opens it. Lets tests running as root have unreadable directories.
  std::function<int(std::string_view rel)> openDirError;
  // An errno the watcher reports instead of watching the directory `rel`; 0: none.
  std::function<int(std::string_view rel)> addWatchError;
  // The watcher's thread met a counted event with this base name.
  std::function<void(std::string_view name)> watchEvent;
  // An errno serving reports instead of opening the file `rel`; 0 opens it. Lets tests
  // running as root have unreadable files.
  std::function<int(std::string_view rel)> openFileError;
  // When set, the task does without a watcher, as if creating one had failed this way.
  std::optional<Error> watcherErrorForTest;
};

// What refreshLocked found for one path.
struct Refresh {
  std::optional<Entry> entry;       // the (possibly new) index entry; none when there is none
  std::optional<struct stat> disk;  // what is on disk; none when nothing is there, or on error
  std::optional<Error> err;         // look's error, as it came
};

class FolderState : public std::enable_shared_from_this<FolderState> {
 public:
  struct Private {
    explicit Private() = default;
  };

  // Loads the folder's index and identity files from `dataDir` (an unreadable, garbled or
  // mistyped index counts as empty, silently) and probes whether the folder's volume ignores
  // letter case. `me` is this device's ID, the origin of every entry recorded here. `changed`
  // (may be empty) runs on the folder's notifier thread after a scan that changed entries,
  // the problem text or the notice, and after serving changed the notice; bursts may merge
  // into one run. `clock` times everything and must
  // outlive the object. Starts no scan: see start().
  static std::shared_ptr<FolderState> create(std::string dataDir, std::string me, Folder folder,
                                             std::function<void()> changed,
                                             Clock& clock = realClock(),
                                             FolderTestHooks hooks = {});
  FolderState(Private, std::string dataDir, std::string me, Folder folder,
              std::function<void()> changed, Clock& clock, FolderTestHooks hooks);
  // Closes `stop` and waits for the task to end (after the scan it may be running). The change
  // callback's thread is not waited for: a running callback finishes on its own, so dropping
  // the last reference while holding a lock the callback takes cannot deadlock. Call join()
  // first when the callback uses things that die with the caller.
  ~FolderState();
  FolderState(const FolderState&) = delete;
  FolderState& operator=(const FolderState&) = delete;

  // The configuration record, this device's ID and the data directory: fixed, no lock.
  const Folder& folder() const { return rec; }
  const std::string& ID() const { return rec.id; }
  const std::string& Label() const { return rec.label; }
  const std::string& Path() const { return rec.path; }
  const std::string& me() const { return myID; }

  // --- The folder's task (folder_state_task.cpp, folder_state_scan.cpp) ---
  // Starts the task on a thread of its own: run(). Once; later calls do nothing.
  void start();
  // The task itself: creates the watcher ("[label] watcher unavailable: {}" when it cannot),
  // scans at once (removing temporary files a crash left behind), then scans on each request
  // and every 120 s until `stop` closes. Blocks; start() is the usual way to run it.
  void run();
  // Closes `stop`: the task ends after the scan it may be running. Never blocks; may be
  // called under Engine.mu.
  void closeStop();
  bool stopClosed() const { return stop.fired(); }
  // Waits until the task and the notifier thread have ended. Closes `stop` first. Never call
  // it with a lock held that the change callback takes, or from the change callback.
  void join();
  // Asks for a scan; never blocks, any thread, any lock. A request while one is pending is
  // dropped.
  void requestScan();
  // A pull applies a peer's entries here from beginApplying to endApplying (they nest: several
  // pulls may run). Meanwhile the watcher's bursts do not scan: the core's own writes are
  // recorded as they go, and a whole walk for each of their bursts would cost far more than
  // the files. A burst that ended meanwhile (a user's edit among the pull's writes too) asks
  // for one scan when the last pull ends; an apply decides after looking at the disk again
  // under `mu` (refreshLocked), so an edit to a path the pull writes is recorded first, wins
  // or is kept in the trash. Requests from elsewhere and the periodic scan are not held back.
  // The watcher reads its events at a pace meanwhile (watcher.h): the pull's own directories
  // would otherwise wake it once each. A directory the pull makes is watched from the next
  // whole walk on, which that held burst asks for. Never block; any thread, no lock held.
  void beginApplying();
  void endApplying();
  // One full scan under `mu`. The task calls it; tests may call it directly (without start).
  // Does nothing for a removed folder.
  void scan();
  // Live entries lacking on disk: missing, or of the other kind (file/directory).
  size_t lackingLocked() const QMR_REQUIRES(mu);

  // Returns once the first scan has finished or `stop` has closed.
  void waitScanned();
  // The same with a deadline on the folder's clock: false when it passed first.
  bool waitScannedUntil(Time deadline);

  // --- Reading and saving the index (all take `mu`) ---
  int64_t Gen() const;          // ns since 1970 of the last recorded change; takes no lock
  Index snapshot() const;       // a copy of every entry, deletions included
  std::string Problem() const;  // "" when none, else one of the kProblem texts
  // Runs fn(files, gen) under `mu` and returns its result: counts without copying. `fn` must
  // not block or take another lock.
  template <class F>
  decltype(auto) withIndex(F&& fn) const {
    Lock l(mu);
    return fn(std::as_const(files), std::as_const(gen));
  }
  // Writes the index file when it changed since the last save. A failed write is logged
  // ("[label] could not save the index: {}"), its ".tmp" removed, and the change kept for the
  // next save.
  void save();
  // Final: from now on nothing is saved or written, scans return at once and applying fails
  // with errUnsynced.
  void setRemoved();
  bool isRemoved() const;

  // --- With `mu` held (the scan and the apply operations) ---
  Mutex& mutex() const { return mu; }
  void saveLocked() QMR_REQUIRES(mu);
  // gen = now (wall clock, ns); the index is marked changed.
  void bumpLocked() QMR_REQUIRES(mu);
  // Records `identity` as the folder's (memory and ".root" file); nothing when it is empty,
  // already recorded, or the folder is removed. A failed write is logged ("[label] could not
  // save which folder is synced: {}"); the identity still applies for this run.
  void adoptRootLocked(const std::string& identity) QMR_REQUIRES(mu);
  // errNotThisFolder when the folder's directory is missing or not the recorded one;
  // errEmptied when the last scan found the folder emptied and the caller does not delete.
  Result<> checkRootLocked(bool deleting) const QMR_REQUIRES(mu);
  // errUnsynced for a removed folder, else checkRootLocked(false), under `mu`: a batch of
  // received files checks the folder once before it puts them in place.
  Result<> checkRoot() const;
  // What is on disk at `rel` (not following a final link, nor links on the way): none when
  // nothing is there or a component is not a directory; errNotRegular for a link, device,
  // socket or pipe; on a volume that ignores letter case, a caseClashError when another
  // spelling holds the name. Other failures are returned as they come. With `dirs`, the
  // lookup goes through the directories held there (held_dirs.h) instead of resolving the
  // path again from the folder.
  Result<std::optional<struct stat>> look(std::string_view rel, HeldDirs* dirs = nullptr) const
      QMR_REQUIRES(mu);
  // look with the letter-case rule given (`fold`, foldCase as last read), for a look taken
  // without `mu`.
  Result<std::optional<struct stat>> lookAt(std::string_view rel, HeldDirs* dirs, bool fold) const;
  // Brings the entry of `rel` up to date with the disk before an apply decision: a regular
  // file that is new, was deleted, was a directory, or differs in size or by 1.5 s or more in
  // modification time, and a directory not indexed as a live one, are recorded as this
  // device's new version (bumping gen). Unlike a scan, a file changed just now counts at once.
  // `dirs` as for look.
  Refresh refreshLocked(std::string_view rel, HeldDirs* dirs = nullptr) QMR_REQUIRES(mu);
  // Whether the index holds a live entry below the directory `rel`.
  bool holdsLiveBelowLocked(std::string_view rel) const QMR_REQUIRES(mu);
  const Index& filesLocked() const QMR_REQUIRES(mu) { return files; }
  Index& filesLocked() QMR_REQUIRES(mu) { return files; }
  // The folder's directory, opened and checked on the descriptor against the recorded
  // identity: errNotThisFolder when it is missing, not a directory or another directory.
  // Every write, move and read of the folder's contents goes through it (confined_fs.h).
  Result<ConfinedDir> openLocked() const QMR_REQUIRES(mu);
  // The same, taking `mu`, as the directories a batch of received files is written through
  // (held_dirs.h): errUnsynced for a removed folder, else openLocked's errors.
  Result<std::shared_ptr<HeldDirs>> openHeldDirs() const;

  // --- Applying a peer's entries (folder_state_apply.cpp, apply.h); any thread, each takes `mu` ---
  // Each decides again under `mu`, after refreshLocked, with `wants` (version_rule.h), so a local
  // change the last scan has not seen either wins or is kept in the trash first. Every one
  // fails with "bad path" (Invalid) for an unsafe path, errUnsynced once the folder is removed
  // and errNotThisFolder when its directory is missing or another one; nothing is written then.
  //
  // Applies the peer's deletion `peer` of `rel`. A file goes to the trash first (a failure is
  // returned, nothing deleted, nothing recorded); an empty directory is removed, a non-empty
  // one stays unrecorded (no error); a link or special file stays, logged "[label] {}: not
  // deleted: {}", unrecorded; a name held by another spelling is recorded without touching
  // the disk. Other failures to look: wrapped "not deleted, couldn't check it". Still applies in
  // an emptied folder.
  Result<> applyDelete(std::string_view rel, const Entry& peer);
  // Creates the peer's directory `rel` with its missing parents (0755) and records it. A
  // directory held by another spelling is renamed to this one (renameCaseLocked; its error is
  // returned); a file in its place (which `wants` found the earlier change) goes to the trash
  // first (the trash's error is returned, nothing replaced). errEmptied in an emptied folder.
  // With `dirs` (from openHeldDirs, whose opening checked the folder), the disk is looked at
  // and the directory made through those (held_dirs.h) when the parent is still in place.
  // `overFile`: the pull found that the directory holds entries this device never had
  // (PullPlan::overFiles), so it takes the place of a live file here even when the file is
  // the later change (a local edit just recorded included); the file goes to the trash.
  Result<> applyDir(std::string_view rel, const Entry& peer, HeldDirs* dirs = nullptr,
                    bool overFile = false);
  // Receives a file: `e` carries the size and time of the peer's header and the origin and
  // base of its index entry; `body` yields exactly e.Size bytes. The bytes go to a temporary
  // file beside the target with no lock held and are flushed to the disk; then, under `mu`,
  // the decision is taken again, a local version made on this device is kept in the trash (a
  // hard link or copy: the path never goes missing), the temporary file is renamed over the
  // target through the same directory descriptor, and the disk's size and time are recorded;
  // last, the target's directory is flushed. A directory at `rel` gives way (it is removed,
  // empty) when nothing live is indexed below it and `wants` finds the file the later change.
  // Failures: "bad file header" (Protocol: size negative or above 1 TiB, a directory, an
  // unsafe path); "a folder with that name is in the way" (something live indexed below it, or
  // it is not empty); errEmptied; a caseClashError; errNotRegular; errTransfer when the
  // body could not be read (the stream is then out of step); the system's error of a failed
  // write or close of the temporary file, after the rest of the body was read and dropped (the
  // stream stays usable); "flush <rel>: {}" (nothing replaced); the trash's error (nothing
  // replaced); "the file's folder was moved while it was received" (Unavailable); the system's
  // errors. The temporary file never outlives a failure. Blocks for the body's reads (their
  // deadlines are the caller's) and the flushes. It is receiveBody, flushReceived,
  // commitReceived and syncReceivedDirs of one file; the pull runs those steps itself, to
  // flush many files at once (receive_batch.h).
  Result<> receive(std::string_view rel, Entry e, Reader& body);
  // receive's first step: its checks, and the body copied into a temporary file with no lock
  // held, closed and dated; the failures of receive up to errTransfer. The file is not
  // flushed. The caller owns the result (its temporary file goes with it) and must keep this
  // object alive while it does. `dirs` (from openHeldDirs; the pull's batch passes the same
  // for many files) is what the file is written through; none opens the folder for this file
  // alone. `looked`: readyToReceive passed for `rel` when it was asked for, so the disk is not
  // looked at again before the body (commitReceived looks again under `mu` before the rename,
  // with the same errors); a removed or emptied folder is still refused first.
  Result<ReceivedFile> receiveBody(std::string_view rel, Entry e, Reader& body,
                                   std::shared_ptr<HeldDirs> dirs = nullptr, bool looked = false);
  // Waits until `received` (files received here, not yet committed) are on the disk, and with
  // them earlier renames into directories on the file systems of `renamedOn` (a directory
  // each): a single file alone by its own flush (fsync, its time included), otherwise one
  // flush of each file system concerned (syncfs: far cheaper than a flush per small file,
  // though it also writes what others left unwritten there). Then reports Flushed for each
  // received file. Fails with "flush <rel>: {}" naming the single file or the first one on the
  // file system that failed ("flush renamed files: {}" for one only `renamedOn` names);
  // nothing is renamed then, and the caller drops the files. Takes no lock; blocks.
  Result<> flushReceived(std::span<ReceivedFile> received, std::span<const Fd> renamedOn = {});
  // receive's decision and rename for a file received (and flushed) here, under `mu`: the same
  // checks and failures as receive from errEmptied on; sets file.placed once the temporary file
  // is renamed. The temporary file is gone when `file` goes; `file` keeps the target's
  // directory for syncReceivedDirs. `rootChecked`: the caller has just checked the folder's
  // directory (checkRoot) for a batch of files, so it is not checked again for each.
  Result<> commitReceived(ReceivedFile& file, bool rootChecked = false);
  // The same with `mu` already held: a batch puts several files in place under one hold.
  Result<> commitReceivedLocked(ReceivedFile& file, bool rootChecked) QMR_REQUIRES(mu);
  // Flushes each directory that commitReceived renamed one of `received` into, once, so that the
  // renames themselves survive a power loss. A failure is logged ("[label] could not flush the
  // folder of <rel>: {}") and not returned: the files are in place and recorded. No lock.
  void syncReceivedDirs(std::span<ReceivedFile> received);
  // The checks receive makes before it takes any byte, with the same errors: the pull asks
  // them before it requests a file, since a refusal after the peer's header would cost the
  // stream (its position inside the body is lost). `dirs` as for receiveBody.
  Result<> readyToReceive(std::string_view rel, HeldDirs* dirs = nullptr);
  // Renames the directory spelled `onDisk` to the spelling `rel` (only a last component):
  // a caseClashError naming `onDisk` when the parents differ, it is not a directory, or a live
  // file is indexed below it; else the rename's error.
  Result<> renameCaseLocked(std::string_view onDisk, std::string_view rel) QMR_REQUIRES(mu);
  // Raises the base of the live entry of `rel` to `base` (never lowers it) and marks the index
  // changed without a new generation; nothing for a removed folder.
  void adoptBase(std::string_view rel, int64_t base);

  // --- Items left out of the sync (skipped_items.h); any thread ---
  // What the folder's status says of them after its problem (SkippedItems::notice): "" when
  // nothing is left out. Takes `mu`.
  std::string Notice() const;
  // Serving could not open the live file `rel` with errno `err`: when unreadableHere(err), it
  // counts as unreadable until it is served fine, its entry changes or goes. Takes `mu`; a
  // changed notice is announced (the change callback), with no new generation.
  void noteUnreadable(const std::string& rel, int err);
  // Serving opened `rel`: it no longer counts as unreadable (announced as above). Takes `mu`
  // only while some file counts.
  void noteReadable(std::string_view rel);
  // A pull from the peer `peer` left out `tally` (SkippedItems::peerLeftOut), replacing what
  // its last pull left out. Takes `mu`; a changed notice is announced as above.
  void notePeerLeftOut(const std::string& peer, SkipTally tally);
  // The errno the openFileError hook gives for `rel`; 0 without the hook. No lock.
  int openFileErrorForTest(std::string_view rel) const;

  // --- Test probes ---
  // Scans finished (any outcome, removed folder included) and quiet timers armed by the
  // watcher so far; the awaits wait in real time, at most `timeout`, for a count to reach n.
  uint64_t scansForTest() const;
  bool awaitScansForTest(uint64_t n, std::chrono::milliseconds timeout) const;
  uint64_t armsForTest() const;
  // Scans that were follow-ups looking at the too-recent files alone (recheckRecentLocked).
  uint64_t rechecksForTest() const;
  bool awaitArmsForTest(uint64_t n, std::chrono::milliseconds timeout) const;
  // Whether a scan recorded local changes since the last call (and clears that): the engine
  // then decides the folder again against its peers. Any thread, no lock.
  bool takeRecordedChanges() { return recordedChanges.exchange(false); }

  // Scans that asked for the change callback (recorded entries, a new problem text or notice),
  // and serving's changes of the notice.
  uint64_t announcementsForTest() const;
  // Watches held after the last scan (0 without a watcher).
  size_t watchCountForTest() const;
  std::string rootIDForTest() const;
  std::map<std::string, int64_t> missingForTest() const;
  bool emptiedForTest() const;

 private:
  void load();
  // The end of commitReceivedLocked once the temporary file is renamed: marks it placed and
  // records the disk's size and time under the peer's entry.
  Result<> placeReceivedLocked(ReceivedFile& file) QMR_REQUIRES(mu);
  // `followUpOnly`: only the follow-up timer asked for this scan since the last one began;
  // then it may be recheckRecentLocked instead of a whole walk.
  void scanOnce(bool removeLeftovers, bool followUpOnly = false);
  // The follow-up of a whole walk that left only files changed too recently unrecorded, when
  // nothing else can have changed unseen: every directory walked is watched, so any other
  // change since that walk began raises an event, and the watcher's request makes the next
  // scan a whole walk again. Looks at just those files, with the walk's rules, and records
  // them as it would. False, with nothing changed, when it cannot stand in for the walk: no
  // watcher, a directory left unwatched, a pending deletion, a problem or an emptied folder,
  // a folder that is not the recorded one, a file gone or of another kind, or too many files.
  bool recheckRecentLocked(bool& recorded) QMR_REQUIRES(mu);
  // A whole walk of the folder, recording what changed; sets `recorded` when an entry was
  // recorded. Its phases, in order, each passing on what it found in a ScanPass:
  void scanLocked(bool removeLeftovers, bool& recorded) QMR_REQUIRES(mu);
  struct ScanPass;  // folder_state_scan.cpp
  // Whether the folder's directory is there and the one that was synced (a replacement that
  // holds everything indexed is adopted, logged); its identity, or none, with the problem
  // set, when the scan ends here.
  std::optional<std::string> checkIdentityLocked() QMR_REQUIRES(mu);
  // Walks the folder's directory (when it still has the checked identity) on kScanThreads
  // threads, each comparing the directories it lists with the index, watching them.
  void walkLocked(ScanPass& pass) QMR_REQUIRES(mu);
  // Merges the walkers' findings, keeps the watches of the directories walked, and sets
  // kProblemUnreadable when the folder could not be read or was swapped during the walk.
  void mergeWalkersLocked(ScanPass& pass) QMR_REQUIRES(mu);
  // The live entries the walk did not meet and nothing shields; none, with kProblemEmptied,
  // when nothing counted was met. Adopts the folder's identity after a good walk.
  void decideGoneLocked(ScanPass& pass) QMR_REQUIRES(mu);
  // Records what the walk found changed, and as deleted what has been gone for
  // kMissingNanos (the rest waits in `missing`); updates the items left out.
  void recordFindingsLocked(ScanPass& pass, bool& recorded) QMR_REQUIRES(mu);
  // Keeps the too-recent files for the follow-up and arms it (kFollowUpScan) when files were
  // too recent or a deletion waits.
  void armFollowUpLocked(ScanPass& pass) QMR_REQUIRES(mu);
  // receive's checks before the body, through the folder's directories `dirs` (opened and
  // checked by openHeldDirs); without `lookDisk` only those that need no look at the disk.
  // Takes `mu` only when a directory stands at `rel`.
  Result<> checkReceive(std::string_view rel, HeldDirs& dirs, bool lookDisk = true);
  // Ends the notifier thread: joined when `wait`, else left to finish on its own.
  void endAnnouncer(bool wait);
  void countProbe(uint64_t& counter);
  bool awaitProbe(const uint64_t& counter, uint64_t n, std::chrono::milliseconds timeout) const;

  const Folder rec;
  const std::string myID;
  const Interned myOrigin;  // myID pooled: the origin of entries recorded here
  const std::string dataDir;
  Clock& clock;  // outlives this object (see create)
  const FolderTestHooks hooks;

  mutable Mutex mu{"FolderState.mu"};
  Index files QMR_GUARDED_BY(mu);
  int64_t gen QMR_GUARDED_BY(mu) = 0;  // ns since 1970
  // `gen` as last set, for Gen without `mu`: the announcement must not wait for a scan's
  // save of the index file.
  std::atomic<int64_t> genSeen{0};
  // `removed`, `emptied` and `foldCase` as last set, for the checks a pull makes before each
  // file it receives, which take no lock: a pull's committer holds `mu` for runs of renames,
  // and a receiving thread that waited on it for every file would stall the transfer. The
  // commit decides again under `mu`.
  std::atomic<bool> removedSeen{false}, emptiedSeen{false}, foldCaseSeen{false};
  bool dirty QMR_GUARDED_BY(mu) = false;
  // path -> start (ns since 1970) of the first scan that missed this indexed live path
  std::map<std::string, int64_t, std::less<>> missing QMR_GUARDED_BY(mu);
  bool foldCase QMR_GUARDED_BY(mu) = false;
  std::string problem QMR_GUARDED_BY(mu);
  bool removed QMR_GUARDED_BY(mu) = false;
  std::string rootID QMR_GUARDED_BY(mu);  // "" until a good scan records one
  bool emptied QMR_GUARDED_BY(mu) = false;
  // Whether the folder's file system renames without replacing (renameat2's RENAME_NOREPLACE);
  // false once it refused the flag.
  bool renamesIfAbsent QMR_GUARDED_BY(mu) = true;
  std::unique_ptr<Watcher> watcher QMR_GUARDED_BY(mu);  // set by the task before its first scan
  Timer followUp QMR_GUARDED_BY(mu);                    // the pending 2.5 s rescan, if any
  // Files the last scan met but left unrecorded because they changed too recently (the reason
  // of its follow-up), and whether that scan, a whole walk, had every directory it walked
  // under a watch. See recheckRecentLocked.
  std::vector<std::string> recentFiles QMR_GUARDED_BY(mu);
  bool everyDirWatched QMR_GUARDED_BY(mu) = false;

  // Items left out of the sync. `refusedFiles` mirrors skipped.refusedCount(), so that
  // serving a file takes `mu` again only while some file counts as unreadable.
  SkippedItems skipped QMR_GUARDED_BY(mu);
  std::atomic<size_t> refusedFiles{0};
  // Asks the notifier thread for the change callback and counts the announcement.
  void announceNotice();

  // Shared with timers that may fire after this object is gone.
  const std::shared_ptr<Notify> scanReq;
  // Set with every request but the follow-up timer's: the next scan walks the whole folder.
  const std::shared_ptr<std::atomic<bool>> wholeAsked = std::make_shared<std::atomic<bool>>(false);
  // The watcher's side of beginApplying/endApplying, shared with its quiet timer likewise.
  struct ApplyGate {
    Mutex mu{"leaf"};
    int applying QMR_GUARDED_BY(mu) = 0;       // pulls between beginApplying and endApplying
    bool deferred QMR_GUARDED_BY(mu) = false;  // a burst ended while one ran
  };
  const std::shared_ptr<ApplyGate> applyGate = std::make_shared<ApplyGate>();
  Signal stop;
  Signal scanned;
  std::atomic<bool> started{false};
  std::atomic<bool> recordedChanges{false};  // set by a scan that recorded entries

  mutable Mutex probeMu{"leaf"};
  mutable CondVar probeCv;
  uint64_t scans QMR_GUARDED_BY(probeMu) = 0;
  uint64_t arms QMR_GUARDED_BY(probeMu) = 0;
  uint64_t rechecks QMR_GUARDED_BY(probeMu) = 0;
  uint64_t announcements QMR_GUARDED_BY(probeMu) = 0;
  size_t watchCount QMR_GUARDED_BY(probeMu) = 0;

  // What the notifier thread shares with this object. The thread holds it too, so it may
  // outlive this object (see the destructor); its Notify waits on the real clock for the same
  // reason (it only waits without deadline).
  struct Announcer {
    Notify pending{realClock()};  // a change to announce
    std::function<void()> fn;     // `changed`
    std::atomic<bool> quit{false};
  };
  const std::shared_ptr<Announcer> announcer;  // null without a change callback
  // Last: ended before the fields above go.
  std::jthread notifier;  // runs the change callback
  std::jthread task;      // run(), once started
};

// Whether `err` (or what it wraps) ends a pull: errUnsynced, errNotThisFolder or errEmptied.
bool stopsPull(const Error& err);

// The base rule: the `Base` of a new live entry with modification time `mtime` replacing
// `old` (none when the index has no entry for the path). A file that takes the place of a live
// directory supersedes that directory as if it had been deleted at `seen` (ns since 1970, when
// the change was found; 0 for a directory entry): a file copied in with an old time is still
// the later change, and wins over the directory on the other devices too.
int64_t baseFor(const Entry* old, int64_t mtime, int64_t seen = 0);

}  // namespace qmr
