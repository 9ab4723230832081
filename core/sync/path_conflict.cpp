/*
 * Finds the first synced folder that a picked path collides with and words the collision for the
 * user. Each side is taken in two forms, cleaned as written and resolved through links, and relate
 * compares the pairs. The first pair of a folder that collides settles the answer.
 */
#include "core/sync/path_conflict.h"

#include <fmt/format.h>

#include "core/base/path.h"
#include "core/sync/casefold.h"
#include "core/sync/resolved_path.h"

namespace qmr {
namespace {

enum class Relation { None, Same, Inside, Contains };

// Whether the lower-cased `path` lies below the lower-cased `outer`.
bool below(const std::string& outer, const std::string& path) {
  // The slash keeps siblings apart: /x/ab is not below /x/a. An outer path of "/" already ends in
  // one and gets no second.
  std::string prefix = outer.ends_with('/') ? outer : outer + "/";
  return path.size() > prefix.size() && path.starts_with(prefix);
}

// The result is seen from `path`: Inside means that it lies in `folder`.
Relation relate(const std::string& path, const std::string& folder) {
  if (path.empty() || folder.empty()) return Relation::None;
  if (equalFold(path, folder)) return Relation::Same;
  std::string p = lowerCase(path);
  std::string f = lowerCase(folder);
  if (below(f, p)) return Relation::Inside;
  if (below(p, f)) return Relation::Contains;
  return Relation::None;
}

}  // namespace

std::string pathConflict(std::string_view path, const std::vector<Folder>& folders) {
  if (path.empty()) return "";
  const std::string p = cleanPath(path);
  const std::string real = resolvePath(p);
  for (const Folder& f : folders) {
    const std::string fp = cleanPath(f.path);
    const std::string fReal = resolvePath(fp);
    Relation r = Relation::None;
    for (const std::string* x : {&p, &real}) {
      for (const std::string* y : {&fp, &fReal}) {
        r = relate(*x, *y);
        if (r != Relation::None) break;
      }
      // The inner break leaves only the loop over the folder's forms; this one keeps the next form
      // of the path from overwriting the relation found.
      if (r != Relation::None) break;
    }
    switch (r) {
      case Relation::Same:
        return fmt::format("That folder is already synced as \"{}\".", f.label);
      case Relation::Inside:
        return fmt::format("That folder is inside \"{}\", which is already synced.", f.label);
      case Relation::Contains:
        return fmt::format("That folder contains \"{}\", which is already synced.", f.label);
      case Relation::None:
        break;
    }
  }
  return "";
}

}  // namespace qmr
