// peer_status.h: one row of the snapshot's "devices" list (PeerStatus): a device of the
// account with how this device is connected to it, and the exact state names and texts.
// Engine::PeerStatuses builds the rows (engine_peer_status.cpp); this file holds the record,
// its JSON form and the rule that picks a row's state. Plain values and pure functions; any
// thread.
#pragma once

#include <cstdint>
#include <string>

#include "core/base/json.h"
#include "core/link/path.h"

namespace qmr {

// JSON keys in this order: "id", "name", "state", "text", "via" (omitted when empty), "path"
// (omitted when empty), "last_seen" (omitted when 0), "detail" (omitted when empty),
// "platform" (omitted when empty).
struct PeerStatus {
  std::string ID;
  std::string Name;   // the name in the account's device list
  std::string State;  // "this", "lan", "direct", "relay", "waiting", "connecting", "offline"
  std::string Text;
  std::string Via;       // "relay": the relaying device's display name
  std::string Path;      // linked: the link's path text (String(Path))
  int64_t LastSeen = 0;  // the device record's, passed on unchanged (ms since 1970)
  std::string Detail;    // "waiting": the last hole-punching failure
  std::string Platform;  // the device record's

  friend bool operator==(const PeerStatus&, const PeerStatus&) = default;
};

ordered_json encodePeerStatus(const PeerStatus& s);

// What a row's state depends on besides the device record.
struct RowFacts {
  bool self = false;                // the row of this device
  const qmr::Path* link = nullptr;  // the registered link's path; null when not linked
  std::string viaName;              // a relay link's relaying device, by display name
  bool reachable = false;  // a connector runs and the device is online or sighted on the LAN
  bool waiting = false;    // the connector's last attempt failed
  std::string lastErr;     // the connector's last hole-punching failure
};

// Fills State, Text, Via, Path and Detail of a row whose ID, Name, LastSeen and Platform are
// set: "this" ("This computer"); linked by path kind: "lan" ("Connected on this network"),
// "direct" ("Connected directly"), "relay" ("Connected through <via>", Via = <via>), with Path
// the link's path text; not linked: "waiting" ("Waiting to reach <Name>", Detail = lastErr)
// when reachable and waiting, "connecting" ("Connecting") when reachable, else "offline"
// ("Offline").
void fillRow(PeerStatus& row, const RowFacts& facts);

}  // namespace qmr
