// folder_tree.h: what a copy of a synced folder (or a recovered-files area) holds, as the
// random sync test compares it: every entry below a root with its kind, and for a file its
// size and a digest of its bytes, for a symbolic link its target. Read at any depth: each
// directory is opened relative to its parent, so paths longer than PATH_MAX are read as well.
// Plain functions; any thread, no locks. Reads race with whatever writes the tree meanwhile:
// an entry that vanishes while it is read is left out.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/fd.h"

namespace qmr::netlab {

enum class ItemKind { File, Dir, Link, Other };

struct TreeItem {
  ItemKind kind = ItemKind::Other;
  int64_t size = 0;    // files
  std::string digest;  // files read with their contents: contentDigest of the bytes
  std::string target;  // links
  int64_t mtime = 0;   // files: modification time, ns since the epoch
  bool operator==(const TreeItem&) const = default;
};

// relative path ("d1/f2.txt") -> item; the root itself is not listed.
using Tree = std::map<std::string, TreeItem>;

// 32 hexadecimal digits: the first 16 bytes of the SHA-256 of `bytes`.
std::string contentDigest(std::string_view bytes);

// Opens the directory `rel` below `rootFd` one component at a time, following no link
// ("" or "." is the root itself). The open's error otherwise.
Result<Fd> openDirBelow(int rootFd, std::string_view rel);
// Opens the directory at `path` (links followed: the root may be one).
Result<Fd> openRoot(const std::string& path);

// Every entry below `root`; with `contents`, each file is read and its digest set. A missing
// root is an empty tree; a root that cannot be opened otherwise is the error.
Result<Tree> readTree(const std::string& root, bool contents);
// The same below the directory `rel` of an opened root, with paths relative to `rel`.
Result<Tree> readTreeAt(int rootFd, std::string_view rel, bool contents);

// The whole contents of the file `rel` below `rootFd` (no link followed), or the error.
Result<std::string> readFileBelow(int rootFd, std::string_view rel);

// How `a` (the copy named `aName`) and `b` differ, one line per path in byte order, links
// and names for which `skip` holds left out; at most `limit` lines, then one that counts the
// rest. Empty when they hold the same directories and files with the same bytes.
std::vector<std::string> treeDifferences(const Tree& a, const std::string& aName, const Tree& b,
                                         const std::string& bName, size_t limit,
                                         bool (*skip)(std::string_view rel) = nullptr);

// "a file of 12 bytes (1f2e…)", "a directory", "a link to x", "nothing": for the texts above.
std::string describe(const TreeItem* item);

}  // namespace qmr::netlab
