#include "core/sync/pull_planner.h"

#include <algorithm>
#include <unordered_set>

#include "core/base/safe_rel.h"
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
  if (!withinRelBounds(path)) {
    if (!r.Deleted) plan.leftOut.add(path);
    return;
  }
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
  // `wanted` is in byte order of its paths (add takes them strictly increasing), so every class
  // but the directory deletions is already in apply order: one pass sorts them into their
  // classes, and only the directory deletions are ordered again, deepest first (stable, so byte
  // order stays among equal depths). No sort of the whole plan: a first sync plans every path.
  // Only a file deletion can free a name, so the lower-cased names being made are gathered
  // only when the plan holds one.
  const bool deletesFiles = std::any_of(wanted.begin(), wanted.end(), [](const Wanted& w) {
    return w.entry.Deleted && !w.entry.Dir;
  });
  std::unordered_set<std::string> creating;  // lower-cased live paths being made
  if (deletesFiles) {
    for (const auto& w : wanted) {
      if (!w.entry.Deleted) creating.insert(lowerCase(w.path));
    }
  }

  std::vector<const std::string*> freesName, other, replacesDir;
  std::vector<std::pair<int, const std::string*>> dirDeletions;  // depth ("/" count), path
  other.reserve(wanted.size());
  for (const auto& w : wanted) {
    if (w.replacesDir) {
      replacesDir.push_back(&w.path);
    } else if (w.entry.Deleted && w.entry.Dir) {
      dirDeletions.emplace_back(static_cast<int>(std::count(w.path.begin(), w.path.end(), '/')),
                                &w.path);
    } else if (w.entry.Deleted && deletesFiles && creating.contains(lowerCase(w.path))) {
      freesName.push_back(&w.path);
    } else {
      other.push_back(&w.path);
    }
  }
  std::stable_sort(dirDeletions.begin(), dirDeletions.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  plan.todo.reserve(wanted.size());
  for (const auto* p : freesName) plan.todo.push_back(*p);
  for (const auto* p : other) plan.todo.push_back(*p);
  for (const auto& [depth, p] : dirDeletions) plan.todo.push_back(*p);
  for (const auto* p : replacesDir) plan.todo.push_back(*p);

  kept.clear();
  for (auto& w : wanted) kept.emplace_hint(kept.end(), std::move(w.path), w.entry);
  wanted.clear();
  open.clear();
  return std::move(plan);
}

}  // namespace qmr
