/*
 * Exercises pcpMap and PcpMapper against a test gateway responder: the mapping and request of a
 * new forward, the nonce across renewal and removal, the error for several bad replies, and the
 * refusal to send without a local address. PcpRig starts the responder and fills in the arguments
 * the tests share.
 */
#include "core/portmap/pcp.h"

#include <gtest/gtest.h>

#include "tests/support/fake_clock.h"
#include "tests/support/gateway_responder.h"

namespace qmr {
namespace {

using namespace std::chrono_literals;

struct PcpRig {
  PcpRig() {
    auto g = GatewayResponder::start();
    // EXPECT, since ASSERT returns from the function and cannot be used in a constructor.
    EXPECT_TRUE(g);
    gw = std::move(*g);
  }
  // The inside port 40000 and the outside port 40001 differ, so a swap of the two fields would
  // show.
  Result<mapping> map(const std::string& proto, const mapping* existing = nullptr,
                      std::chrono::seconds life = 7200s) {
    return pcpMap(nullptr, clock, gw->addr(), parseIP("127.0.0.1"), *parseMapProto(proto), 40000,
                  40001, life, existing);
  }
  FakeClock clock;
  std::unique_ptr<GatewayResponder> gw;
};

TEST(Pcp, MapsAndChecksOut) {
  PcpRig rig;
  auto m = rig.map("udp");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(toText(m->method), "pcp");
  EXPECT_EQ(toText(m->proto), "udp");
  EXPECT_EQ(m->intPort, 40000);
  EXPECT_EQ(m->extPort, 40001);
  EXPECT_EQ(ipText(m->extIP), "203.0.113.5");
  EXPECT_EQ(m->expires, rig.clock.now() + 7200s);
  EXPECT_EQ(m->gw.str(), rig.gw->addr().str());
  // front() is reached only when the check fails, so never on an empty list.
  EXPECT_TRUE(rig.gw->faults().empty()) << rig.gw->faults().front();
  auto asked = rig.gw->requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].lifetime, 7200u);
  EXPECT_EQ(asked[0].proto, "udp");
  EXPECT_EQ(asked[0].intPort, 40000);
  EXPECT_EQ(asked[0].suggestedPort, 40001);
  EXPECT_EQ(asked[0].nonce, m->nonce);

  auto tcp = rig.map("tcp");
  ASSERT_TRUE(tcp);
  EXPECT_EQ(rig.gw->requests().back().proto, "tcp");
  EXPECT_NE(tcp->nonce, m->nonce);  // a new mapping draws a new nonce
}

TEST(Pcp, RenewalAndRemovalKeepTheNonce) {
  PcpRig rig;
  auto m = rig.map("udp");
  ASSERT_TRUE(m);
  auto renewed = rig.map("udp", &*m);
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->nonce, m->nonce);
  // One entry after two calls: the renewal extended the forward and added no second one.
  EXPECT_EQ(rig.gw->forwards(), std::vector<std::string>{"udp 40001"});

  PcpMapper(rig.clock).unmap(*renewed);
  auto last = rig.gw->requests().back();
  EXPECT_EQ(last.lifetime, 0u);
  EXPECT_EQ(last.nonce, m->nonce);
  EXPECT_EQ(last.suggestedPort, 40001);
  EXPECT_TRUE(rig.gw->forwards().empty());
  EXPECT_TRUE(rig.gw->faults().empty());
}

TEST(Pcp, RefusedReplies) {
  struct Case {
    const char* name;
    GatewayResponder::Knobs knobs;
    std::string message;
  };
  // 59 is one byte short of the 60 pcpMap needs. The wrong nonce comes with result 0 because a
  // non-zero result would be reported first.
  const Case cases[] = {
      {"result 2", {.pcpResult = 2}, "pcp: result 2"},
      {"nonce differs though the result is 0", {.wrongNonce = true}, "pcp: nonce mismatch"},
      {"wrong version", {.pcpVersion = 0}, "pcp: not supported"},
      {"short reply", {.pcpReplySize = 59}, "pcp: not supported"},
  };
  for (const auto& c : cases) {
    PcpRig rig;
    rig.gw->setKnobs(c.knobs);
    auto m = rig.map("udp");
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().code, Code::Protocol) << c.name;
    EXPECT_EQ(m.error().message, c.message) << c.name;
  }
}

TEST(Pcp, NoLocalAddress) {
  PcpRig rig;
  auto m =
      pcpMap(nullptr, rig.clock, rig.gw->addr(), std::nullopt, MapProto::Udp, 1, 1, 7200s, nullptr);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().code, Code::Unavailable);
  EXPECT_EQ(m.error().message, "no local address");
  // The missing address is found before the exchange, so nothing reached the gateway.
  EXPECT_TRUE(rig.gw->requests().empty());
}

}  // namespace
}  // namespace qmr
