// The snapshot's status rows (declared in engine.h, "status rows").
#include "core/sync/engine.h"

namespace qmr {

std::vector<PeerStatus> Engine::PeerStatuses() {
  std::vector<PeerStatus> rows;
  auto c = connector();
  auto lanT = lan();
  for (const Device& d : Devices()) {
    PeerStatus row;
    row.ID = d.ID;
    row.Name = d.Name;
    row.LastSeen = d.LastSeen;
    row.Platform = d.Platform;
    RowFacts f;
    f.self = d.ID == ID();
    std::shared_ptr<linkInfo> li;
    if (!f.self) {
      // Each call below takes its own lock and releases it before the next.
      li = link(d.ID);
      if (li) {
        f.link = &li->path();
        if (li->path().Kind == "relay") f.viaName = deviceName(li->path().Via);
      } else if (c) {
        f.reachable = d.Online || (lanT && !lanT->lanAddr(d.ID).empty());
        auto w = c->waitOf(d.ID);
        f.waiting = w.waiting;
        f.lastErr = std::move(w.lastErr);
      }
    }
    fillRow(row, f);
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace qmr
