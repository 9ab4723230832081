// engine_rig.h: what engine tests share: devices with real key pairs, an engine in a fresh
// data directory on a FakeClock with fake seams, and reading one message from a stream without
// hanging a broken test.
// Header-only: the test binaries that include it link the sync engine and qmr_link_pair.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/account/identity.h"
#include "core/base/context.h"
#include "core/link/session.h"
#include "core/sync/engine.h"
#include "core/sync/folder_state.h"
#include "tests/support/await.h"
#include "tests/support/fake_clock.h"
#include "tests/support/link_pair.h"  // testIdentity
#include "tests/support/temp_dir.h"

namespace qmr {

// Drives the clock through the control senders' 150 ms pauses until `n` tasks wait for `at`
// (the senders' next tick): none of their writes is then under way, so a test may move the
// clock far without passing a write deadline that was set just before.
inline bool settleUntil(FakeClock& clock, Time at, int n) {
  return eventually([&] {
    auto d = clock.waiterDeadlines();
    if (std::count(d.begin(), d.end(), at) == n) return true;
    for (Time x : d) {
      if (x > clock.now() && x <= clock.now() + kKickPause) {
        clock.advance(x - clock.now());
        break;
      }
    }
    return false;
  });
}

inline Device deviceOf(const Identity& id, std::string name, bool online = false) {
  Device d;
  d.ID = id.id;
  d.Name = std::move(name);
  d.Pub = PubText(id.pub);
  d.Online = online;
  return d;
}

inline Path lanPath(std::string addr = "192.168.1.20:47781") { return pathFor("tcp", addr); }
inline Path relayPath(std::string via) {
  Path p;
  p.Kind = "relay";
  p.Via = std::move(via);
  p.Net = "relay";
  return p;
}

// Reads one message, giving up after 20 s of real time (the stream is then closed).
inline Result<Msg> recvWithin(session& s) {
  auto f = std::async(std::launch::async, [&s] { return s.recv(); });
  if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    s.conn().close();
  }
  return f.get();
}

// Stands in for the far device on a link end: answers "ping" streams with "pong" and reads
// every other stream until it ends, recording the kinds it saw. Ends with the link.
class PingResponder {
 public:
  explicit PingResponder(std::shared_ptr<Link> end) : end(std::move(end)) {
    loop = std::thread([this] { run(); });
  }
  ~PingResponder() {
    (void)end->close();
    loop.join();
    for (auto& t : handlers) t.join();
  }
  std::vector<std::string> kinds() {
    std::lock_guard g(m);
    return seen;
  }

 private:
  void run() {
    auto ctx = Context::root();
    for (;;) {
      auto s = end->accept(*ctx);
      if (!s) return;
      handlers.emplace_back([this, c = *s] {
        session ss(c, end->peer());
        auto open = ss.recv();
        if (!open) return c->close();
        {
          std::lock_guard g(m);
          seen.push_back(open->Kind);
        }
        if (open->Kind == "ping") {
          Msg pong;
          pong.T = "pong";
          (void)ss.send(pong);
          return c->close();
        }
        while (ss.recv()) {
        }
        c->close();
      });
    }
  }
  std::shared_ptr<Link> end;
  std::mutex m;
  std::vector<std::string> seen;
  std::vector<std::thread> handlers;  // touched by the loop only, joined after it
  std::thread loop;
};

// A folder state for engine tests that only read its record and generation: not started, no
// change callback, on the engine's clock. Its path need not exist.
inline std::shared_ptr<FolderState> idleFolder(const std::string& dataDir, Clock& clock,
                                               const FolderInfo& fi,
                                               const std::string& path = "/nonexistent") {
  return FolderState::create(dataDir, "me", Folder{fi.ID, fi.Label, path, fi.Rel}, nullptr, clock);
}

// A connector that counts calls and runs until the engine's stop signal.
struct FakeConnector : ConnectorSeam {
  explicit FakeConnector(std::shared_ptr<Signal> stop) : stop(std::move(stop)) {}
  void run() override {
    runs++;
    stop->wait();
  }
  void poke() override { pokes++; }
  void resetPeer(const std::string& deviceID) override {
    std::lock_guard g(m);
    resets.push_back(deviceID);
  }
  Wait waitOf(const std::string& deviceID) override {
    std::lock_guard g(m);
    auto it = waits.find(deviceID);
    return it == waits.end() ? Wait{} : it->second;
  }
  void setWait(const std::string& deviceID, Wait w) {
    std::lock_guard g(m);
    waits[deviceID] = std::move(w);
  }
  std::vector<std::string> resetList() {
    std::lock_guard g(m);
    return resets;
  }
  std::shared_ptr<Signal> stop;
  std::atomic<int> runs{0}, pokes{0};
  std::mutex m;
  std::vector<std::string> resets;
  std::map<std::string, Wait> waits;  // what waitOf answers; absent: a zero Wait
};

// One engine in its own data directory on a shared FakeClock, ports off, for device `seed`.
class EngineRig {
 public:
  EngineRig(FakeClock& clock, uint8_t seed, std::string name) : clock(clock) {
    ident = testIdentity(seed);
    cfg = std::make_shared<Config>();
    cfg->deviceID = ident->id;
    cfg->name = std::move(name);
    opt.DataDir = dir.path();
    opt.Identity = ident;
    opt.Config = cfg;
    opt.LANPort = opt.BeaconPort = opt.UDPPort = -1;
    opt.clock = &clock;
    opt.OnUpdate = [n = updates] { n->fetch_add(1); };
  }
  ~EngineRig() { shutdown(); }

  // Adds a fake connector to the seams (before make()).
  void withConnector() {
    opt.seams.makeConnector = [this](const std::shared_ptr<Engine>& e) {
      fakeConn = std::make_shared<FakeConnector>(e->stopSignal());
      return fakeConn;
    };
  }

  Engine& make() {
    eng = NewEngine(opt);
    tasks = eng->tasks();
    return *eng;
  }
  Engine& start() {
    if (!eng) make();
    auto r = eng->Start();
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return *eng;
  }
  // Stops and drops the engine, then awaits the end of every task it started.
  void shutdown() {
    if (eng) eng->Stop();
    eng.reset();
    if (tasks) {
      EXPECT_TRUE(tasks->waitIdle(std::chrono::seconds(20)));
    }
  }

  const std::string& id() const { return ident->id; }
  Device device(std::string name, bool online = false) const {
    return deviceOf(*ident, std::move(name), online);
  }

  FakeClock& clock;
  TempDir dir;
  std::shared_ptr<const Identity> ident;
  std::shared_ptr<Config> cfg;
  Options opt;
  std::shared_ptr<Engine> eng;
  std::shared_ptr<TaskSet> tasks;
  std::shared_ptr<FakeConnector> fakeConn;
  std::shared_ptr<std::atomic<int>> updates = std::make_shared<std::atomic<int>>(0);
};

}  // namespace qmr
