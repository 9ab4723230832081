/*
 * Checks the device rows the engine reports, their JSON text as well as the names in them. The
 * fixture starts one engine with a SightingLan as its LAN transport, with or without a connector;
 * a test then supplies the facts: the device list, links through linkTo, failed attempts through
 * the fake connector, and sightings. PeerStatuses() combines them and rows() prints one line per
 * device, so a single string comparison covers the state, the wording, the key order and the row
 * order.
 */
#include "core/sync/peer_status.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "core/sync/engine.h"
#include "tests/support/engine_rig.h"
#include "tests/support/fake_link.h"

namespace qmr {
namespace {

// A LAN transport that sights the devices it is told about.
struct SightingLan : Transport {
  void close() override {}
  int port() const override { return 4242; }
  // An empty string means the device has not been sighted.
  std::string lanAddr(const std::string& deviceID) const override {
    std::lock_guard g(m);
    auto it = seen.find(deviceID);
    return it == seen.end() ? "" : it->second;
  }
  void sight(const std::string& deviceID, std::string addr) {
    std::lock_guard g(m);
    seen[deviceID] = std::move(addr);
  }
  mutable std::mutex m;
  std::map<std::string, std::string> seen;
};

class PeerStatusesTest : public testing::Test {
 protected:
  // The options and the connector have to be in place before me.start(), which is why each test
  // chooses here and not later.
  void start(bool withConnector) {
    me.opt.LANPort = 1;
    me.opt.seams.startLAN =
        [l = lan](const std::shared_ptr<Engine>&) -> Result<std::shared_ptr<Transport>> {
      return std::shared_ptr<Transport>(l);
    };
    if (withConnector) me.withConnector();
    me.start();
  }
  // Registers a fake link to `peer` with `path`; the far end is kept open.
  void linkTo(const std::string& peer, const Path& path) {
    // The first end goes to the engine; the second is answered by a PingResponder kept in `far`
    // for the rest of the test.
    auto ends = fakeLinkPair(clock, me.id(), peer, "link-" + peer, path);
    far.push_back(std::make_unique<PingResponder>(ends.second));
    me.eng->addLink(ends.first);
    // A failed ASSERT leaves only this helper, so the calling test goes on and fails again at its
    // rows.
    ASSERT_TRUE(me.eng->link(peer));
  }
  std::string rows() {
    std::string out;
    for (const auto& r : me.eng->PeerStatuses()) out += dumpJson(encodePeerStatus(r)) + "\n";
    return out;
  }

  FakeClock clock;
  EngineRig me{clock, 1, "Desk"};
  std::shared_ptr<SightingLan> lan = std::make_shared<SightingLan>();
  std::vector<std::unique_ptr<PingResponder>> far;
};

Device named(uint8_t seed, std::string name, bool online = false) {
  return deviceOf(*testIdentity(seed), std::move(name), online);
}

// One row per state, each device named so that Devices() lists them in the table's order.
TEST_F(PeerStatusesTest, OneGoldenRowPerState) {
  start(true);
  Device self = me.device("a this");
  self.Platform = "linux-laptop";
  Device lanDev = named(2, "b lan"), direct = named(3, "c direct"), relay = named(4, "d relay");
  Device waiting = named(5, "e waiting", true), online = named(6, "f connecting", true);
  Device sighted = named(7, "g sighted"), offline = named(8, "h offline");
  Device relayer = named(9, "i Relayer");
  offline.LastSeen = 1767225600123;
  offline.Platform = "linux-desktop";
  me.eng->SetDevices({self, lanDev, direct, relay, waiting, online, sighted, offline, relayer});

  // The linked devices are not online in the list: a link alone decides their rows.
  linkTo(lanDev.ID, lanPath("192.168.1.20:47781"));
  linkTo(direct.ID, pathFor("quic", "203.0.113.7:47782"));
  linkTo(relay.ID, relayPath(relayer.ID));
  me.fakeConn->setWait(waiting.ID, {true, "punch timed out"});
  // A failed attempt on record does not make an unreachable device "waiting".
  me.fakeConn->setWait(offline.ID, {true, "old"});
  // This device is offline in the list too, so the sighting alone makes its row "connecting".
  lan->sight(sighted.ID, "192.168.1.30:47781");

  std::string want;
  auto row = [&](const std::string& fields) { want += "{" + fields + "}\n"; };
  row(R"("id":")" + self.ID +
      R"(","name":"a this","state":"this","text":"This computer","platform":"linux-laptop")");
  row(R"("id":")" + lanDev.ID +
      R"(","name":"b lan","state":"lan","text":"Connected on this network",)"
      R"("path":"lan tcp 192.168.1.20:47781")");
  row(R"("id":")" + direct.ID +
      R"(","name":"c direct","state":"direct","text":"Connected directly",)"
      R"("path":"direct quic 203.0.113.7:47782")");
  row(R"("id":")" + relay.ID +
      R"(","name":"d relay","state":"relay","text":"Connected through i Relayer",)"
      R"("via":"i Relayer","path":"relay via )" +
      relayer.ID + R"(")");
  row(R"("id":")" + waiting.ID +
      R"(","name":"e waiting","state":"waiting","text":"Waiting to reach e waiting",)"
      R"("detail":"punch timed out")");
  row(R"("id":")" + online.ID +
      R"(","name":"f connecting","state":"connecting","text":"Connecting")");
  row(R"("id":")" + sighted.ID +
      R"(","name":"g sighted","state":"connecting","text":"Connecting")");
  row(R"("id":")" + offline.ID +
      R"(","name":"h offline","state":"offline","text":"Offline","last_seen":1767225600123,)"
      R"("platform":"linux-desktop")");
  // Relaying for another device does not make the relayer itself connected: it has no link, is not
  // online and was not sighted.
  row(R"("id":")" + relayer.ID + R"(","name":"i Relayer","state":"offline","text":"Offline")");
  EXPECT_EQ(rows(), want);
}

// One device is online and one is sighted, yet with no connector nothing would try to reach them,
// so neither shows as connecting.
TEST_F(PeerStatusesTest, WithoutConnectorEveryUnlinkedDeviceIsOffline) {
  start(false);
  Device online = named(2, "online", true), sighted = named(3, "sighted");
  me.eng->SetDevices({online, sighted});  // the account does not list this device
  lan->sight(sighted.ID, "192.168.1.30:47781");
  EXPECT_EQ(rows(), R"({"id":")" + online.ID +
                        R"(","name":"online","state":"offline","text":"Offline"})"
                        "\n" +
                        R"({"id":")" + sighted.ID +
                        R"(","name":"sighted","state":"offline","text":"Offline"})"
                        "\n");
}

TEST_F(PeerStatusesTest, NamesComeFromTheListAndTheAnnouncedState) {
  start(true);
  // The relaying device is not listed: its display name is the one it announced.
  Device target = named(2, "Target");
  // Device 3 has an empty name in the list, so its display name falls back to the announced one.
  // The empty name also sorts its row before Target's, which makes Target r[1].
  me.eng->SetDevices({target, named(3, "")});
  PeerState announced;
  announced.Name = "Announced";
  me.eng->onPeerState(testIdentity(3)->id, announced);
  linkTo(target.ID, relayPath(testIdentity(3)->id));
  auto r = me.eng->PeerStatuses();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1].Text, "Connected through Announced");
  EXPECT_EQ(r[1].Via, "Announced");
  // The row's own name is the list's, empty here; a waiting text uses it as it is.
  EXPECT_EQ(r[0].Name, "");
}

}  // namespace
}  // namespace qmr
