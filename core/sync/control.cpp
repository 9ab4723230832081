// The limits of an announced state and when a new one counts as changed (control.h).
#include "core/sync/control.h"

#include <map>
#include <string_view>
#include <utility>

#include "core/base/name_chars.h"
#include "core/base/safe_rel.h"

namespace qmr {

std::optional<PeerState> validState(const PeerState& s) {
  if (s.Name.size() > kMaxStateName || s.Folders.size() > kMaxStateFolders ||
      s.Reach.size() > kMaxStateReach) {
    return std::nullopt;
  }
  PeerState out;
  // The name and labels show in this device's lists: what would hide or disguise them goes,
  // as it goes from a name typed here.
  out.Name = withoutHiddenChars(s.Name);
  out.Reach = s.Reach;
  out.Relay = s.Relay;
  out.Folders.reserve(s.Folders.size());
  for (const auto& f : s.Folders) {
    if (f.ID.empty() || f.ID.size() > kMaxFolderID || !plainName(f.ID)) continue;
    if (f.Label.size() > kMaxFolderLabel) continue;
    if (f.Rel.size() > kMaxFolderRel) continue;
    FolderInfo kept = f;
    kept.Label = withoutHiddenChars(f.Label);
    if (kept.Label.empty()) continue;
    out.Folders.push_back(std::move(kept));
  }
  return out;
}

bool stateChanged(const PeerState* before, const PeerState& now) {
  if (before == nullptr) return true;
  if (before->Name != now.Name || before->Reach != now.Reach) return true;
  if (before->Folders.size() != now.Folders.size()) return true;
  std::map<std::string_view, const FolderInfo*> old;
  for (const auto& f : before->Folders) old[f.ID] = &f;
  for (const auto& f : now.Folders) {
    auto it = old.find(f.ID);
    if (it == old.end() || it->second->Label != f.Label || it->second->Rel != f.Rel) return true;
  }
  return false;
}

}  // namespace qmr
