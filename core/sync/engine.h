// engine.h: the sync engine, hub of the core. One Engine per open core, created by App
// (shared-owned: tasks keep it alive through std::shared_ptr), started once and stopped once.
// For now it holds the options, the identity and the one shared Config, answers the stop test
// and delivers state-change signals; folders, links and transports join it later.
//
// Threads: App's opening thread calls NewEngine and Start; any thread calls ID, isStopped,
// withConfig and update; App calls Stop when the core closes. Locks: Engine.mu guards
// `stopped` and every field of the shared Config (taken after App.mu, never before it).
// The update callback runs on the engine's notifier thread with no engine lock held.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/account/config.h"
#include "core/account/identity.h"
#include "core/base/error.h"
#include "core/base/mutex.h"
#include "core/base/notify.h"

namespace qmr {

inline constexpr int kDefaultLANPort = 47781;     // TCP, LAN listener
inline constexpr int kDefaultBeaconPort = 47780;  // UDP, LAN beacons
inline constexpr int kDefaultUDPPort = 47782;     // UDP, QUIC, STUN and punch probes

// The three STUN servers asked when Options.STUNServers is absent: "host:port" each.
std::vector<std::string> defaultSTUNServers();

struct Options {
  std::string DataDir;
  std::shared_ptr<const qmr::Identity> Identity;
  std::shared_ptr<qmr::Config> Config;  // shared with App; fields guarded by Engine.mu
  std::function<void()> OnUpdate;       // after every change the snapshot can show
  int LANPort = 0;                      // 0: kDefaultLANPort; negative: no listener, no beacons
  int BeaconPort = 0;                   // 0: kDefaultBeaconPort; negative: no beacons
  int UDPPort = 0;                      // 0: kDefaultUDPPort; negative: no UDP transport
  // Absent: defaultSTUNServers(). An empty list stays empty (no STUN server is asked).
  std::optional<std::vector<std::string>> STUNServers;
};

// The options with their defaults applied: ports 0 take the defaults, negative ports stay
// negative, an absent STUN list becomes the default list.
Options withDefaults(Options opt);

class Engine {
 public:
  // Use NewEngine.
  explicit Engine(Options opt);
  ~Engine();  // stops the notifier thread if Stop never ran
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Starts the engine's tasks. Called once, by App. Returns the failure of a transport that
  // cannot open its port (none exist yet: it always succeeds for now).
  Result<> Start();
  // Final stop; a second call returns at once. Must not be called from the update callback.
  void Stop();

  // This device's ID; takes no lock.
  const std::string& ID() const { return id->id; }
  bool isStopped() const;
  // Signals a state change: the callback runs soon on the notifier thread; the caller never
  // waits. Signals that arrive while the callback runs are merged into one more run (App's
  // notification merges them anyway). Signals before Start are delivered once it runs; after
  // Stop they are dropped.
  void update();

  // Runs `fn` with the shared Config under Engine.mu and returns its result. `fn` must not
  // block or take a lock that is ordered before Engine.mu.
  template <class F>
  decltype(auto) withConfig(F&& fn) {
    Lock l(mu);
    return fn(*cfg);
  }

  const Options& options() const { return opt; }
  const std::string& dataDir() const { return opt.DataDir; }

 private:
  void notifierLoop(std::stop_token stop);
  void stopNotifier();

  const Options opt;
  const std::shared_ptr<const Identity> id;
  const std::function<void()> onUpdate;

  mutable Mutex mu{"Engine.mu"};
  std::shared_ptr<Config> cfg QMR_GUARDED_BY(mu);
  bool stopped QMR_GUARDED_BY(mu) = false;

  Notify updates;         // pending update signal for the notifier thread
  std::jthread notifier;  // last: stopped and joined before the fields above go
};

// Creates the engine from the options (defaults applied). Cannot fail; starts no task and
// opens no port.
std::shared_ptr<Engine> NewEngine(Options opt);

}  // namespace qmr
