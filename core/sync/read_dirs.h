// read_dirs.h: a synced folder's directories, held open while a batch of files is read from it
// (serving a peer's requests, serve.h), so that consecutive files of one directory do not each
// open and close it.
//
// The confinement of confined_fs.h stays as it is. The folder's directory is opened and its
// identity checked by the caller. A directory below it is opened one component at a time from
// the descriptor of the one above with O_NOFOLLOW, so no link is ever followed, and remembered
// with its device and inode. Every read looks again at each component from the folder down,
// without following a link (one fstatat each), and reads through a remembered directory only
// while the path still leads to it: as today's per-read resolution does, a directory moved,
// renamed or swapped for a link since is never read through; what the path holds now is opened
// instead. Nothing is remembered as missing: a directory made meanwhile is found. At most a few
// dozen directories are held (all are let go when a read finds more), so a deep tree does not
// run the process out of descriptors.
//
// Owned by one serving loop's batch (ServedDir) and used on its task only. No locks.
#pragma once

#include <sys/stat.h>

#include <map>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/fd.h"
#include "core/sync/confined_fs.h"

namespace qmr {

class ReadDirs {
 public:
  // `root` is the folder's directory, opened and checked by the caller.
  explicit ReadDirs(ConfinedDir root) : top(std::move(root)) {}
  ReadDirs(ReadDirs&&) noexcept = default;
  ReadDirs& operator=(ReadDirs&&) noexcept = default;

  const ConfinedDir& root() const { return top; }

  // ConfinedDir::openRead through the remembered directories: the same results, errors,
  // `sysErr` and `opened`.
  Result<Fd> openRead(std::string_view rel, int* sysErr = nullptr, struct stat* opened = nullptr);

 private:
  struct Dir {
    Fd fd;
    dev_t dev = 0;
    ino_t ino = 0;
  };
  // Forgets `dirRel` and every directory remembered below it.
  void forget(std::string_view dirRel);

  ConfinedDir top;
  std::map<std::string, Dir, std::less<>> dirs;  // relative path -> directory (never the top)
};

}  // namespace qmr
