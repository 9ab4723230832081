// path_conflict.h: whether a folder picked for syncing collides with one already synced: the
// same folder, one inside it, or one around it. Two synced folders must never share a file,
// or each would sync the other's changes as its own.
//
// Letter case is ignored, as the volume may ignore it: equal paths compare by Unicode simple
// case folding, the inside tests by Unicode lower-casing. Besides the paths as written, each
// test also compares where they really lead (resolvePath), so a link into, onto or around a
// synced folder collides too.
//
// A pure function of the path and the list it is given: the folder registry can run it under
// Engine.mu to check and register in one step. It blocks only for lstat/readlink of the
// paths' components; any thread; no locks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/account/config.h"

namespace qmr {

// The first folder of `folders` (in the order given) that `path` collides with decides:
//   "That folder is already synced as "<label>"."
//   "That folder is inside "<label>", which is already synced."
//   "That folder contains "<label>", which is already synced."
// "" when there is no collision.
std::string pathConflict(std::string_view path, const std::vector<Folder>& folders);

}  // namespace qmr
