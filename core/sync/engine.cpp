#include "core/sync/engine.h"

#include <utility>

#include "core/base/log.h"
#include "core/sync/folder_state.h"
#include "core/sync/trash.h"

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

Engine::Engine(Private, Options o)
    : opt(withDefaults(std::move(o))),
      id(opt.Identity),
      clk(opt.clock ? *opt.clock : realClock()),
      stopCh(std::make_shared<Signal>(clk)),
      updates(std::make_shared<UpdateNotifier>(opt.OnUpdate)),
      cacheWriter(opt.DataDir, clk),
      cfg(opt.Config) {}

Engine::~Engine() {
  // Only reached when no task holds the engine. An engine dropped without Stop still ends
  // what it started: the signal ends the connector and the pruner, closed links end their
  // tasks.
  stopCh->fire();
  updates->close();
  std::map<std::string, std::shared_ptr<linkInfo>> left;
  {
    Lock l(mu);
    left.swap(links);
  }
  for (auto& [peer, li] : left) (void)li->close();
}

std::shared_ptr<Engine> NewEngine(Options opt) {
  auto e = std::make_shared<Engine>(Engine::Private{}, std::move(opt));
  e->loadCache();
  return e;
}

Result<> Engine::Start() {
  std::vector<Folder> configured;
  {
    Lock l(mu);
    if (started || stopped) return {};
    started = true;
    if (cfg) configured = cfg->folders;
  }
  updates->start(*taskSet);

  for (const auto& f : configured) startFolder(f);

  auto self = shared_from_this();
  // Stores a started transport unless Stop came first, which then could not close it.
  auto keep = [this](std::shared_ptr<Transport>& slot, std::shared_ptr<Transport> t) {
    {
      Lock l(mu);
      if (!stopped) {
        slot = std::move(t);
        return true;
      }
    }
    t->close();
    return false;
  };

  if (opt.LANPort > 0 && opt.seams.startLAN) {
    auto t = opt.seams.startLAN(self);
    if (!t) return t.error();
    if (!keep(lanT, std::move(*t))) return {};
  }
  if (opt.UDPPort > 0 && opt.seams.startUDP) {
    auto t = opt.seams.startUDP(self);
    if (!t) {
      logf("direct connections unavailable: {}", t.error().text());
    } else if (!keep(udpT, std::move(*t))) {
      return {};
    }
  }
  if (opt.seams.makeConnector) {
    if (auto c = opt.seams.makeConnector(self)) {
      {
        Lock l(mu);
        if (stopped) return {};
        conn = c;
      }
      if (!taskSet->spawn("connector", [c] { c->run(); })) logf("connector not started");
    }
  }
  taskSet->spawn("pruner",
                 [stop = stopCh, dir = opt.DataDir, &clock = clk] { pruner(stop, dir, clock); });
  return {};
}

void Engine::pruner(std::shared_ptr<Signal> stop, std::string dataDir, Clock& clock) {
  for (;;) {
    if (!dataDir.empty()) (void)pruneTrash(dataDir, clock.wallNow());
    if (stop->waitUntil(clock.now() + kPruneEvery)) return;
  }
}

void Engine::Stop() {
  std::map<std::string, std::shared_ptr<FolderState>> stopping;
  std::vector<std::shared_ptr<linkInfo>> closing;
  std::shared_ptr<Hub> h;
  std::shared_ptr<Transport> l1, u1;
  {
    Lock l(mu);
    if (stopped) return;
    stopped = true;
    // Unregistered here, so this thread alone waits for them.
    stopping.swap(folders);
    for (auto& [fid, f] : stopping) f->closeStop();
    for (auto& [peer, li] : links) closing.push_back(li);
    h = std::move(hub);
    l1 = std::move(lanT);
    u1 = std::move(udpT);
    // The connector ends on the stop signal; dropping our reference breaks the cycle between
    // it and the engine.
    conn.reset();
  }
  // Fired outside Engine.mu: the signal runs its subscribers (the connector's among them) on
  // this thread, and they may take locks ordered before Engine.mu.
  stopCh->fire();
  // Joined with no lock held: a folder's change callback takes Engine.mu.
  for (auto& [fid, f] : stopping) {
    f->join();
    f->save();  // a folder logs its own save failures
  }
  for (auto& li : closing) (void)li->close();
  if (l1) l1->close();
  if (u1) u1->close();
  if (h) h->close();
  saveCacheNow();
  updates->close();
}

bool Engine::isStopped() const {
  Lock l(mu);
  return stopped;
}

void Engine::update() { updates->notify(); }

void Engine::setHub(std::shared_ptr<Hub> h) {
  {
    Lock l(mu);
    hub = std::move(h);
  }
  pokeConnector();
  update();
}

std::shared_ptr<Hub> Engine::getHub() const {
  Lock l(mu);
  return hub;
}

std::shared_ptr<Transport> Engine::lan() const {
  Lock l(mu);
  return lanT;
}

std::shared_ptr<Transport> Engine::udp() const {
  Lock l(mu);
  return udpT;
}

std::shared_ptr<ConnectorSeam> Engine::connector() const {
  Lock l(mu);
  return conn;
}

void Engine::pokeConnector() {
  if (auto c = connector()) c->poke();
}

}  // namespace qmr
