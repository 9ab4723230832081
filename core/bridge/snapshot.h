// snapshot.h: the snapshot document, the whole state the app shows as one JSON object, built
// fresh by App::Snapshot (snapshot.cpp) for every "snapshot" call and never cached. This
// header holds the record and its exact JSON form; App::Snapshot gathers it.
//
// JSON form (encodeSnapshot), keys in this order:
//   "signed_in", "removed" (always), "account" (omitted without one; its "display" omitted
//   when empty, "varnel" when false), "device_id", "device_name", "providers",
//   "signing_in" and "sign_in_error" (omitted when empty), "service" ({"connected": b} plus
//   "error" when not empty), "folders", "available", "devices", "recovered" (always, 0 too),
//   "network" (always an object; each of its keys omitted when empty, false or 0).
// Every list with no element is written as null, never as []. A folder row: "id", "label",
// "path", "status", "files", "bytes" (always), "on_devices" (null when none), "missing"
// (omitted when false). An offer row: "id", "label", "rel" (omitted when empty), "gen",
// "from", "from_id", "reachable" (always), "suggested_path".
// Pure values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/account/config.h"
#include "core/base/json.h"
#include "core/sync/folder_registry.h"

namespace qmr {

// The status of a folder whose path cannot be examined or is not a directory; it replaces
// whatever the engine says (a progress text too).
inline constexpr std::string_view kFolderNotFound = "Folder not found";

struct ProviderInfo {
  std::string id;
  std::string name;
};

// The coordination-service connection's own report; {"connected": false} without one.
struct ServiceInfo {
  bool connected = false;
  std::string error;
};

struct FolderView {
  std::string id;
  std::string label;
  std::string path;
  std::string status;
  int64_t files = 0;                   // live files in the index (no deletions, no directories)
  int64_t bytes = 0;                   // their total size
  std::vector<std::string> onDevices;  // names of the other devices holding it, byte order
  bool missing = false;                // the path is missing or not a directory
};

struct AvailableFolder {
  NetFolder offer;
  std::string suggestedPath;  // defaultJoinPath of the offer's label and rel
};

struct NetworkInfo {
  std::string nat;      // kind of NAT the last discovery found
  std::string portMap;  // the router port-mapping status text
  bool nat64 = false;   // a NAT64 prefix is known
  int udpPort = 0;      // the shared UDP socket's local port
  int tcpPort = 0;      // the LAN listener's local port
};

struct Snapshot {
  bool signedIn = false;  // an account, and not marked removed
  bool removed = false;
  std::optional<Account> account;
  std::string deviceID;
  std::string deviceName;
  std::vector<ProviderInfo> providers;
  std::string signingIn;    // provider of the browser sign-in in progress
  std::string signInError;  // the last browser sign-in error
  ServiceInfo service;
  std::vector<FolderView> folders;
  std::vector<AvailableFolder> available;
  std::vector<ordered_json> devices;  // Engine::PeerStatuses rows, encodePeerStatus each
  int64_t recovered = 0;              // number of recovered files
  NetworkInfo network;
};

ordered_json encodeSnapshot(const Snapshot& s);

}  // namespace qmr
