// peer_cache.h: the text of "peers.json", the file in the data directory that keeps the
// account's device list and every device's last announced state across restarts, so that
// links to known devices form before the coordination service answers.
// Loading and saving belong to the engine (Engine::loadCache, scheduleSave, saveCacheNow,
// implemented in engine_peer_cache.cpp) and its writer (peer_cache_writer.h); here are the
// pure encoder and decoder. Any thread.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/link/msg.h"
#include "core/sync/devices.h"

namespace qmr {

inline constexpr char kPeerCacheName[] = "peers.json";
inline constexpr size_t kMaxPeerCacheSize = 64 << 20;  // a larger file is not read

struct cacheFile {
  std::vector<Device> Devices;
  // Device ID -> the state it announced; none where the file says null.
  std::map<std::string, std::optional<PeerState>> States;
};

// The file's text: {"devices": [...] or null when empty, "states": {...}} indented by one
// blank per level, one key per line, records with their own keys and omissions, the states
// in byte order of their device IDs; no final newline. Devices are written in the given order.
std::string encodeCache(const std::vector<Device>& devices,
                        const std::map<std::string, std::shared_ptr<const PeerState>>& states);

// Decodes the whole text. Fails (Code::Invalid) when it is not JSON, not an object, or any
// value has the wrong type: then nothing of it is to be used. Records are not validated.
Result<cacheFile> decodeCache(std::string_view text);

}  // namespace qmr
