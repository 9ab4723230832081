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

  // The plan, as planPull gives it for the entries added, and in `kept` the peer entries it
  // applies, as keepPlanned leaves them. Call once, after the last add.
  PullPlan finish(Index& kept);

 private:
  struct Wanted {
    std::string path;
    Entry entry;
    bool replacesDir;   // a file taking the place of a live local directory
    bool held = false;  // such a file while the peer still lists live entries below it
  };

  // A live peer entry at `path`: holds back the files replacing a directory it lies below.
  void holdAbove(std::string_view path);

  const __int128 horizon;  // ns since 1970: entries dated later are counted as future-dated
  PullPlan plan;
  std::vector<Wanted> wanted;
  // Positions in `wanted` of files replacing a directory whose paths below may still come.
  std::vector<size_t> open;
  std::string last;  // the previous entry's path
  bool any = false;
  bool ordered = true;
};

}  // namespace qmr
