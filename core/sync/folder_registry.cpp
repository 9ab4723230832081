// The label order of the folder lists (folder_registry.h).
#include "core/sync/folder_registry.h"

#include "core/sync/casefold.h"

namespace qmr {

std::string labelKey(std::string_view label) { return lowerCase(label); }

bool labelLess(const Folder& a, const Folder& b) {
  std::string ka = labelKey(a.label), kb = labelKey(b.label);
  if (ka != kb) return ka < kb;
  return a.id < b.id;
}

}  // namespace qmr
