/*
 * Holds one synced folder's index in memory, saves it, and checks that the directory on disk is
 * still the one the index describes. Construction loads the saved index, its generation and the
 * root's identity; a change found on disk goes into `files` and through bumpLocked, which marks
 * the index for saveLocked to write. The mutex mu guards this state, and methods ending in Locked
 * expect it held; a few values are mirrored in atomics to be read without it. A changed notice is
 * handed to a separate thread, which calls the owner's callback.
 */
#include "core/sync/folder_state.h"

#include <algorithm>

#include "core/base/free_memory.h"
#include "core/base/log.h"
#include "core/base/make_dirs.h"
#include "core/base/state_file.h"
#include "core/sync/casefold.h"
#include "core/sync/confined_fs.h"
#include "core/sync/folder_errors.h"
#include "core/sync/folder_identity.h"
#include "core/sync/held_dirs.h"
#include "core/sync/index_file.h"
#include "core/sync/scan.h"
#include "core/sync/skipped_items.h"
#include "core/sync/watcher.h"

namespace qmr {

namespace {

// An ID that cannot be interned becomes the empty value, so constructing a folder state does not
// fail over it.
Interned internOrEmpty(std::string_view id) {
  auto r = intern(id);
  return r ? *r : Interned();
}

std::string trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(kSpace);
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

// Gives the base for an entry that replaces `old`: the time it has to outdo, or 0 when its own
// time already does. If the old entry was deleted at 200, a file with time 150 gets base 200 and
// one with time 250 gets 0. A replaced directory counts with the time the change was seen, unless
// that is 0.
int64_t baseFor(const Entry* old, int64_t mtime, int64_t seen) {
  int64_t base = 0;
  if (old != nullptr) {
    if (old->Deleted) {
      base = old->MTime;
    } else if (old->Dir && seen != 0) {
      base = std::max(old->Base, seen);
    } else {
      base = old->Base;
    }
  }
  return mtime >= base ? 0 : base;
}

// These errors concern the folder as a whole, not one file, so going on to the next file would
// meet them again.
bool stopsPull(const Error& err) {
  return err.is(errUnsynced) || err.is(errNotThisFolder) || err.is(errEmptied);
}

std::shared_ptr<FolderState> FolderState::create(std::string dataDir, std::string me, Folder folder,
                                                 std::function<void()> changed, Clock& clock,
                                                 FolderTestHooks hooks) {
  return std::make_shared<FolderState>(Private(), std::move(dataDir), std::move(me),
                                       std::move(folder), std::move(changed), clock,
                                       std::move(hooks));
}

FolderState::FolderState(Private, std::string dataDir, std::string me, Folder folder,
                         std::function<void()> changed, Clock& clock, FolderTestHooks hooks)
    : rec(std::move(folder)),
      myID(std::move(me)),
      myOrigin(internOrEmpty(myID)),
      dataDir(std::move(dataDir)),
      clock(clock),
      hooks(std::move(hooks)),
      skipped(rec.label),
      scanReq(std::make_shared<Notify>(clock)),
      stop(clock),
      scanned(clock),
      announcer(changed ? std::make_shared<Announcer>() : nullptr) {
  // Loading ends before the notifier thread exists, so no callback can arrive while the state is
  // half built.
  load();
  if (announcer) {
    announcer->fn = std::move(changed);
    // The thread holds its own reference to the announcer and does not use `this`, so what it
    // touches lives as long as it runs.
    notifier = std::jthread([a = announcer] {
      for (;;) {
        a->pending.waitUntil(kNoDeadline);
        // Checked after waking and before the call, so the wake-up that ends the thread does not
        // lead to one more callback.
        if (a->quit.load()) return;
        a->fn();
      }
    });
  }
}

// The stop is signalled before the join, which would otherwise wait for a task that has no reason
// to end. If the last reference is dropped on the task's own thread, the join is left out, since a
// thread cannot wait for itself.
FolderState::~FolderState() {
  closeStop();
  if (task.joinable() && task.get_id() != std::this_thread::get_id()) task.join();
  endAnnouncer(false);
  Lock l(mu);
  followUp.stop();
}

// A missing, unreadable or undecodable index leaves `files` empty and the generation 0, which is
// then replaced by the present time. Without a saved identity rootID stays empty, and
// checkRootLocked accepts whichever directory is there.
void FolderState::load() {
  Lock l(mu);
  if (auto path = indexPath(dataDir, rec.id)) {
    if (auto text = readRegularFile(*path)) {
      if (auto f = decodeIndexFile(*text)) {
        files = std::move(f->files);
        gen = f->gen;
      }
    }
  }
  if (gen == 0) gen = clock.wallNanos();
  genSeen.store(gen);
  if (auto path = rootIDPath(dataDir, rec.id)) {
    if (auto text = readRegularFile(*path, 4096)) rootID = trimSpace(*text);
  }
  foldCase = caseInsensitive(rec.path);
  foldCaseSeen.store(foldCase);
  releaseFreeMemory();  // the file's text, as large as the index, is freed
}

int64_t FolderState::Gen() const { return genSeen.load(); }

Index FolderState::snapshot() const {
  Lock l(mu);
  return files;
}

std::string FolderState::Problem() const {
  Lock l(mu);
  return problem;
}

std::string FolderState::Notice() const {
  Lock l(mu);
  return skipped.notice();
}

// Records a refusal just for a live file in the index; deleted entries, directories and unknown
// paths are ignored. The notice is compared before and after under the lock, and the announcement
// waits until the lock is released.
void FolderState::noteUnreadable(const std::string& rel, int err) {
  if (!unreadableHere(err)) return;
  bool changed = false;
  {
    Lock l(mu);
    auto it = files.find(rel);
    if (it == files.end() || it->second.Deleted || it->second.Dir) return;
    std::string before = skipped.notice();
    skipped.refused(rel, it->second, err);
    refusedFiles.store(skipped.refusedCount());
    changed = skipped.notice() != before;
  }
  if (changed) announceNotice();
}

void FolderState::noteReadable(std::string_view rel) {
  // With no refusal on record there is nothing to take back, so a normal successful read costs one
  // atomic load and no lock.
  if (refusedFiles.load() == 0) return;
  bool changed = false;
  {
    Lock l(mu);
    std::string before = skipped.notice();
    skipped.served(rel);
    refusedFiles.store(skipped.refusedCount());
    changed = skipped.notice() != before;
  }
  if (changed) announceNotice();
}

// A tally that leaves the notice's text as it was causes no announcement, so a peer repeating
// itself does not wake the owner.
void FolderState::notePeerLeftOut(const std::string& peer, SkipTally tally) {
  bool changed = false;
  {
    Lock l(mu);
    std::string before = skipped.notice();
    skipped.peerLeftOut(peer, std::move(tally));
    changed = skipped.notice() != before;
  }
  if (changed) announceNotice();
}

int FolderState::openFileErrorForTest(std::string_view rel) const {
  return hooks.openFileError ? hooks.openFileError(rel) : 0;
}

// The counter rises even without a callback, so tests can count announcements on a folder that has
// no announcer.
void FolderState::announceNotice() {
  if (announcer) announcer->pending.notify();
  countProbe(announcements);
}

void FolderState::save() {
  Lock l(mu);
  saveLocked();
}

// From here on saveLocked and adoptRootLocked write nothing, so a late save cannot bring deleted
// files back. Taking mu also means that a save already under way finishes first.
void FolderState::setRemoved() {
  Lock l(mu);
  removed = true;
  removedSeen.store(true);
}

bool FolderState::isRemoved() const {
  Lock l(mu);
  return removed;
}

namespace {
// The index file is written this much at a time.
constexpr size_t kSavePiece = 64 * 1024;
}  // namespace

// The lock stays held for the whole write, so `files` cannot change between two pieces. An ID that
// gives no index path is handled like a failed write.
void FolderState::saveLocked() {
  if (!dirty || removed) return;
  auto path = indexPath(dataDir, rec.id);
  Result<> r = path ? Result<>() : Result<>(path.error());
  if (r) {
    (void)makeDirs(dataDir + "/index", 0755);  // a failure shows in the write
    // Written a piece at a time: the whole text would be most of the index's size again.
    IndexFileText text(gen, files);
    r = writeStateFileFrom(*path, [&](std::string& piece) { return text.next(piece, kSavePiece); });
  }
  if (!r) {
    // The change stays marked, so the next save (the engine's stop included) tries again.
    logf("[{}] could not save the index: {}", rec.label, r.error().text());
    return;
  }
  dirty = false;
}

// To be called after a change to `files`, before mu is released: without it Gen() would keep
// giving the old generation and saveLocked would take the index as already written.
void FolderState::bumpLocked() {
  gen = clock.wallNanos();
  genSeen.store(gen);
  dirty = true;
}

// Does nothing for an empty or unchanged identity or a removed folder. The new identity applies in
// memory even when writing it fails, which is just logged.
void FolderState::adoptRootLocked(const std::string& identity) {
  if (identity.empty() || identity == rootID || removed) return;
  rootID = identity;
  auto path = rootIDPath(dataDir, rec.id);
  Result<> r = path ? Result<>() : Result<>(path.error());
  if (r) {
    (void)makeDirs(dataDir + "/index", 0755);
    r = writeStateFile(*path, identity);
  }
  if (!r) logf("[{}] could not save which folder is synced: {}", rec.label, r.error().text());
}

// An empty identity now means the directory could not be identified, and that fails too. With "A"
// saved, finding "B" is errNotThisFolder; with nothing saved, "B" passes. `deleting` lifts the
// emptied check but not the identity check.
Result<> FolderState::checkRootLocked(bool deleting) const {
  std::string now = folderIdentity(rec.path);
  if (now.empty() || (!rootID.empty() && rootID != now)) return errNotThisFolder;
  if (emptied && !deleting) return errEmptied;
  return {};
}

Result<> FolderState::checkRoot() const {
  Lock l(mu);
  if (removed) return errUnsynced;
  return checkRootLocked(false);
}

Result<std::optional<struct stat>> FolderState::look(std::string_view rel, HeldDirs* dirs) const {
  return lookAt(rel, dirs, foldCase);
}

// Tells three outcomes apart: an error, an empty value when nothing is at the path, and the status
// of a file or directory.
Result<std::optional<struct stat>> FolderState::lookAt(std::string_view rel, HeldDirs* dirs,
                                                       bool fold) const {
  // Where letter case is ignored, asking for "a.txt" would find a file named "A.txt" and take it
  // for the one meant, so a clash is looked for first.
  if (fold) {
    auto clash = caseClash(rec.path, rel);
    if (!clash) return clash.error();
    if (!clash->empty()) return caseClashError(*clash);
  }
  Result<std::optional<struct stat>> st = std::optional<struct stat>();
  if (dirs != nullptr) {
    st = dirs->stat(rel);
  } else {
    auto root = ConfinedDir::open(rec.path);
    if (!root) {
      // A missing root reads as nothing at this path; telling that apart from a deleted file is
      // the work of checkRoot.
      if (root.error().code == Code::NotFound) return std::optional<struct stat>();
      return root.error();
    }
    st = root->stat(rel);
  }
  if (!st) return st.error();
  if (!*st) return std::optional<struct stat>();
  if (!S_ISDIR((*st)->st_mode) && !S_ISREG((*st)->st_mode)) return errNotRegular;
  return st;
}

// Brings one entry in line with the disk and returns what it found. When nothing is on disk the
// index entry stays as it is and `disk` is empty, so recording a deletion is left to the caller.
Refresh FolderState::refreshLocked(std::string_view rel, HeldDirs* dirs) {
  Refresh out;
  auto it = files.find(rel);
  if (it != files.end()) out.entry = it->second;
  auto disk = look(rel, dirs);
  if (!disk) {
    out.err = disk.error();
    return out;
  }
  out.disk = *disk;
  if (!out.disk) return out;
  // Points at the copy in `out`, not into the map, so it stays valid when the map changes below;
  // `out.entry` is replaced after its last use.
  const Entry* old = out.entry ? &*out.entry : nullptr;
  const struct stat& st = *out.disk;
  Entry e;
  if (S_ISDIR(st.st_mode)) {
    // A directory already known as one is no change, whatever its time on disk. A new one gets the
    // present time below.
    if (old != nullptr && !old->Deleted && old->Dir) return out;
    e.MTime = clock.wallNanos();
    e.Dir = true;
  } else {
    int64_t mtime = mtimeNanos(st);
    // A directory entry replaced by a file is a change too, even an empty file of about the
    // same time: otherwise the index would keep calling the file a directory.
    bool changedOnDisk = old == nullptr || old->Deleted || old->Dir || old->Size != st.st_size ||
                         !sameMTime(old->MTime, mtime);
    if (!changedOnDisk) return out;
    e.Size = st.st_size;
    e.MTime = mtime;
  }
  e.Origin = myOrigin;
  // A new directory passes 0 as the time seen. A file that takes a directory's place passes the
  // present, so an old file time does not make it look older than the directory it replaced.
  e.Base = baseFor(old, e.MTime, e.Dir ? 0 : clock.wallNanos());
  files.insert_or_assign(std::string(rel), e);
  bumpLocked();
  out.entry = e;
  return out;
}

void FolderState::countProbe(uint64_t& counter) {
  Lock l(probeMu);
  counter++;
  probeCv.notifyAll();
}

// n is a total since construction, not a number still to come, so the wait returns at once if it
// has been reached. The counter is a reference because it changes while this waits; after a
// timeout it is compared once more.
bool FolderState::awaitProbe(const uint64_t& counter, uint64_t n,
                             std::chrono::milliseconds timeout) const {
  Time deadline = realClock().now() + timeout;
  Lock l(probeMu);
  while (counter < n) {
    if (!realClock().waitUntil(probeCv, l, deadline)) return counter >= n;
  }
  return true;
}

uint64_t FolderState::scansForTest() const {
  Lock l(probeMu);
  return scans;
}

bool FolderState::awaitScansForTest(uint64_t n, std::chrono::milliseconds timeout) const {
  return awaitProbe(scans, n, timeout);
}

uint64_t FolderState::armsForTest() const {
  Lock l(probeMu);
  return arms;
}

bool FolderState::awaitArmsForTest(uint64_t n, std::chrono::milliseconds timeout) const {
  return awaitProbe(arms, n, timeout);
}

uint64_t FolderState::rechecksForTest() const {
  Lock l(probeMu);
  return rechecks;
}

uint64_t FolderState::announcementsForTest() const {
  Lock l(probeMu);
  return announcements;
}

size_t FolderState::watchCountForTest() const {
  Lock l(probeMu);
  return watchCount;
}

std::string FolderState::rootIDForTest() const {
  Lock l(mu);
  return rootID;
}

std::map<std::string, int64_t> FolderState::missingForTest() const {
  Lock l(mu);
  // Copied into an ordered map, so tests can compare it with a literal.
  return {missing.begin(), missing.end()};
}

bool FolderState::emptiedForTest() const {
  Lock l(mu);
  return emptied;
}

}  // namespace qmr
