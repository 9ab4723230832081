// A status row's JSON form and its state rule (peer_status.h).
#include "core/sync/peer_status.h"

#include "core/sync/link_registry.h"

namespace qmr {

// The order of these assignments is the order of the keys in the text.
ordered_json encodePeerStatus(const PeerStatus& s) {
  ordered_json j;
  j["id"] = s.ID;
  j["name"] = s.Name;
  j["state"] = s.State;
  j["text"] = s.Text;
  if (!s.Via.empty()) j["via"] = s.Via;
  if (!s.Path.empty()) j["path"] = s.Path;
  if (s.LastSeen != 0) j["last_seen"] = s.LastSeen;
  if (!s.Detail.empty()) j["detail"] = s.Detail;
  if (!s.Platform.empty()) j["platform"] = s.Platform;
  return j;
}

// The first fact that holds decides: self, then a link, then reachability. Fields a branch does
// not set keep their value, so the row should arrive with Via, Path and Detail empty.
void fillRow(PeerStatus& row, const RowFacts& f) {
  if (f.self) {
    row.State = "this";
    row.Text = "This computer";
    return;
  }
  if (f.link) {
    row.Path = String(*f.link);
    if (f.link->Kind == "lan") {
      row.State = "lan";
      row.Text = "Connected on this network";
    } else if (f.link->Kind == "direct") {
      row.State = "direct";
      row.Text = "Connected directly";
    } else {
      // Every kind other than "lan" and "direct" ends up here.
      row.State = "relay";
      row.Via = f.viaName;
      row.Text = "Connected through " + f.viaName;
    }
    return;
  }
  // A failed attempt counts only while the device is reachable; otherwise the row is offline.
  if (f.reachable && f.waiting) {
    row.State = "waiting";
    row.Text = "Waiting to reach " + row.Name;
    row.Detail = f.lastErr;
  } else if (f.reachable) {
    row.State = "connecting";
    row.Text = "Connecting";
  } else {
    row.State = "offline";
    row.Text = "Offline";
  }
}

}  // namespace qmr
