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

void PullPlanner::checkBelow(const Index& local, OpenFile& f, std::string_view upto) {
  Wanted& w = wanted[f.at];
  const std::string prefix = w.path + "/";
  auto it = f.checkedTo.empty() ? local.lower_bound(prefix) : local.upper_bound(f.checkedTo);
  for (; it != local.end() && it->first.starts_with(prefix); ++it) {
    if (!upto.empty() && std::string_view(it->first) >= upto) break;
    // The peer has no entry for it (its paths below came in order, and none was this one):
    // something the peer never had.
    if (!it->second.Deleted && takesPeerPath(it->first, it->second)) {
      w.keptOut = true;
      return;
    }
  }
  if (!upto.empty()) f.checkedTo.assign(upto);
}

void PullPlanner::passFiles(const Index& local, std::string_view path, const Entry& r) {
  std::erase_if(open, [&](OpenFile& f) {
    Wanted& w = wanted[f.at];
    // Paths come in byte order: "x-1" and "x.txt" sort between "x" and "x/...", and once a
    // path sorts after every "x/..." nothing that follows can lie below x.
    const bool prefixed = path.size() > w.path.size() && path.starts_with(w.path);
    const char next = prefixed ? path[w.path.size()] : '\0';
    if (prefixed && next < '/') return false;
    if (!prefixed || next > '/') {
      checkBelow(local, f, {});
      return true;
    }
    if (!r.Deleted) {
      w.held = true;
      return true;
    }
    checkBelow(local, f, path);
    if (!w.keptOut) {
      // A local version later than the peer's deletion of it is one the peer never had.
      auto it = local.find(path);
      if (it != local.end() && !it->second.Deleted && takesPeerPath(path, it->second) &&
          wants(r, it->second, true)) {
        w.keptOut = true;
      }
    }
    return w.keptOut;
  });
}

void PullPlanner::passDirs(std::string_view path) {
  std::erase_if(openDirs, [&](size_t i) {
    const std::string& d = wanted[i].path;
    return !(path.size() > d.size() && path.starts_with(d) && path[d.size()] <= '/');
  });
}

void PullPlanner::markDirsAbove(std::string_view path) {
  std::erase_if(openDirs, [&](size_t i) {
    Wanted& w = wanted[i];
    if (path.size() > w.path.size() && path.starts_with(w.path) && path[w.path.size()] == '/') {
      w.holdsNew = true;
      return true;
    }
    return false;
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
  if (!open.empty()) passFiles(local, path, r);
  if (!openDirs.empty()) passDirs(path);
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
  const bool overFile = exists && !l.Deleted && !l.Dir && !r.Deleted && r.Dir;
  if (wants(l, r, exists)) {
    // Something this device never had: a directory above it that takes a local file's place
    // wins over the file.
    if (!r.Deleted && !openDirs.empty()) markDirsAbove(path);
    const bool replacesDir = exists && !l.Deleted && l.Dir && !r.Deleted && !r.Dir;
    // A peer that still lists live entries below its new file has not yet recorded their
    // deletion (a scan records it a little later, with a new generation): the directory
    // here could not give way now, so the file waits for that pull. And a directory here that
    // holds live entries the peer never had stays. Both show only in the paths below it,
    // which come after it in byte order: the file stays open until they have passed.
    if (replacesDir) open.push_back({wanted.size(), {}});
    if (overFile) openDirs.push_back(wanted.size());
    wanted.push_back({std::string(path), r, replacesDir});
    wanted.back().overFile = overFile;
    return;
  }
  if (overFile) {
    // The local file is the later change; the directory still wins when it holds something
    // this device never had, which only the paths below it can tell.
    openDirs.push_back(wanted.size());
    wanted.push_back({std::string(path), r, false});
    wanted.back().overFile = true;
    wanted.back().onTrial = true;
    return;
  }
  if (exists && !l.Deleted && !r.Deleted && l.Base < r.Base && l.Size == r.Size &&
      sameMTime(l.MTime, r.MTime)) {
    plan.adopt.emplace_back(std::string(path), r.Base);
  }
}

void PullPlanner::close(const Index& local) {
  if (!ordered) return;
  for (auto& f : open) checkBelow(local, f, {});
  open.clear();
  openDirs.clear();
}

PullPlan PullPlanner::finish(Index& kept) {
  std::erase_if(wanted,
                [](const Wanted& w) { return w.held || w.keptOut || (w.onTrial && !w.holdsNew); });
  for (const auto& w : wanted) {
    if (w.overFile && w.holdsNew) plan.overFiles.insert(w.path);
  }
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
  openDirs.clear();
  return std::move(plan);
}

}  // namespace qmr
