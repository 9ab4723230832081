// The engine's part of relaying (declared in engine.h, "links"): which registered links could
// carry a link to another device.
#include <algorithm>

#include "core/sync/engine.h"

namespace qmr {

std::vector<std::shared_ptr<linkInfo>> Engine::relayCandidates(const std::string& target) {
  std::vector<std::shared_ptr<linkInfo>> out;
  Lock l(mu);
  for (const auto& [peer, li] : links) {
    if (peer == target || li->path().Kind == "relay") continue;
    auto p = peers.find(peer);
    if (p == peers.end() || !p->second.state) continue;
    const PeerState& st = *p->second.state;
    if (!st.Relay) continue;
    if (std::find(st.Reach.begin(), st.Reach.end(), target) == st.Reach.end()) continue;
    out.push_back(li);
  }
  return out;
}

}  // namespace qmr
