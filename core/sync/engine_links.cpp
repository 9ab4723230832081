// The engine's registry of links (declared in engine.h, "links"): registering a new link,
// looking one up, and the end of a link.
#include "core/base/log.h"
#include "core/sync/engine.h"
#include "core/sync/link_registry.h"

namespace qmr {

std::shared_ptr<linkInfo> Engine::link(const std::string& deviceID) {
  Lock l(mu);
  auto it = links.find(deviceID);
  return it == links.end() ? nullptr : it->second;
}

// Keeps one link per peer. The ping runs without the lock, so the registry is looked at again
// under it before the new link goes in.
void Engine::addLink(std::shared_ptr<Link> l) {
  const std::string peer = l->peer();
  std::shared_ptr<linkInfo> dead;  // the registered link that failed the ping
  // A better link skips the ping; otherwise the old one keeps its place if it answers.
  if (auto old = link(peer); old && !better(*l, *old)) {
    if (!pingLink(*old, kPingLimit, clk)) {
      logf("old link to {} did not answer; replacing it", deviceName(peer));
      // Set before the close, so that linkGone does not also log this link as closed.
      old->replacing = true;
      (void)old->close();
      dead = old;
    }
  }

  auto li = std::make_shared<linkInfo>(l, clk, clk.now());
  std::shared_ptr<linkInfo> replaced;
  std::string name;
  {
    Lock g(mu);
    bool refuse = stopped || !devices.contains(peer) || (cfg && cfg->removed);
    auto it = links.find(peer);
    if (!refuse && it != links.end()) {
      // Only the very link that failed the ping loses its claim; one registered meanwhile is
      // compared afresh.
      if (it->second != dead && !better(*l, *it->second)) refuse = true;
      replaced = it->second;
    }
    if (refuse) {
      g.unlock();
      (void)l->close();
      return;
    }
    links[peer] = li;
    peerState& p = peerLocked(peer);
    // Without this reset, evalPeer would hold jobs back until the old failUntil despite the new
    // link.
    p.fails = 0;
    p.failUntil = Time{};
    p.lastLink = clk.now();
    if (l->path().Net == "quic" && !l->path().Addr.empty()) p.lastQUIC = l->path().Addr;
    name = deviceNameLocked(peer);
  }
  // Closed after the swap, so its watcher finds another link registered and leaves that one alone.
  if (replaced) (void)replaced->close();
  logf("linked to {} ({})", name, String(l->path()));

  auto w = weak_from_this();
  // Started first: once it runs, closing the link is enough to get it unregistered.
  bool ok = taskSet->spawn("link watcher", [w, li] { watchLink(w, li); });
  if (ok) {
    ok = taskSet->spawn("stream acceptor", [w, li] { acceptStreams(w, li); }) &&
         taskSet->spawn("control sender", [w, li] { runControl(w, li); });
    if (!ok) (void)li->close();  // the watcher unregisters it
  } else {
    (void)li->close();
    linkGone(li);
  }
  kickAll();
  update();
}

// The engine is locked only after the wait, so a long-lived link does not keep it alive.
void Engine::watchLink(std::weak_ptr<Engine> w, std::shared_ptr<linkInfo> li) {
  li->done().wait();
  if (auto e = w.lock()) e->linkGone(li);
}

void Engine::linkGone(const std::shared_ptr<linkInfo>& li) {
  {
    Lock l(mu);
    auto it = links.find(li->peer());
    if (it != links.end() && it->second == li) {
      links.erase(it);
      if (auto p = peers.find(li->peer()); p != peers.end()) p->second.linkEnded = clk.now();
      if (!li->replacing) {
        logf("link to {} closed ({})", deviceNameLocked(li->peer()), String(li->path()));
      }
    }
  }
  kickAll();
  pokeConnector();
  update();
}

}  // namespace qmr
