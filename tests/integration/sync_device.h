// sync_device.h: one device of a sync test: an engine on the real clock in its own data
// directory (no network port), one synced folder registered with it (folder ID "f1", label
// "Shared"), and the link to another device made by hand: secureMux over a loopback TCP
// connection, each side checking the other with its engine's trust rule. Used by the
// two-engine tests in this process and by the peer program the crash tests start and kill.
// Header-only: the users link the sync library themselves.
#pragma once

#include <array>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "core/account/config.h"
#include "core/account/identity.h"
#include "core/base/conn.h"
#include "core/link/path.h"
#include "core/link/secure_mux.h"
#include "core/sync/devices.h"
#include "core/sync/engine.h"
#include "core/sync/folder_state.h"

namespace qmr::synctest {

inline constexpr const char* kFolderID = "f1";

// The device made from a 32-byte seed of `n`: the same device in every run and process.
inline std::shared_ptr<const Identity> seededIdentity(uint8_t n) {
  std::array<uint8_t, 32> seed;
  seed.fill(n);
  auto id = IdentityFromSeed(seed);
  return id ? *id : nullptr;
}

class SyncDevice {
 public:
  SyncDevice(uint8_t seed, std::string name, std::string dataDir, std::string folderPath)
      : ident(seededIdentity(seed)),
        name(std::move(name)),
        dataDir(std::move(dataDir)),
        folderPath(std::move(folderPath)) {}
  ~SyncDevice() { stop(); }

  // Starts the engine and the folder; `hooks` go to the folder. Blocks for the index load.
  Result<> start(FolderTestHooks hooks = {}) {
    auto cfg = std::make_shared<Config>();
    cfg->deviceID = ident->id;
    cfg->name = name;
    Options opt;
    opt.DataDir = dataDir;
    opt.Identity = ident;
    opt.Config = cfg;
    opt.LANPort = opt.BeaconPort = opt.UDPPort = -1;
    opt.seams.noFlushForTest = noFlushForTest;
    opt.OnUpdate = [n = updates] { n->fetch_add(1); };
    eng = NewEngine(opt);
    if (auto r = eng->Start(); !r) return r;
    // What the engine's own folders do on a change: announce it, signal it, and decide the
    // folder again against the peers when a scan recorded local changes.
    auto changed = [w = std::weak_ptr<Engine>(eng)] {
      if (auto e = w.lock()) {
        e->announce();
        e->update();
        e->recheckFolder(kFolderID);
      }
    };
    folder = FolderState::create(dataDir, ident->id, Folder{kFolderID, "Shared", folderPath, ""},
                                 std::move(changed), realClock(), std::move(hooks));
    eng->addFolderForTest(folder);
    folder->start();
    return {};
  }
  // Stops the engine (which stops and saves the folder) and awaits the end of its tasks.
  void stop() {
    if (!eng) return;
    auto tasks = eng->tasks();
    eng->Stop();
    eng.reset();
    if (folder) folder->join();
    folder.reset();
    (void)tasks->waitIdle(std::chrono::seconds(30));
  }

  Device device() const {
    Device d;
    d.ID = ident->id;
    d.Name = name;
    d.Pub = PubText(ident->pub);
    return d;
  }
  const std::string& id() const { return ident->id; }

  // This side of a link over `conn`: the TLS handshake with the peer check, then the
  // multiplexer, then registration with the engine. `expected`: the peer we dialled, "" when
  // accepting.
  Result<> linkOver(std::shared_ptr<Conn> conn, bool initiator, const std::string& expected) {
    Path path = pathFor("tcp", conn->remoteAddr());
    auto link = secureMux(ident, eng->trustFunc(), std::move(conn), initiator, expected, path);
    if (!link) return link.error();
    eng->addLink(*link);
    if (!eng->link(initiator ? expected : (*link)->peer())) {
      return fail(Code::Unavailable, "link not registered");
    }
    return {};
  }

  std::shared_ptr<const Identity> ident;
  std::string name;
  std::string dataDir;
  std::string folderPath;
  bool noFlushForTest = false;  // received files go in place unflushed (the benchmark's baseline)
  std::shared_ptr<Engine> eng;
  std::shared_ptr<FolderState> folder;
  std::shared_ptr<std::atomic<int>> updates = std::make_shared<std::atomic<int>>(0);
};

// Links two devices of this process over a fresh loopback TCP connection.
inline Result<> linkUp(SyncDevice& dialler, SyncDevice& acceptor,
                       std::pair<std::shared_ptr<Conn>, std::shared_ptr<Conn>> conns) {
  auto accepted = std::async(std::launch::async, [&acceptor, c = conns.second] {
    return acceptor.linkOver(c, false, "");
  });
  auto dialled = dialler.linkOver(conns.first, true, acceptor.id());
  auto a = accepted.get();
  if (!dialled) return dialled;
  return a;
}

}  // namespace qmr::synctest
