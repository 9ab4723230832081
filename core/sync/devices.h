// devices.h: the account's device record (Device), its JSON form and its validity rule.
// The engine keeps the account's device list (Engine::SetDevices, trust, Devices, deviceName
// in engine.h, implemented in engine_devices.cpp); the same record arrives from the coordination
// service and the registration at sign-in, and is kept in "peers.json".
// Plain values and pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"

namespace qmr {

// One computer of the account. JSON keys in this order: "id", "name", "pub", "platform"
// (omitted when empty), "created" (omitted when 0), "last_seen" (omitted when 0), "online"
// (omitted when false), "same_network" (omitted when false).
struct Device {
  std::string ID;
  std::string Name;
  std::string Pub;  // Ed25519 public key, unpadded base64url
  std::string Platform;
  int64_t Created = 0;
  int64_t LastSeen = 0;  // passed on unchanged; the app reads it as ms since 1970
  bool Online = false;
  bool SameNetwork = false;

  friend bool operator==(const Device&, const Device&) = default;
};

// Whether a record may enter the device list: ID and key text not empty, the key text decodes
// as an Ed25519 public key, and the device ID derived from that key is the record's ID.
bool validDevice(const Device& d);

ordered_json encodeDevice(const Device& d);
// Decodes one record from a JSON object. Unknown keys are skipped and null counts as absent;
// any other wrong type fails with Code::Invalid "bad device record: <key>". Does not check
// validity (validDevice).
Result<Device> decodeDevice(const json& j);

// The records of a device list as the coordination service sends it (svcMsg's "devices": the
// JSON text of a list, or empty). A record that does not decode (not an object, a key of the
// wrong type) or is null is left out; the others are not checked for validity here (the engine
// drops invalid ones). Text that is not a JSON list gives none. Never throws.
std::vector<Device> decodeDeviceList(std::string_view text);

}  // namespace qmr
