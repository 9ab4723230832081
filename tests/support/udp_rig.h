// udp_rig.h: one engine of a transport test on the real clock (QUIC's timers run on it), with
// its UDP transport on 127.0.0.1 and nothing reaching beyond loopback: no STUN server, a fake
// resolver for the NAT64 name, and no interface to offer as a candidate. Tests adjust `test`
// before start(). Owned by the test; the destructor shuts the engine down.
// Header-only: the test binaries that include it link the UDP transport and qmr_link_pair.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/net/udp_net.h"
#include "tests/support/engine_rig.h"
#include "tests/support/fake_resolver.h"

namespace qmr {

class UdpRig {
 public:
  // `unused`: the engine rig wants a FakeClock; this engine runs on the real clock.
  UdpRig(FakeClock& unused, uint8_t seed, std::string name) : rig(unused, seed, std::move(name)) {
    rig.cfg->account = Account{"demo-account", "email", "", false};
    rig.opt.clock = &realClock();
    test.port = 0;
    test.bindHost = "127.0.0.1";
    test.quic.initialRtt = std::chrono::milliseconds(10);
    test.resolver = std::make_shared<FakeResolver>();
    // The machine's own addresses would be candidates no loopback socket can reach.
    test.interfaces = [] { return std::vector<IfAddr>{}; };
    rig.opt.STUNServers.emplace();
  }
  ~UdpRig() { rig.shutdown(); }
  UdpRig(const UdpRig&) = delete;
  UdpRig& operator=(const UdpRig&) = delete;

  // Builds and starts the engine with the transport `test` describes; `udp` stays null when
  // the transport could not start (the engine runs on without it). Errors: Engine::Start's.
  Result<> start() {
    rig.opt.UDPPort = 1;
    rig.opt.seams.startUDP = startUDPForTest(test);
    rig.make();
    auto r = rig.eng->Start();
    if (r) udp = std::dynamic_pointer_cast<udpNet>(rig.eng->udp());
    return r;
  }
  // Gives the engine this device and `others` as its account's devices.
  void list(const std::vector<const UdpRig*>& others) {
    std::vector<Device> devs = {rig.device(rig.cfg->name)};
    for (auto* o : others) devs.push_back(o->rig.device(o->rig.cfg->name));
    rig.eng->SetDevices(devs);
  }
  // The transport's address as peers on loopback dial it.
  std::string addr() const { return "127.0.0.1:" + std::to_string(udp->port()); }

  EngineRig rig;
  UdpTestOptions test;
  std::shared_ptr<udpNet> udp;  // after start()
};

}  // namespace qmr
