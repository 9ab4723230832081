// The engine's loading of "peers.json" and the copies it hands its writer (declared in
// engine.h; the writing itself: peer_cache_writer.h).
#include "core/base/state_file.h"
#include "core/sync/engine.h"
#include "core/sync/peer_cache.h"
#include "core/sync/peer_cache_writer.h"

namespace qmr {

std::string Engine::cachePath() const { return cacheWriter.path(); }

void Engine::loadCache() {
  // Runs in NewEngine, before the engine is shared; the lock only satisfies the guards.
  if (opt.DataDir.empty()) return;  // never a file in the working directory
  auto text = readRegularFile(cachePath(), kMaxPeerCacheSize);
  if (!text) return;
  auto file = decodeCache(*text);
  if (!file) return;
  Lock l(mu);
  for (auto& d : file->Devices) {
    if (!validDevice(d)) continue;
    d.Online = false;
    devices.insert_or_assign(d.ID, std::move(d));
  }
  for (auto& [dev, st] : file->States) {
    if (!st || !devices.contains(dev)) continue;
    auto valid = validState(*st);
    if (!valid) continue;
    peerLocked(dev).state = std::make_shared<const PeerState>(std::move(*valid));
  }
}

void Engine::scheduleSave() {
  cacheWriter.schedule([w = weak_from_this()] {
    auto e = w.lock();
    if (!e) return;
    // The timer runs on the clock's thread, which must not wait on the disk.
    if (!e->taskSet->spawn("peer cache save", [w] {
          if (auto e = w.lock()) e->savedLater();
        })) {
      e->savedLater();
    }
  });
}

void Engine::savedLater() {
  cacheWriter.cameDue();
  // Stop wrote the same data already, and a newer engine may own the file by now.
  if (isStopped()) return;
  saveCacheNow();
}

void Engine::saveCacheNow() {
  if (opt.DataDir.empty()) return;  // never a file in the working directory
  std::vector<Device> list;
  std::map<std::string, std::shared_ptr<const PeerState>> states;
  uint64_t seq = 0;
  {
    Lock l(mu);
    list.reserve(devices.size());
    for (const auto& [dev, d] : devices) list.push_back(d);
    for (const auto& [dev, p] : peers) {
      if (p.state) states.emplace(dev, p.state);
    }
    seq = ++saveSeq;
  }
  cacheWriter.write(seq, list, states);
}

int Engine::cacheWritesForTest() const { return cacheWriter.writesForTest(); }

}  // namespace qmr
