// walk.h: listing a directory tree as fast as the file system allows, for the folder scan.
//
// The walk works below one open root descriptor only: each subdirectory is opened from its
// parent's descriptor with openat(O_DIRECTORY | O_NOFOLLOW), so a symbolic link is never
// followed, a path longer than PATH_MAX is no obstacle, and nothing but a directory is ever
// opened (opening a FIFO would block). Names come from getdents64, sorted in byte order, with
// the type the file system reports (DT_UNKNOWN resolved with fstatat, links not followed).
//
// Directories wait on an explicit stack (no recursion, any depth) that a few worker threads
// share: one record per listed directory with subdirectories still to walk, holding its
// descriptor and its listing, from which each child's path is made when a worker takes it.
// Taking the newest first keeps that to about one record per level and worker. The caller's
// visitor runs on the workers, concurrently, once per directory: it sees the sorted listing
// and names the subdirectories to enter. A listing keeps its names packed in one buffer
// (DirList): a folder's widest directory is listed whole, and held while its subdirectories
// wait, at the scan's peak.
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

// One entry of a listing, as a view into its DirList (valid while that lives, unchanged).
struct DirItem {
  std::string_view name;  // followed by a NUL: name.data() is a C string
  unsigned char type;     // DT_DIR, DT_REG, DT_LNK, ...; DT_UNKNOWN only when it vanished meanwhile
};

// A directory's entries sorted by name, each in about 6 bytes besides its name (a vector of
// strings takes 40, and a heap block more for a name past 15 bytes). Filled by listDir.
class DirList {
 public:
  size_t size() const { return at.size(); }
  bool empty() const { return at.empty(); }
  DirItem operator[](size_t i) const {
    const char* p = names.data() + at[i];
    return DirItem{std::string_view(p + 1), static_cast<unsigned char>(p[0])};
  }
  // Bytes the list keeps room for.
  size_t capacityBytes() const { return names.capacity() + at.capacity() * sizeof(uint32_t); }

 private:
  friend int listDir(int fd, DirList& out);
  std::string names;         // per entry: its type byte, its name, a NUL
  std::vector<uint32_t> at;  // where each entry starts in `names`, in name order
};

struct WalkVisitor {
  // A directory was opened and listed. `rel` is its path below the root ("" for the root),
  // `fd` its descriptor (valid during the call), `items` its entries without "." and "..".
  // Appends to `enter` the indexes (into `items`) of the subdirectories to walk next.
  // `worker` (0 .. threads-1) tells which thread runs the call, for per-thread results.
  std::function<void(int worker, const std::string& rel, int fd, const DirList& items,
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
// or the errno of a failed read (the listing is then incomplete); EOVERFLOW for names past
// 4 GiB in all.
int listDir(int fd, DirList& out);

}  // namespace qmr
