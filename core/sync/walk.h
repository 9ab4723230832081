// walk.h: listing a directory tree as fast as the file system allows, for the folder scan.
//
// The walk works below one open root descriptor only: each subdirectory is opened from its
// parent's descriptor with openat(O_DIRECTORY | O_NOFOLLOW), so a symbolic link is never
// followed, a path longer than PATH_MAX is no obstacle, and nothing but a directory is ever
// opened (opening a FIFO would block). Names come from getdents64, sorted in byte order, with
// the type the file system reports (DT_UNKNOWN resolved with fstatat, links not followed).
//
// Directories wait on an explicit stack (no recursion, any depth) that a few worker threads
// share; a pending directory keeps only its parent's descriptor open, and taking the newest
// first keeps that to about one path per worker. The caller's visitor runs on the workers,
// concurrently, once per directory: it sees the sorted listing and names the subdirectories
// to enter.
//
// Blocks until the whole tree is done. No locks of the caller are taken; the stack's own lock
// is a leaf.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/fd.h"

namespace qmr {

struct DirItem {
  std::string name;
  unsigned char type;  // DT_DIR, DT_REG, DT_LNK, ...; DT_UNKNOWN only when it vanished meanwhile
};

struct WalkVisitor {
  // A directory was opened and listed. `rel` is its path below the root ("" for the root),
  // `fd` its descriptor (valid during the call), `items` its entries without "." and "..".
  // Appends to `enter` the indexes (into `items`) of the subdirectories to walk next.
  // `worker` (0 .. threads-1) tells which thread runs the call, for per-thread results.
  std::function<void(int worker, const std::string& rel, int fd, const std::vector<DirItem>& items,
                     std::vector<size_t>& enter)>
      dir;
  // A directory that was to be walked could not be opened or listed (errno `err`): nothing
  // below it was seen. `rel` as above.
  std::function<void(int worker, const std::string& rel, int err)> failed;
  // Test hook: an errno to report instead of opening the directory `rel`; 0 opens it.
  std::function<int(std::string_view rel)> openErrorForTest;
};

// Walks the tree below `root` (an open directory, used but not closed) with `threads`
// workers (at least 1; the calling thread is one of them).
void walkTree(int root, int threads, const WalkVisitor& visitor);

// The directory's entries, sorted by name, types resolved; "." and ".." left out. Returns 0,
// or the errno of a failed read (the listing is then incomplete).
int listDir(int fd, std::vector<DirItem>& out);

}  // namespace qmr
