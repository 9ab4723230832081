#include "core/sync/pull.h"

#include <algorithm>
#include <unordered_set>

#include "core/base/conn.h"
#include "core/base/safe_rel.h"
#include "core/link/buf_io.h"
#include "core/link/mux_error.h"
#include "core/link/session.h"
#include "core/sync/casefold.h"
#include "core/sync/scan.h"

namespace qmr {

bool takesPeerPath(std::string_view rel, const Entry& peer) {
  if (!safeRel(rel)) return false;
  size_t start = 0;
  for (;;) {
    size_t slash = rel.find('/', start);
    if (slash == std::string_view::npos) break;
    if (ignoredDir(rel.substr(start, slash - start))) return false;
    start = slash + 1;
  }
  std::string_view base = rel.substr(start);
  return peer.Dir ? !ignoredDir(base) : !ignoredName(base);
}

PullPlan planPull(const Index& local, const Index& peer, int64_t nowNanos) {
  PullPlan plan;
  struct Wanted {
    const std::string* path;
    const Entry* entry;
    bool replacesDir;  // a file taking the place of a live local directory
  };
  std::vector<Wanted> wanted;
  std::unordered_set<std::string> creating;  // lower-cased live paths being made
  const __int128 horizon = static_cast<__int128>(nowNanos) + kClockAheadNanos;
  for (const auto& [path, r] : peer) {
    if (!takesPeerPath(path, r)) continue;
    if (r.MTime > horizon) plan.futureDated++;
    auto it = local.find(path);
    const bool exists = it != local.end();
    const Entry none{};
    const Entry& l = exists ? it->second : none;
    if (wants(l, r, exists)) {
      const bool replacesDir = exists && !l.Deleted && l.Dir && !r.Deleted && !r.Dir;
      // A peer that still lists live entries below its new file has not yet recorded their
      // deletion (a scan records it a little later, with a new generation): the directory
      // here could not give way now, so the file waits for that pull.
      if (replacesDir && holdsLiveBelow(peer, path)) continue;
      wanted.push_back({&path, &r, replacesDir});
      if (!r.Deleted) creating.insert(lowerCase(path));
      continue;
    }
    if (exists && !l.Deleted && !r.Deleted && l.Base < r.Base && l.Size == r.Size &&
        sameMTime(l.MTime, r.MTime)) {
      plan.adopt.emplace_back(path, r.Base);
    }
  }

  struct Item {
    ApplyClass cls;
    int depth;  // "/" separators, for directory deletions
    const std::string* path;
  };
  std::vector<Item> items;
  items.reserve(wanted.size());
  for (const auto& w : wanted) {
    ApplyClass cls = ApplyClass::Other;
    int depth = 0;
    if (w.replacesDir) {
      cls = ApplyClass::ReplacesDir;
    } else if (w.entry->Deleted && w.entry->Dir) {
      cls = ApplyClass::DirDeletion;
      depth = static_cast<int>(std::count(w.path->begin(), w.path->end(), '/'));
    } else if (w.entry->Deleted && creating.contains(lowerCase(*w.path))) {
      cls = ApplyClass::FreesName;
    }
    items.push_back({cls, depth, w.path});
  }
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    if (a.cls != b.cls) return a.cls < b.cls;
    if (a.cls == ApplyClass::DirDeletion && a.depth != b.depth) return a.depth > b.depth;
    return *a.path < *b.path;
  });
  plan.todo.reserve(items.size());
  for (const auto& it : items) plan.todo.push_back(*it.path);
  return plan;
}

void keepPlanned(Index& peer, const PullPlan& plan) {
  Index kept;
  for (const auto& path : plan.todo) {
    if (auto node = peer.extract(path)) kept.insert(std::move(node));
  }
  peer = std::move(kept);
}

bool isConnError(const Error& err) {
  if (err.is(errTimeout) || err.is(errEOF) || err.is(errUnexpectedEOF) || err.is(errClosed) ||
      err.is(errMuxStreamReset) || err.is(errMuxSessionShutdown)) {
    return true;
  }
  return err.is(errTransfer);
}

}  // namespace qmr
