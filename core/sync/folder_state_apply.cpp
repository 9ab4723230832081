// The apply operations of FolderState (declared in folder_state.h; see apply.h).
#include "core/sync/apply.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/base/log.h"
#include "core/base/safe_rel.h"
#include "core/link/buf_io.h"
#include "core/link/session.h"
#include "core/sync/casefold.h"
#include "core/sync/confined_fs.h"
#include "core/sync/folder_errors.h"
#include "core/sync/folder_state.h"
#include "core/sync/held_dirs.h"
#include "core/sync/scan.h"
#include "core/sync/temp_file.h"
#include "core/sync/trash.h"
#include "core/sync/version_rule.h"
#include "core/sync/walk.h"

namespace qmr {

namespace {

Error badPath() { return fail(Code::Invalid, "bad path"); }

Error folderInTheWay() { return fail(Code::Invalid, std::string(kErrFolderInTheWay)); }

// Whether the directory `rel`, still on disk after `deletion` of it could not remove it, holds
// what that deletion did not cover: an entry `files` does not hold live (a name that never
// syncs, a path past the bound, something not scanned yet) or a live entry later than the
// deletion. What it covered (a file whose own deletion failed) is tried again by a later pull.
bool holdsWhatADeletionMissed(const ConfinedDir& dir, const Index& files, std::string_view rel,
                              const Entry& deletion) {
  auto fd = dir.openDir(rel);
  if (!fd || !*fd) return false;
  DirList items;
  if (listDir((*fd)->get(), items) != 0) return false;
  std::string child(rel);
  child += '/';
  const size_t prefix = child.size();
  for (size_t i = 0; i < items.size(); i++) {
    child.resize(prefix);
    child += items[i].name;
    auto it = files.find(child);
    if (it == files.end() || it->second.Deleted) return true;
    Entry tomb = deletion;
    tomb.Dir = it->second.Dir;
    if (!wants(it->second, tomb, true)) return true;
  }
  return false;
}

std::string_view parentOf(std::string_view rel) {
  size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string_view(".") : rel.substr(0, slash);
}

// Bodies up to this size are read into a buffer on the stack.
constexpr size_t kSmallBody = 16 * 1024;

// Writes all of `data` to `fd`.
Result<> writeAll(int fd, const uint8_t* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return sysError("write");
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

// Starts writing [from, to) of `fd` to the disk without waiting for it. Received bytes would
// otherwise all stay dirty in memory until the next flush, so a large file would reach the
// disk only after its last byte arrived; started as it comes, the disk works while the
// network does. Advice only: a failure changes nothing.
void startWriteback(int fd, int64_t from, int64_t to) {
#ifdef __linux__
  (void)::sync_file_range(fd, from, to - from, SYNC_FILE_RANGE_WRITE);
#else
  (void)fd, (void)from, (void)to;
#endif
}

// Whether two examinations found one file, unchanged in between.
bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The regular file at `temp`'s target as found before it was read, when it has `e`'s size and
// exact time and the same bytes as the closed temporary file, and did not change while it was
// read. Two devices' versions at exactly one time are told apart by their origin alone, so
// a device may be sent what it already holds (a folder copied onto both with its times kept):
// the copy it would keep of its own file would only repeat what is in place. Reads both files
// only in that case; none on any failure.
std::optional<struct stat> sameBytesAtTarget(const TempFile& temp, const Entry& e) {
  const ParentDir& p = temp.target();
  struct stat st;
  if (::fstatat(p.dir.get(), p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(st.st_mode) || st.st_size != e.Size || mtimeNanos(st) != e.MTime) {
    return std::nullopt;
  }
  Fd here(::openat(p.dir.get(), p.name.c_str(),
                   O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  Fd got(::openat(p.dir.get(), temp.name().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat opened;
  if (!here || !got || ::fstat(here.get(), &opened) != 0 || !sameFile(opened, st)) {
    return std::nullopt;
  }
  std::vector<uint8_t> a(kReceiveChunk), b(kReceiveChunk);
  for (int64_t off = 0; off < e.Size;) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(e.Size - off, kReceiveChunk));
    const ssize_t n = ::pread(here.get(), a.data(), want, off);
    if (n <= 0) return std::nullopt;
    // A short read of a regular file ends early only at its end, which was checked above.
    const ssize_t m = ::pread(got.get(), b.data(), static_cast<size_t>(n), off);
    if (m != n || std::memcmp(a.data(), b.data(), static_cast<size_t>(n)) != 0) {
      return std::nullopt;
    }
    off += n;
  }
  if (::fstat(here.get(), &opened) != 0 || !sameFile(opened, st)) return std::nullopt;
  return st;
}

}  // namespace

bool FolderState::holdsLiveBelowLocked(std::string_view rel) const {
  return holdsLiveBelow(files, rel);
}

Result<ConfinedDir> FolderState::openLocked() const {
  return ConfinedDir::openFolder(rec.path, rootID);
}

Result<std::shared_ptr<HeldDirs>> FolderState::openHeldDirs() const {
  Lock l(mu);
  if (removed) return errUnsynced;
  auto dir = openLocked();
  if (!dir) return dir.error();
  return std::make_shared<HeldDirs>(std::move(*dir));
}

void FolderState::adoptBase(std::string_view rel, int64_t base) {
  Lock l(mu);
  if (removed) return;
  auto it = files.find(rel);
  if (it == files.end() || it->second.Deleted || it->second.Base >= base) return;
  it->second.Base = base;
  dirty = true;
}

Result<> FolderState::applyDelete(std::string_view rel, const Entry& peer) {
  if (!safeRel(rel)) return badPath();
  Lock l(mu);
  if (removed) return errUnsynced;
  if (auto r = checkRootLocked(true); !r) return r;
  Refresh now = refreshLocked(rel);
  if (!wants(now.entry.value_or(Entry{}), peer, now.entry.has_value())) return {};
  if (now.err) {
    if (now.err->is(errCaseClash)) {
      // The exact name is not on disk: only the record changes.
    } else if (now.err->is(errNotRegular)) {
      logf("[{}] {}: not deleted: {}", rec.label, rel, now.err->text());
      return {};
    } else {
      return wrap("not deleted, couldn't check it", *now.err);
    }
  } else if (now.disk) {
    auto dir = openLocked();
    if (!dir) return dir.error();
    if (S_ISDIR(now.disk->st_mode)) {
      // Only an empty directory goes. One that holds what the deletion did not cover stays for
      // good: it is recorded anew, later than the deletion, so the devices that deleted it make
      // it again and every copy holds the same tree. One that holds only what the deletion
      // covered stays unrecorded, and a later pull tries again.
      if (!dir->removeDir(rel)) {
        if (holdsWhatADeletionMissed(*dir, files, rel, peer)) {
          const int64_t seen = clock.wallNanos();
          files.insert_or_assign(std::string(rel),
                                 Entry{0, seen, false, true, myOrigin, baseFor(&peer, seen)});
          bumpLocked();
        }
        return {};
      }
    } else {
      auto moved = moveToTrash(*dir, rel, dataDir, rec.id, clock.wallNow());
      if (!moved) return moved.error();
    }
  }
  files.insert_or_assign(std::string(rel), peer);
  bumpLocked();
  return {};
}

Result<> FolderState::applyDir(std::string_view rel, const Entry& peer, HeldDirs* dirs,
                               bool overFile) {
  if (!safeRel(rel)) return badPath();
  Lock l(mu);
  if (removed) return errUnsynced;
  if (dirs == nullptr) {
    if (auto r = checkRootLocked(false); !r) return r;
  } else if (emptied) {
    return errEmptied;
  }
  // Through the held directories only while the parent is where its path leads.
  if (dirs != nullptr && !dirs->inPlace(rel)) dirs = nullptr;
  Refresh now = refreshLocked(rel, dirs);
  const bool fileHere = now.entry && !now.entry->Deleted && !now.entry->Dir;
  if (!(overFile && fileHere) && !wants(now.entry.value_or(Entry{}), peer, now.entry.has_value())) {
    return {};
  }
  std::optional<ConfinedDir> opened;
  if (dirs == nullptr) {
    auto d = openLocked();
    if (!d) return d.error();
    opened.emplace(std::move(*d));
  }
  const ConfinedDir* dir = dirs != nullptr ? &dirs->root() : &*opened;
  if (now.err) {
    auto other = caseClashOther(*now.err);
    if (!other) return *now.err;
    if (auto r = renameCaseLocked(*other, rel); !r) return r;
  } else if (now.disk && !S_ISDIR(now.disk->st_mode)) {
    // The directory is the later change, or holds what this device never had: the file it
    // replaces is kept in the trash.
    auto moved = moveToTrash(*dir, rel, dataDir, rec.id, clock.wallNow());
    if (!moved) return moved.error();
  }
  if (auto r = dirs != nullptr ? dirs->makeDirs(rel) : dir->makeDirs(rel); !r) return r;
  files.insert_or_assign(std::string(rel), peer);
  bumpLocked();
  return {};
}

Result<> FolderState::renameCaseLocked(std::string_view onDisk, std::string_view rel) {
  if (parentOf(onDisk) != parentOf(rel)) return caseClashError(onDisk);
  auto dir = openLocked();
  if (!dir) return dir.error();
  auto st = dir->stat(onDisk);
  if (!st || !*st || !S_ISDIR((*st)->st_mode)) return caseClashError(onDisk);
  // Files still indexed under the old spelling must be deleted first (the pull applies such
  // deletions first); renaming now would move them under the new name unannounced.
  std::string prefix = std::string(onDisk) + "/";
  for (auto it = files.lower_bound(prefix); it != files.end() && it->first.starts_with(prefix);
       ++it) {
    if (!it->second.Deleted && !it->second.Dir) return caseClashError(onDisk);
  }
  return dir->rename(onDisk, rel);
}

Result<> FolderState::checkReceive(std::string_view rel, HeldDirs& dirs, bool lookDisk) {
  if (!safeRel(rel)) return fail(Code::Protocol, std::string(kErrBadHeader));
  if (removedSeen.load()) return errUnsynced;
  // The folder's identity was checked when `dirs` were opened.
  if (emptiedSeen.load()) return errEmptied;
  if (!lookDisk) return {};
  auto disk = lookAt(rel, &dirs, foldCaseSeen.load());
  if (!disk) return disk.error();
  // A directory gives way to a file only once nothing live is indexed below it.
  if (*disk && S_ISDIR((*disk)->st_mode)) {
    Lock l(mu);
    if (holdsLiveBelowLocked(rel)) return folderInTheWay();
  }
  return {};
}

Result<> FolderState::readyToReceive(std::string_view rel, HeldDirs* dirs) {
  if (!safeRel(rel)) return fail(Code::Protocol, std::string(kErrBadHeader));
  if (dirs != nullptr) return checkReceive(rel, *dirs);
  auto own = openHeldDirs();
  if (!own) return own.error();
  return checkReceive(rel, **own);
}

Result<> FolderState::receive(std::string_view rel, Entry e, Reader& body) {
  auto got = receiveBody(rel, std::move(e), body);
  if (!got) return got.error();
  std::span<ReceivedFile> one(&*got, 1);
  if (auto r = flushReceived(one); !r) return r;
  auto r = commitReceived(*got);
  syncReceivedDirs(one);
  return r;
}

Result<ReceivedFile> FolderState::receiveBody(std::string_view rel, Entry e, Reader& body,
                                              std::shared_ptr<HeldDirs> dirs, bool looked) {
  if (!safeRel(rel) || e.Size < 0 || e.Size > kMaxReceiveSize || e.Dir) {
    return fail(Code::Protocol, std::string(kErrBadHeader));
  }
  auto at = [&](ReceivePoint p) {
    if (hooks.receivePoint) hooks.receivePoint(p, rel);
  };

  if (!dirs) {
    auto own = openHeldDirs();
    if (!own) return own.error();
    dirs = std::move(*own);
  }
  if (auto r = checkReceive(rel, *dirs, !looked); !r) return r.error();
  std::function<void()> beforeCommit;
  if (hooks.receivePoint) {
    // Runs at the commit, after this call: it holds its own copy of the path.
    beforeCommit = [this, path = std::string(rel)] {
      hooks.receivePoint(ReceivePoint::Renaming, path);
    };
  }

  auto temp = dirs->createTemp(rel, std::move(beforeCommit));
  if (!temp) return temp.error();
  {
    // A small body (most files of a tree) is read on the stack: no buffer made and zeroed for
    // each file.
    std::array<uint8_t, kSmallBody> small;
    std::vector<uint8_t> large;
    std::span<uint8_t> buf(small);
    if (e.Size > static_cast<int64_t>(small.size())) {
      large.resize(static_cast<size_t>(std::min<int64_t>(e.Size, kReceiveChunk)));
      buf = large;
    }
    int64_t left = e.Size;
    int64_t written = 0, writtenBack = 0;
    bool first = true;
    while (left > 0) {
      size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
      auto n = body.read(std::span<uint8_t>(buf.data(), want));
      if (!n) return transferError(n.error());  // the temporary file goes with `temp`
      if (*n == 0) continue;
      left -= static_cast<int64_t>(*n);
      if (auto w = writeAll(temp->fd(), buf.data(), *n); !w) {
        // This device's own failure (a full disk, a write error): with the rest of the body
        // read and dropped, the stream stays in step and the files after this one still come.
        // A larger rest would cost more than the stream: it is given up.
        if (left > kReceiveDropLimit) return transferError(w.error());
        (void)drain(body);
        return w.error();
      }
      written += static_cast<int64_t>(*n);
      if (written - writtenBack >= kReceiveWritebackStep) {
        startWriteback(temp->fd(), writtenBack, written);
        writtenBack = written;
      }
      if (first) {
        first = false;
        at(ReceivePoint::Body);
      }
    }
  }
  (void)temp->setMTime(e.MTime);  // a time that cannot be set only costs a rescan
  if (auto c = temp->close(); !c) return c.error();  // the whole body was read: a local failure
  at(ReceivePoint::Received);
  auto sameHere = sameBytesAtTarget(*temp, e);
  return ReceivedFile{std::string(rel), std::move(e), std::move(dirs),
                      std::move(*temp), false,        sameHere};
}

Result<> FolderState::flushReceived(std::span<ReceivedFile> received,
                                    std::span<const Fd> renamedOn) {
  auto injected = [&](const std::string& what) -> Result<> {
    int err = hooks.flushError ? hooks.flushError(what) : 0;
    if (err != 0) return sysError("flush " + what, err);
    return {};
  };
  if (received.size() == 1 && renamedOn.empty()) {
    if (auto r = injected(received[0].rel); !r) return r;
    if (auto r = received[0].temp.sync(); !r) return r;
  } else {
    // A subdirectory may be another file system: each one concerned is flushed, once.
    std::vector<dev_t> flushed;
    std::vector<int> seen;  // descriptors already looked at: files of one directory share one
    auto flushOn = [&](int at, const std::string& what) -> Result<> {
      if (std::find(seen.begin(), seen.end(), at) != seen.end()) return {};
      seen.push_back(at);
      struct stat st;
      if (::fstat(at, &st) != 0) return sysError("flush " + what);
      if (std::find(flushed.begin(), flushed.end(), st.st_dev) != flushed.end()) return {};
      if (auto r = injected(what); !r) return r;
      // A file's directory was opened before the file was written, so a write-back error on
      // this file system since then is reported here.
      if (::syncfs(at) != 0) return sysError("flush " + what);
      flushed.push_back(st.st_dev);
      return {};
    };
    for (auto& f : received) {
      if (auto r = flushOn(f.temp.target().dir.get(), f.rel); !r) return r;
    }
    for (const auto& dir : renamedOn) {
      if (auto r = flushOn(dir.get(), "renamed files"); !r) return r;
    }
  }
  if (hooks.receivePoint) {
    for (const auto& f : received) hooks.receivePoint(ReceivePoint::Flushed, f.rel);
  }
  return {};
}

void FolderState::syncReceivedDirs(std::span<ReceivedFile> received) {
  std::vector<std::pair<dev_t, ino_t>> synced;
  for (const auto& f : received) {
    if (!f.placed) continue;
    const int at = f.temp.target().dir.get();
    struct stat st;
    if (::fstat(at, &st) == 0) {
      if (std::find(synced.begin(), synced.end(), std::pair(st.st_dev, st.st_ino)) !=
          synced.end()) {
        continue;
      }
      synced.emplace_back(st.st_dev, st.st_ino);
    }
    // EINVAL: a file system that cannot flush a directory on its own.
    if (::fsync(at) != 0 && errno != EINVAL) {
      int err = errno;
      logf("[{}] could not flush the folder of {}: {}", rec.label, f.rel, sysError("", err).text());
    }
  }
}

Result<> FolderState::commitReceived(ReceivedFile& file, bool rootChecked) {
  Lock l(mu);
  return commitReceivedLocked(file, rootChecked);
}

Result<> FolderState::commitReceivedLocked(ReceivedFile& file, bool rootChecked) {
  const std::string& rel = file.rel;
  Entry& e = file.entry;
  HeldDirs* dirs = file.dirs.get();
  TempFile* temp = &file.temp;
  auto at = [&](ReceivePoint p) {
    if (hooks.receivePoint) hooks.receivePoint(p, rel);
  };

  if (removed) return errUnsynced;
  if (rootChecked) {
    if (emptied) return errEmptied;
  } else if (auto r = checkRootLocked(false); !r) {
    return r;
  }
  // The temporary file sits in the directory the target had when it was made; if that
  // directory was moved or swapped since, the rename would land elsewhere. When it is still in
  // place, the disk is looked at through it; else from the folder, as the path leads now.
  const bool inPlace = dirs->inPlace(rel);
  if (inPlace && !foldCase && renamesIfAbsent) {
    // A path the index knows nothing live at, which the peer's version wins against, goes in
    // place by a rename that never replaces: when it succeeds nothing was on the disk there,
    // which is all that looking first would have found, and nothing that appeared since is
    // overwritten. Anything there makes it fail, and the whole decision below is taken.
    auto it = files.find(rel);
    const bool known = it != files.end();
    if ((!known || it->second.Deleted) && wants(known ? it->second : Entry{}, e, known)) {
      const int err = temp->renameIfAbsent();
      if (err == 0) return placeReceivedLocked(file);
      if (err == EINVAL || err == ENOSYS) renamesIfAbsent = false;
    }
  }
  Refresh now = refreshLocked(rel, inPlace ? dirs : nullptr);
  if (now.err) return *now.err;
  const bool dirInTheWay = now.disk && S_ISDIR(now.disk->st_mode);
  if (dirInTheWay && holdsLiveBelowLocked(rel)) return folderInTheWay();
  if (!inPlace) return fail(Code::Unavailable, std::string(kErrParentMoved));
  if (!wants(now.entry.value_or(Entry{}), e, now.entry.has_value())) return {};
  if (dirInTheWay) {
    // What it held is deleted (into the trash) and nothing live is indexed below it: only an
    // empty directory goes. Anything left in it (an ignored or unreadable item) keeps it.
    if (!dirs->root().removeDir(rel)) return folderInTheWay();
  }
  if (now.disk && S_ISREG(now.disk->st_mode) && now.entry && !now.entry->Deleted &&
      now.entry->Origin == myOrigin && !(file.sameHere && sameFile(*file.sameHere, *now.disk))) {
    // The local version stays in place until the rename replaces it: a crash in between
    // leaves the old file, never a missing one that a scan would call deleted.
    auto kept = keepInTrash(temp->target(), rel, dataDir, rec.id, clock.wallNow());
    if (!kept) return kept.error();
    at(ReceivePoint::Kept);
  }
  if (auto r = temp->commit(); !r) return r;
  return placeReceivedLocked(file);
}

Result<> FolderState::placeReceivedLocked(ReceivedFile& file) {
  file.placed = true;
  if (hooks.receivePoint) hooks.receivePoint(ReceivePoint::Renamed, file.rel);
  Entry& e = file.entry;
  if (auto st = file.temp.statTarget(); st && S_ISREG(st->st_mode)) {
    e.Size = st->st_size;
    e.MTime = mtimeNanos(*st);
  }
  files.insert_or_assign(file.rel, e);
  bumpLocked();
  return {};
}

}  // namespace qmr
