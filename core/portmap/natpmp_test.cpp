/*
 * Runs natpmpMap and NatPmpMapper against a test gateway responder, checking both the returned
 * mapping and the requests the responder recorded. One test follows a forward from creation to
 * removal; the other bends one reply per case and expects the matching error.
 */
#include "core/portmap/natpmp.h"

#include <gtest/gtest.h>

#include "tests/support/fake_clock.h"
#include "tests/support/gateway_responder.h"

namespace qmr {
namespace {

using namespace std::chrono_literals;

TEST(NatPmp, AsksTheAddressThenMaps) {
  FakeClock clock;
  auto gw = GatewayResponder::start();
  ASSERT_TRUE(gw);
  (*gw)->setKnobs({.external = "10.0.0.2"});
  auto m = natpmpMap(nullptr, clock, (*gw)->addr(), MapProto::Tcp, 41000, 443, 7200s);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(toText(m->method), "nat-pmp");
  EXPECT_EQ(ipText(m->extIP), "10.0.0.2");
  EXPECT_EQ(m->extPort, 443);
  // The fake clock stands still, so the expiry is exactly the granted 7200 s away.
  EXPECT_EQ(m->expires, clock.now() + 7200s);
  auto asked = (*gw)->requests();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].kind, "natpmp-addr");
  EXPECT_EQ(asked[1].kind, "natpmp-map");
  EXPECT_EQ(asked[1].proto, "tcp");
  EXPECT_EQ(asked[1].intPort, 41000);
  EXPECT_EQ(asked[1].suggestedPort, 443);
  EXPECT_EQ(asked[1].lifetime, 7200u);

  NatPmpMapper(clock).unmap(*m);
  asked = (*gw)->requests();
  // The list is cumulative: entries 0 and 1 come from the map above, 2 and 3 from the removal.
  ASSERT_EQ(asked.size(), 4u);
  EXPECT_EQ(asked[2].kind, "natpmp-addr");
  EXPECT_EQ(asked[3].lifetime, 0u);
  EXPECT_EQ(asked[3].suggestedPort, 0);
  EXPECT_EQ(asked[3].intPort, 41000);
  EXPECT_TRUE((*gw)->forwards().empty());
  EXPECT_TRUE((*gw)->faults().empty());
}

TEST(NatPmp, RefusedReplies) {
  struct Case {
    const char* name;
    GatewayResponder::Knobs knobs;
    std::string message;
  };
  // The short sizes are one byte under the limits in natpmpMap, 12 and 16. A refused address and a
  // short one give the same message, while a refused mapping keeps its result code.
  const Case cases[] = {
      {"address refused", {.natpmpAddrResult = 2}, "nat-pmp: not supported"},
      {"mapping refused", {.natpmpMapResult = 3}, "nat-pmp: result 3"},
      {"short address reply", {.natpmpAddrSize = 11}, "nat-pmp: not supported"},
      {"short mapping reply", {.natpmpMapSize = 15}, "nat-pmp: bad reply"},
      {"mapping reply of the other opcode", {.natpmpWrongOpcode = true}, "nat-pmp: bad reply"},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    auto gw = GatewayResponder::start();
    ASSERT_TRUE(gw);
    (*gw)->setKnobs(c.knobs);
    auto m = natpmpMap(nullptr, clock, (*gw)->addr(), MapProto::Udp, 40000, 40000, 7200s);
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().code, Code::Protocol) << c.name;
    EXPECT_EQ(m.error().message, c.message) << c.name;
  }
}

}  // namespace
}  // namespace qmr
