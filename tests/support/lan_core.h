// lan_core.h: one core of the tests that link several cores in one process over their LAN
// transports on loopback: an App in a data directory of its own with its LAN transport on
// (ephemeral beacon port, no UDP transport) and its beacons sent only to the addresses the test
// sets once every core has its beacon port. Each test adds what its cores have beyond that
// (trees, home folders, keys) and opens them itself, with lanOptions.
// Header-only: the test binaries that include it link the bridge (App and the dispatcher).
// Threads: the test's thread alone calls these; the beacon sender reads the targets from its
// own thread; close() waits for the core's tasks.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/account/identity.h"
#include "core/base/json.h"
#include "core/bridge/app.h"
#include "core/bridge/dispatcher.h"
#include "core/net/lan_net.h"
#include "tests/support/temp_dir.h"

namespace qmr {

// Where a core's beacons go; filled in once every core has its beacon port.
struct BeaconTargets {
  std::mutex m;
  std::vector<std::string> list;
  std::vector<std::string> get() {
    std::lock_guard g(m);
    return list;
  }
  void set(std::vector<std::string> l) {
    std::lock_guard g(m);
    list = std::move(l);
  }
};

struct LanCore {
  explicit LanCore(std::string n) : name(std::move(n)) {}

  std::string name;
  TempDir dir;  // the data directory
  std::shared_ptr<BeaconTargets> targets = std::make_shared<BeaconTargets>();
  std::shared_ptr<App> app;  // while open

  // These need the core open.
  Engine& eng() { return app->engine(); }
  std::shared_ptr<lanNet> lan() { return std::dynamic_pointer_cast<lanNet>(eng().lan()); }
  std::string beaconAddr() { return "127.0.0.1:" + std::to_string(lan()->beaconPort()); }
  // This core as a device of the account's list.
  Device device() {
    const auto& ident = eng().options().Identity;
    Device d;
    d.ID = ident->id;
    d.Name = name;
    d.Pub = PubText(ident->pub);
    return d;
  }

  // The options OpenApp needs for this core: the LAN transport listening on `listenHost`
  // (keep it a loopback address: nothing outside this machine may reach it) at `tcpPort`
  // (0: any free port; none: the configured one), beacons from an ephemeral port to `targets`,
  // no UDP transport.
  AppOptions lanOptions(const std::string& listenHost, std::optional<int> tcpPort = 0) {
    AppOptions o;
    o.Engine.LANPort = 1;
    o.Engine.BeaconPort = 1;
    o.Engine.UDPPort = -1;
    LanTestOptions t;
    t.tcpPort = tcpPort;
    t.beaconPort = 0;
    t.listenHost = listenHost;
    t.beaconTargets = [tg = targets] { return tg->get(); };
    o.Engine.seams.startLAN = startLANForTest(t);
    return o;
  }

  // Stops the core and waits for its tasks; nothing when it is not open.
  void close() {
    using namespace std::chrono_literals;
    if (!app) return;
    auto tasks = eng().tasks();
    app->Stop();
    app.reset();
    EXPECT_TRUE(tasks->waitIdle(20s));
  }

  // A method call as the app makes it; the reply's result, or null after a failed expectation.
  ordered_json run(std::string_view method, const Args& args = {}) {
    auto r = call(*app, method, args);
    EXPECT_TRUE(r.has_value()) << method << ": " << r.error().text();
    return r ? *r : ordered_json();
  }
};

}  // namespace qmr
