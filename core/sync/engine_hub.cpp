// The engine's side of the coordination-service connection: opening it, the signals it
// delivers, the removal of this device from the account, and the end of a session.
#include <vector>

#include "core/base/log.h"
#include "core/sync/engine.h"

namespace qmr {

std::shared_ptr<Hub> Engine::StartService(const std::string& address) {
  if (!opt.seams.startService || isStopped()) return nullptr;
  return opt.seams.startService(shared_from_this(), address);
}

void Engine::onSignal(const std::string& from, const std::string& payload) {
  {
    Lock l(mu);
    if (!devices.contains(from)) return;
  }
  if (opt.seams.onSignal) opt.seams.onSignal(*this, from, payload);
}

void Engine::markRemoved() {
  std::vector<std::shared_ptr<linkInfo>> closing;
  {
    Lock l(mu);
    if (cfg->removed) return;
    cfg->removed = true;
    (void)cfg->save();  // the mark holds in memory either way; trust refuses every peer now
    for (auto& [peer, li] : links) closing.push_back(li);
  }
  for (auto& li : closing) (void)li->close();
  logf("this device was removed from the account");
  update();
}

void Engine::hubLost(const Hub* h) {
  {
    Lock l(mu);
    if (hub.get() == h) hub.reset();
    for (auto& [id, d] : devices) d.Online = false;
  }
  update();
}

}  // namespace qmr
