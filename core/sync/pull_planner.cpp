#include "core/sync/pull_planner.h"

#include <algorithm>
#include <unordered_set>

#include "core/sync/casefold.h"
#include "core/sync/scan.h"
#include "core/sync/version_rule.h"

namespace qmr {

PullPlanner::PullPlanner(int64_t nowNanos)
    : horizon(static_cast<__int128>(nowNanos) + kClockAheadNanos) {}

void PullPlanner::holdAbove(std::string_view path) {
  // Paths come in byte order, so an open file is done with once a path sorts after every
  // "<file>/..." (nothing that follows can lie below it).
  std::erase_if(open, [&](size_t i) {
    Wanted& w = wanted[i];
    if (!path.starts_with(w.path)) return path > std::string_view(w.path);
    const char next = path[w.path.size()];  // path sorts after w.path, so it is longer
    if (next == '/') w.held = true;
    return next >= '/';
  });
}

void PullPlanner::add(const Index& local, std::string_view path, const Entry& r) {
  if (!ordered) return;
  if (any && !(std::string_view(last) < path)) {
    ordered = false;
    return;
  }
  any = true;
  last.assign(path);
  if (!r.Deleted && !open.empty()) holdAbove(path);
  if (!takesPeerPath(path, r)) return;
  if (r.MTime > horizon) plan.futureDated++;
  auto it = local.find(path);
  const bool exists = it != local.end();
  const Entry none{};
  const Entry& l = exists ? it->second : none;
  if (wants(l, r, exists)) {
    const bool replacesDir = exists && !l.Deleted && l.Dir && !r.Deleted && !r.Dir;
    // A peer that still lists live entries below its new file has not yet recorded their
    // deletion (a scan records it a little later, with a new generation): the directory
    // here could not give way now, so the file waits for that pull. Those entries come after
    // it in byte order: the file stays open until they have passed.
    if (replacesDir) open.push_back(wanted.size());
    wanted.push_back({std::string(path), r, replacesDir});
    return;
  }
  if (exists && !l.Deleted && !r.Deleted && l.Base < r.Base && l.Size == r.Size &&
      sameMTime(l.MTime, r.MTime)) {
    plan.adopt.emplace_back(std::string(path), r.Base);
  }
}

PullPlan PullPlanner::finish(Index& kept) {
  std::erase_if(wanted, [](const Wanted& w) { return w.held; });
  // Lower-cased live paths being made, needed only when a file is deleted.
  std::unordered_set<std::string> creating;
  if (std::any_of(wanted.begin(), wanted.end(),
                  [](const Wanted& w) { return w.entry.Deleted && !w.entry.Dir; })) {
    for (const auto& w : wanted) {
      if (!w.entry.Deleted) creating.insert(lowerCase(w.path));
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
    } else if (w.entry.Deleted && w.entry.Dir) {
      cls = ApplyClass::DirDeletion;
      depth = static_cast<int>(std::count(w.path.begin(), w.path.end(), '/'));
    } else if (w.entry.Deleted && creating.contains(lowerCase(w.path))) {
      cls = ApplyClass::FreesName;
    }
    items.push_back({cls, depth, &w.path});
  }
  auto before = [](const Item& a, const Item& b) {
    if (a.cls != b.cls) return a.cls < b.cls;
    if (a.cls == ApplyClass::DirDeletion && a.depth != b.depth) return a.depth > b.depth;
    return *a.path < *b.path;
  };
  // The paths came in byte order: a plan of copies alone is in order already.
  if (!std::is_sorted(items.begin(), items.end(), before)) {
    std::sort(items.begin(), items.end(), before);
  }
  plan.todo.reserve(items.size());
  for (const auto& it : items) plan.todo.push_back(*it.path);

  kept.clear();
  for (auto& w : wanted) kept.emplace_hint(kept.end(), std::move(w.path), w.entry);
  wanted.clear();
  open.clear();
  return std::move(plan);
}

}  // namespace qmr
