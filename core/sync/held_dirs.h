// held_dirs.h: a synced folder's directories, each opened once and reused while a batch of
// received files is written (receive_batch.h), so that a small file costs a few calls relative
// to its directory's descriptor instead of a fresh resolution from the folder's path for every
// step.
//
// The confinement of confined_fs.h stays as it is. The folder's directory is opened and its
// identity checked once, when the HeldDirs is made (FolderState::openHeldDirs). A directory is
// opened one component at a time from the descriptor of the one above it with O_NOFOLLOW, so no
// link is ever followed, and remembered with its device and inode. Before anything is created
// through a remembered directory (makeParent, createTemp), and before a file is renamed into
// one (inPlace), each component from the folder down is looked up again without following a
// link (one fstatat each) and must still be the directory remembered: a directory moved,
// renamed, or swapped for a link since it was opened is never written through; makeParent
// opens what the path now holds instead, inPlace reports false. Only lookups (stat) use a
// remembered directory without looking again: they write nothing, and every decision they feed
// is taken again under the folder's lock with inPlace first. For the same reason a lookup also
// remembers a directory it found missing (the files asked for ahead of their new directory
// would otherwise each look for it again) until this HeldDirs makes it; makeParent and inPlace
// never rely on that.
//
// At most kMaxHeldDirFds descriptors are held (besides the folder's own): past that, the one
// used longest ago is let go, its device and inode kept. A directory let go is opened again
// from its parent when next needed and taken back only while it is still the one remembered;
// the checks above compare with what was remembered either way. Paths are walked one
// component at a time in a loop, and only within safe_rel.h's bounds (withinRelBounds): a
// longer or deeper one is a "bad path" like any other.
//
// Owned by one pull's batch (shared with the files it received, whose temporary files sit in
// its directories) and used on the pulling thread only. No locks.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/sync/confined_fs.h"

namespace qmr {

// Descriptors of a folder's directories a HeldDirs keeps open at most (besides the folder's
// own): a batch's usual directories fit, and a deep or wide tree costs openings, not
// descriptors.
inline constexpr size_t kMaxHeldDirFds = 256;

class HeldDirs {
 public:
  // `root` is the folder's directory, opened and checked by the caller.
  explicit HeldDirs(ConfinedDir root);
  HeldDirs(const HeldDirs&) = delete;
  HeldDirs& operator=(const HeldDirs&) = delete;

  const ConfinedDir& root() const { return top; }

  // The attributes of `rel` without following a final link, looked up in its remembered
  // parent (opened without links when not yet remembered). None as for ConfinedDir::stat.
  Result<std::optional<struct stat>> stat(std::string_view rel);
  // Like ConfinedDir::makeParent, with the same errors; every remembered directory on the way
  // is checked in place first.
  Result<ParentDir> makeParent(std::string_view rel);
  // Like ConfinedDir::makeDirs, with the same errors, through makeParent.
  Result<> makeDirs(std::string_view rel);
  // Like ConfinedDir::createTemp; the temporary file's parent is the remembered directory.
  // `beforeCommit` runs inside TempFile::commit just before the rename (a test hook; may be
  // empty).
  Result<TempFile> createTemp(std::string_view rel, std::function<void()> beforeCommit);
  // Whether the parent directory of `rel` is remembered and each component from the folder
  // down still leads to the directory remembered for it (a temporary file made by createTemp
  // here is then renamed into the directory that `rel` names now). Opens a directory let go
  // for a moment (no descriptor is kept).
  bool inPlace(std::string_view rel) const;

  // Descriptors of remembered directories held open now, the folder's own included.
  size_t heldForTest() const;

 private:
  struct Dir {
    SharedFd fd;  // empty once let go; the folder's own is never let go
    dev_t dev = 0;
    ino_t ino = 0;
    std::list<std::string>::iterator used;  // its place in `recent` while `fd` is held
  };
  using DirMap = std::map<std::string, Dir, std::less<>>;

  // The directory `dirRel` ("" for the folder) for a lookup: remembered ones are used as they
  // are, the missing components opened and remembered from the nearest one held, without
  // creating any. Empty with `err` the errno of the lookup that failed (ENOENT, ENOTDIR or
  // ELOOP: nothing there as far as a confined lookup goes).
  SharedFd lookupDir(std::string_view dirRel, int& err);
  // The directory `key`, whose last component `name` lies in `at`: its held descriptor, or
  // opened now without following a link. With `check`, a remembered one counts only while
  // `name` in `at` still is it. A remembered directory that is not (or no longer) what the
  // name holds is forgotten with everything below it, and what is there now remembered.
  // -errno of the open that failed.
  int enter(const SharedFd& at, const std::string& name, const std::string& key, bool check,
            SharedFd& out);
  // Gives `it` the descriptor `fd` as the latest used, letting go of the one used longest ago
  // past kMaxHeldDirFds.
  void hold(DirMap::iterator it, Fd fd);
  // Marks a held directory as the latest used.
  void touch(Dir& d);
  // Whether `name` in `at` is still `want`, not following a link.
  static bool still(int at, const std::string& name, const Dir& want);
  // Forgets `dirRel` and everything remembered below it.
  void forget(const std::string& dirRel);
  // `dirRel` is a directory now (made or opened here): neither it nor anything below it is
  // known to be missing any more.
  void found(const std::string& dirRel);
  Result<std::string> nextTempName();

  ConfinedDir top;
  DirMap dirs;  // relative path ("" for the folder) -> directory
  // The keys of `dirs` whose descriptor is held (the folder's own aside), used longest ago
  // first; at most kMaxHeldDirFds.
  std::list<std::string> recent;
  // Directories a lookup found missing (nothing there as far as a confined lookup goes), by
  // relative path; what lies below one is missing too. Never one that `dirs` holds.
  std::set<std::string, std::less<>> missing;
  uint64_t nameBase = 0;  // temporary names: a random start, then counted (48 bits are used)
  bool nameSeeded = false;
};

}  // namespace qmr
