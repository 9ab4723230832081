// folder_registry.h: the registry of the folders this device syncs, as the engine keeps it.
// The engine owns one FolderState per synced folder (Engine's `folders`, under Engine.mu),
// starts it, lists the folders, adds and removes them on the user's command, lists the folders
// other devices offer (NetFolder) and composes the one status text per folder that the
// snapshot shows. The operations are Engine members (engine.h, "folder registry"), implemented
// in engine_folders.cpp; this header holds the offer record, the texts and the label order.
//
// Plain values and pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/account/config.h"
#include "core/link/msg.h"

namespace qmr {

// Status texts of a folder with no pull running, no failed sync and no problem of its own.
inline constexpr std::string_view kStatusNoHolder = "Not on any other computer yet";
inline constexpr std::string_view kStatusUpToDate = "Up to date";
inline constexpr std::string_view kStatusWaiting = "Waiting to reach ";  // + device name

// The longest status text the engine stores, in bytes; a longer one is cut in its middle at
// characters, "…" in place of the middle. A failure's text repeats paths and texts from peers,
// which can be kilobytes, and ends with its cause.
inline constexpr size_t kMaxStatusText = 500;

// AddFolder's refusal of a folder ID that is already registered (Code::Invalid).
inline constexpr std::string_view kAlreadySynced = "That folder is already synced on this device.";

// A folder another device offers and this device does not sync: the announced FolderInfo
// (JSON "id", "label", "rel" omitted when empty, "gen"), then "from", "from_id", "reachable".
struct NetFolder : FolderInfo {
  std::string From;        // the offering device's display name
  std::string FromID;      // its device ID
  bool Reachable = false;  // that device has a link to this one right now

  friend bool operator==(const NetFolder&, const NetFolder&) = default;
};

// The key folders and offers are listed by: the label lower-cased (Unicode simple mapping),
// compared in byte order. Equal keys are then ordered by folder ID, so a listing is stable.
std::string labelKey(std::string_view label);
bool labelLess(const Folder& a, const Folder& b);

}  // namespace qmr
