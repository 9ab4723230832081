// The core's UDP transport with its port mapper, as the snapshot shows them: scripted STUN
// responders, a fake resolver and a loopback gateway (or none). Nothing leaves loopback.
#include "core/bridge/udp_start.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "core/bridge/app.h"
#include "core/bridge/snapshot.h"
#include "core/net/nat64.h"
#include "tests/support/await.h"
#include "tests/support/fake_resolver.h"
#include "tests/support/gateway_responder.h"
#include "tests/support/log_capture.h"
#include "tests/support/stun_responder.h"
#include "tests/support/temp_dir.h"

namespace qmr {
namespace {

using namespace std::chrono_literals;

// Runs a whole App over loopback. If OpenApp fails, the constructor returns early with `app` and
// `udp` null, which is why each test asserts `c.udp` before using either.
class CoreUdp {
 public:
  CoreUdp(std::vector<std::string> stunServers, portMapper::FindGateway gateway) {
    auto six = IP::parse("64:ff9b::c000:aa");
    resolver->set(kNAT64Name, true, std::vector<IP>{*six});
    AppOptions o;
    o.Engine.LANPort = o.Engine.BeaconPort = -1;
    o.Engine.UDPPort = 1;
    o.Engine.STUNServers = std::move(stunServers);
    UdpTestOptions u;
    // Port 0 lets the system pick a free port, so the tests ask `c.udp->port()` for the number.
    u.port = 0;
    u.bindHost = "127.0.0.1";
    u.resolver = resolver;
    PortMapTestOptions pm;
    pm.gateway = std::move(gateway);
    // Should every other method fail, UPnP asks a closed loopback port, never SSDP.
    pm.upnpDescURL = "http://127.0.0.1:1/rootDesc.xml";
    o.Engine.seams.startUDP = startCoreUDPForTest(u, pm);
    auto a = OpenApp(dir.path(), o, realClock());
    EXPECT_TRUE(a.has_value()) << a.error().text();
    if (!a) return;
    app = *a;
    EXPECT_TRUE(app->Start().has_value());
    udp = std::dynamic_pointer_cast<udpNet>(app->engine().udp());
    EXPECT_TRUE(udp);
  }
  ~CoreUdp() { stop(); }
  // Drops the fixture's own reference first, so that it does not keep the transport alive past the
  // App. A second call finds `app` null and does nothing, so a test may stop early and the
  // destructor still run this.
  void stop() {
    udp.reset();
    if (app) app->Stop();
    app.reset();
  }

  TempDir dir;
  std::shared_ptr<FakeResolver> resolver = std::make_shared<FakeResolver>();
  std::shared_ptr<App> app;
  std::shared_ptr<udpNet> udp;
};

// Returns everything from the network member to the end of the document, so the expected text ends
// in two braces: one closes network, the other the snapshot. Without that member the whole
// document comes back, and a failed comparison shows it.
std::string networkOf(App& app) {
  std::string doc = dumpJson(encodeSnapshot(app.Snapshot()));
  auto at = doc.find("\"network\":");
  return at == std::string::npos ? doc : doc.substr(at);
}

TEST(CoreUdpSnapshot, ShowsTheNATKindNAT64AndThePortMapStatus) {
  StunResponder stun("127.0.0.1");  // reports our own address: no NAT
  CoreUdp c({stun.hostPort()}, [] { return std::nullopt; });
  ASSERT_TRUE(c.udp);
  // The gateway search and the NAT64 lookup may still be running when Start returns, so both
  // results are polled for.
  ASSERT_TRUE(eventually([&] { return c.app->Snapshot().network.portMap == "no gateway"; }));
  ASSERT_TRUE(eventually([&] { return c.app->Snapshot().network.nat64; }));
  EXPECT_EQ(c.app->Snapshot().network.nat, "") << "no probe yet";
  EXPECT_EQ(stun.requests(), 0) << "without a gateway the mapper asks nothing";

  EXPECT_EQ(toText(c.udp->probeNAT(Context::root()).Kind), "open");
  std::string port = std::to_string(c.udp->port());
  EXPECT_EQ(
      networkOf(*c.app),
      R"("network":{"nat":"open","port_map":"no gateway","nat64":true,"udp_port":)" + port + "}}");

  c.udp->forgetNAT();
  EXPECT_EQ(c.app->Snapshot().network.nat, "");
}

TEST(CoreUdpPortMap, ForwardsTheUdpPortByPcpAndRemovesItAtStop) {
  LogCapture log;
  auto gw = GatewayResponder::start();
  ASSERT_TRUE(gw.has_value()) << gw.error().text();
  SockAddr at = (*gw)->addr();
  // No STUN server: the comparison with the public address is skipped.
  CoreUdp c({}, [at] { return std::optional<SockAddr>(at); });
  ASSERT_TRUE(c.udp);
  ASSERT_TRUE(eventually([&] { return c.app->Snapshot().network.portMap == "pcp"; }));
  int port = c.udp->port();
  EXPECT_EQ(log.count(fmt::format("port mapping: udp {} -> 203.0.113.5:{} via pcp", port, port)),
            1);
  auto [cands, nat] = c.udp->gather(Context::root());
  EXPECT_NE(
      std::find(cands.begin(), cands.end(), Cand{"203.0.113.5:" + std::to_string(port), "map"}),
      cands.end());
  EXPECT_EQ((*gw)->forwards().size(), 1u);
  EXPECT_TRUE((*gw)->faults().empty());
  // Stopped by hand while `gw` still lives, so that its forwards can be checked; the destructor
  // would run too late for that.
  c.stop();
  EXPECT_TRUE((*gw)->forwards().empty()) << "the stop removes the forward and waits for that";
}

}  // namespace
}  // namespace qmr
