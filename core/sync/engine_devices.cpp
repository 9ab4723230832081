// The engine's list of the account's devices (declared in engine.h, "the account's devices"):
// replacing it, trusting a device's key, listing and naming devices.
#include <algorithm>

#include "core/base/log.h"
#include "core/sync/casefold.h"
#include "core/sync/devices.h"
#include "core/sync/engine.h"

namespace qmr {

// Differences between the old and new lists are worked out under mu, then acted on after it is
// released. The closing list's shared pointers keep those links alive until then.
void Engine::SetDevices(const std::vector<Device>& list) {
  std::map<std::string, Device> next;
  for (const auto& d : list) {
    // Invalid entries are left out, and for a repeated ID the last one wins.
    if (validDevice(d)) next.insert_or_assign(d.ID, d);
  }
  std::vector<std::shared_ptr<linkInfo>> closing;
  std::vector<std::string> cameOnline;
  {
    Lock l(mu);
    for (const auto& [peer, li] : links) {
      auto now = next.find(peer);
      auto before = devices.find(peer);
      // A link survives only if its device is in both lists with the same key.
      if (now == next.end() || before == devices.end() || now->second.Pub != before->second.Pub) {
        closing.push_back(li);
      }
    }
    for (auto it = peers.begin(); it != peers.end();) {
      it = next.contains(it->first) ? std::next(it) : peers.erase(it);
    }
    for (const auto& [dev, d] : next) {
      if (!d.Online) continue;
      auto before = devices.find(dev);
      bool wasOnline = before != devices.end() && before->second.Online;
      bool wasSame = before != devices.end() && before->second.SameNetwork;
      // Moving onto the same network counts as coming online, even for a device that was online
      // before. Leaving it does not.
      if (!wasOnline || (d.SameNetwork && !wasSame)) cameOnline.push_back(dev);
    }
    // Swapped last, since the comparisons above need the old list.
    devices.swap(next);
  }
  if (auto c = connector()) {
    for (const auto& dev : cameOnline) c->resetPeer(dev);
  }
  for (const auto& li : closing) {
    logf("closing link to {}: no longer on the account", li->peer());
    (void)li->close();
  }
  scheduleSave();
  pokeConnector();
  update();
}

// The device's own ID is refused even when listed, and a removed configuration refuses everyone.
bool Engine::trust(const std::string& deviceID, const PubKey& pub) {
  Lock l(mu);
  if (cfg && cfg->removed) return false;
  auto it = devices.find(deviceID);
  if (it == devices.end()) return false;
  if (deviceID == id->id) return false;
  return PubText(pub) == it->second.Pub;
}

// Held weakly, so a stored callback does not keep the engine alive. Once the engine is gone it
// answers false.
TrustFunc Engine::trustFunc() {
  return [w = weak_from_this()](const std::string& deviceID, const PubKey& pub) {
    auto e = w.lock();
    return e && e->trust(deviceID, pub);
  };
}

bool Engine::listed(const std::string& deviceID) {
  Lock l(mu);
  return devices.contains(deviceID);
}

std::vector<Device> Engine::Devices() {
  std::vector<Device> out;
  {
    Lock l(mu);
    out.reserve(devices.size());
    for (const auto& [dev, d] : devices) out.push_back(d);
  }
  std::vector<std::pair<std::string, size_t>> keys;
  keys.reserve(out.size());
  for (size_t i = 0; i < out.size(); i++) keys.emplace_back(lowerCase(out[i].Name), i);
  // The copy is in ID order and the sort is stable, so "Anna" and "anna", which share a key, stay
  // ordered by ID.
  std::stable_sort(keys.begin(), keys.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Device> sorted;
  sorted.reserve(out.size());
  for (const auto& [k, i] : keys) sorted.push_back(std::move(out[i]));
  return sorted;
}

std::string Engine::deviceName(const std::string& deviceID) {
  Lock l(mu);
  return deviceNameLocked(deviceID);
}

// The caller holds mu. The account's name wins over the one the peer announced, and an empty name
// counts as missing.
std::string Engine::deviceNameLocked(const std::string& deviceID) {
  if (auto it = devices.find(deviceID); it != devices.end() && !it->second.Name.empty()) {
    return it->second.Name;
  }
  if (auto it = peers.find(deviceID);
      it != peers.end() && it->second.state && !it->second.state->Name.empty()) {
    return it->second.state->Name;
  }
  return "another device";
}

}  // namespace qmr
