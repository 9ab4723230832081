// random_user.h: the user of every device in the random sync test. Picks, from a seeded
// generator, what to do to which device's copy of the folder, does it with the file system's own
// calls (every path opened one directory at a time, so chains past PATH_MAX work too), and keeps
// the version ledger: each whole version it writes, and, read just before, each version it is
// about to overwrite or delete.
//
// Every version it writes has a size no other version of the run has (but the two halves of a
// same-size or equal-time pair): size and modification time are all a scan compares, so a new
// version of the same size within the time tolerance would be invisible by design, and the test
// would call that a divergence.
//
// Names: files from one pool (f0.txt, F3.dat, ...), directories from another (d0, D5, ...),
// so that without "swaps" a path never changes kind; "anchor.txt" at the top is never touched
// (a folder with nothing left in it is refused as emptied, by design); symbolic links are
// made only at the top, as lnk0..lnk3, never synced, and must stay as this device made them.
// One thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "tests/netlab/folder_tree.h"
#include "tests/netlab/version_ledger.h"

namespace qmr::netlab {

inline constexpr char kAnchorName[] = "anchor.txt";

// Which kinds of action a run takes. Folder actions: "create", "edit" (in place), "atomic"
// (a temporary file renamed over), "append", "same-size" (two devices 0.3 s apart), "delete",
// "delete-tree", "rename", "case-rename", "rename-dir", "deep" (a chain of 5-25 directories),
// "swaps" (a directory and a file take each other's place), "symlinks", "equal-times" (two
// devices, same size, the very same modification time), "long-paths" (a chain past PATH_MAX
// within the bound on a relative path, or now and then one past that bound, which never syncs).
// Lab actions: "cuts" (a device's network interface down for a while), "blocks" (a pair of
// devices dropping each other's packets for a while), "kills" (kill -9 of a core, started again
// a little later).
struct OpMix {
  static const std::vector<std::string>& kinds();
  // Leaves out the kinds named in `list` (comma-separated); an unknown name is the error.
  static Result<OpMix> leavingOut(std::string_view list);
  bool has(std::string_view kind) const { return !out.contains(std::string(kind)); }
  std::string leftOut() const;  // "swaps,equal-times" or ""

  std::set<std::string> out;
};

struct UserDevice {
  std::string name;
  std::string root;  // its copy of the folder
};

class RandomUser {
 public:
  // `rng` and `ledger` outlive this; `now` gives seconds into the run.
  RandomUser(std::vector<UserDevice> devices, std::mt19937_64& rng, VersionLedger& ledger,
             std::function<double()> now);

  // Writes anchor.txt into device 0's folder (before it is shared).
  Result<> writeAnchor();
  // Does one action of folder kind `kind` (one of OpMix's folder kinds) on a random device;
  // the line for the run's log ("Beta: edit d1/f3.txt, 1234 bytes"), or "" when nothing fitted.
  std::string act(const std::string& kind);
  // The links each device made: device name -> link name -> target.
  const std::map<std::string, std::map<std::string, std::string>>& links() const { return made; }
  // Names the cross-device comparison leaves out: this device's own links, paths past the
  // bound on what syncs (withinRelBounds), and the test's unfinished temporary files (none
  // once an action returned).
  static bool localOnly(std::string_view rel);

 private:
  struct Picked {
    std::string rel;
    ItemKind kind;
  };
  size_t pickDevice();
  std::string fileName();
  std::string dirName();
  int64_t freshSize(int64_t above = 0);
  std::string content(int64_t size);
  // A depth limit for the next pick, at most `maxDepth`.
  size_t pickDepth(size_t maxDepth);
  // A random live file or directory of `tree` the actions may touch (depth <= 12); "" none.
  std::string pickFile(const Tree& tree);
  std::string pickDir(const Tree& tree, bool orRoot, size_t maxDepth = 12);

  // The file-system steps. Each returns its error; the ledger is kept as they go.
  enum class Write { Truncate, InPlace, Atomic };
  Result<> writeVersion(size_t dev, const std::string& rel, const std::string& bytes, Write how,
                        bool* replacedMeanwhile);
  Result<> makeDirs(size_t dev, const std::string& rel);
  Result<> discardFile(size_t dev, const std::string& rel);
  Result<> removeTree(size_t dev, const std::string& rel);
  Result<> renameEntry(size_t dev, const std::string& from, const std::string& to, bool noReplace);
  void record(size_t dev, const std::string& rel, const std::string& bytes);

  std::string create(size_t dev);
  std::string edit(size_t dev, Write how);
  std::string append(size_t dev);
  std::string pair(bool equalTimes);
  std::string deleteFile(size_t dev);
  std::string deleteTree(size_t dev);
  std::string renameFile(size_t dev);
  std::string caseRename(size_t dev);
  std::string renameDir(size_t dev);
  std::string deep(size_t dev, bool pastPathMax);
  std::string swap(size_t dev);
  std::string symlink(size_t dev);

  std::vector<UserDevice> devices;
  std::mt19937_64& rng;   // the test's; outlives this
  VersionLedger& ledger;  // the test's; outlives this
  std::function<double()> now;
  std::set<int64_t> usedSizes;
  std::map<std::string, std::map<std::string, std::string>> made;
  uint64_t tempCounter = 0;
};

}  // namespace qmr::netlab
