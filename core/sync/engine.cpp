#include "core/sync/engine.h"

namespace qmr {

std::vector<std::string> defaultSTUNServers() {
  return {"stun.cloudflare.com:3478", "stun.l.google.com:19302", "stun1.l.google.com:19302"};
}

Options withDefaults(Options opt) {
  if (opt.LANPort == 0) opt.LANPort = kDefaultLANPort;
  if (opt.BeaconPort == 0) opt.BeaconPort = kDefaultBeaconPort;
  if (opt.UDPPort == 0) opt.UDPPort = kDefaultUDPPort;
  if (!opt.STUNServers) opt.STUNServers = defaultSTUNServers();
  return opt;
}

Engine::Engine(Options o)
    : opt(withDefaults(std::move(o))), id(opt.Identity), onUpdate(opt.OnUpdate), cfg(opt.Config) {}

Engine::~Engine() { stopNotifier(); }

std::shared_ptr<Engine> NewEngine(Options opt) { return std::make_shared<Engine>(std::move(opt)); }

Result<> Engine::Start() {
  // The callback may be slow (it is another concern's code): it never runs on the caller's
  // thread, and one thread serves every signal instead of one thread per signal.
  notifier = std::jthread([this](std::stop_token stop) { notifierLoop(stop); });
  return {};
}

void Engine::Stop() {
  {
    Lock l(mu);
    if (stopped) return;
    stopped = true;
  }
  stopNotifier();
}

bool Engine::isStopped() const {
  Lock l(mu);
  return stopped;
}

void Engine::update() { updates.notify(); }

void Engine::notifierLoop(std::stop_token stop) {
  for (;;) {
    updates.waitUntil(kNoDeadline);
    if (stop.stop_requested()) return;
    if (onUpdate) onUpdate();
  }
}

void Engine::stopNotifier() {
  if (!notifier.joinable()) return;
  notifier.request_stop();
  updates.notify();  // wakes the loop, which then sees the stop request
  notifier.join();
}

}  // namespace qmr
