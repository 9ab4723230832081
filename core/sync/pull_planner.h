// pull_planner.h: a pull's plan made entry by entry while the peer's index arrives, so that
// the peer's index is never held whole here: of its entries only those the plan applies are
// kept. planPull (pull.h) is this planner run over an index held whole, and the rules are
// those of pull.h (takesPeerPath, wants, the apply order).
//
// A plain value used by one thread. add() reads the local index the caller hands it, under the
// folder's lock (FolderState::withIndex); the caller may release the lock between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/link/msg.h"
#include "core/sync/pull.h"

namespace qmr {

class PullPlanner {
 public:
  explicit PullPlanner(int64_t nowNanos);

  // Decides one peer entry against `local`. Entries must come in strictly increasing byte
  // order of their paths, as peers write them; the first that does not is not decided and
  // ends the planning: inOrder() turns false and later calls do nothing (the caller then plans
  // from the whole index with planPull, which reads it as decodeMsg does).
  void add(const Index& local, std::string_view path, const Entry& peer);
  bool inOrder() const { return ordered; }

  // After the last add, with the local index as add had it (under the folder's lock): decides
  // what the peer's last paths left open (the local entries below a directory a peer file
  // would replace). Nothing once inOrder() is false.
  void close(const Index& local);
  // The plan, as planPull gives it for the entries added, and in `kept` the peer entries it
  // applies, as keepPlanned leaves them. Call once, after close.
  PullPlan finish(Index& kept);

 private:
  struct Wanted {
    std::string path;
    Entry entry;
    bool replacesDir;      // a file taking the place of a live local directory
    bool held = false;     // such a file while the peer still lists live entries below it
    bool keptOut = false;  // such a file while the directory holds what the peer never had
    // A directory in place of a live local file: whether a live entry below it is wanted,
    // and whether it is wanted for that alone (the file is the later change).
    bool overFile = false;
    bool holdsNew = false;
    bool onTrial = false;
  };
  // A file replacing a directory whose paths below may still come.
  struct OpenFile {
    size_t at;              // its position in `wanted`
    std::string checkedTo;  // the last local path below the directory looked at, or ""
  };

  // A peer entry at `path` (with `r`): decides the open files replacing a directory it lies
  // below or has passed (see PullPlan), looking at the local entries below them up to it.
  void passFiles(const Index& local, std::string_view path, const Entry& r);
  // Looks at the local entries below `f`'s directory after its checkedTo and before `upto`
  // (all of them when `upto` is empty); a live one the pull takes marks the file keptOut.
  void checkBelow(const Index& local, OpenFile& f, std::string_view upto);
  // Closes the directories over a file whose paths below have all passed `path`.
  void passDirs(std::string_view path);
  // A wanted live entry at `path`: each open directory over a file above it holds something
  // new here.
  void markDirsAbove(std::string_view path);

  const __int128 horizon;  // ns since 1970: entries dated later are counted as future-dated
  PullPlan plan;
  std::vector<Wanted> wanted;
  std::vector<OpenFile> open;
  // Positions in `wanted` of directories over a file whose paths below may still come.
  std::vector<size_t> openDirs;
  std::string last;  // the previous entry's path
  bool any = false;
  bool ordered = true;
};

}  // namespace qmr
