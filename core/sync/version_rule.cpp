#include "core/sync/version_rule.h"

#include <algorithm>
#include <string>

namespace qmr {

namespace {

// When the peer's version replaces a local one of the other kind (a file where a directory
// was, or the other way round), or two different versions of a file fall inside the time
// tolerance with equal sizes, the later change wins: the greater of time and base, then the
// exact time, then the greater origin. Both sides compute the same order, so exactly one of
// them takes the other's version.
bool laterChange(const Entry& peer, const Entry& local) {
  const int64_t p = std::max(peer.MTime, peer.Base);
  const int64_t l = std::max(local.MTime, local.Base);
  if (p != l) return p > l;
  if (peer.MTime != local.MTime) return peer.MTime > local.MTime;
  return peer.Origin.view() > local.Origin.view();
}

}  // namespace

bool wants(const Entry& local, const Entry& peer, bool exists) {
  // A missing local entry reads as a deletion with every other field 0.
  Entry none;
  none.Deleted = true;
  const Entry& l = exists ? local : none;
  if (peer.Deleted) {
    if (l.Deleted) return false;
    return peer.MTime > std::max(l.MTime, l.Base);
  }
  if (l.Deleted) return l.MTime <= std::max(peer.MTime, peer.Base);
  if (l.Dir && peer.Dir) return false;
  if (l.Dir != peer.Dir) return laterChange(peer, l);
  __int128 d = static_cast<__int128>(peer.MTime) - l.MTime;
  if (d >= kMTimeSlackNanos) return true;
  if (d <= -kMTimeSlackNanos) return false;
  if (l.Size != peer.Size) return l.Size < peer.Size;
  // Equal sizes within the tolerance. The same device's version seen through a file system
  // that rounds times (FAT, exFAT) is one version: a received copy keeps its maker as origin,
  // and taking it again would only bounce it back and forth. Versions made on two devices are
  // not, even at exactly the same time (two archives unpacked with their times kept): they may
  // differ, and only the contents could tell, so they are ordered like any other tie, at the
  // cost of one transfer when they happen to be equal.
  if (l.Origin == peer.Origin) return false;
  return laterChange(peer, l);
}

bool holdsLiveBelow(const Index& index, std::string_view dir) {
  std::string prefix = std::string(dir) + "/";
  for (auto it = index.lower_bound(prefix); it != index.end() && it->first.starts_with(prefix);
       ++it) {
    if (!it->second.Deleted) return true;
  }
  return false;
}

}  // namespace qmr
