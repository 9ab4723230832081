// QUIC links against quic-go over loopback UDP. quic_peer.go plays one scenario per run and
// reports its own checks on stdout; first two Go peers play against each other, which shows
// that the peer speaks the link security of both sides (ALPN, certificates both ways, the peer
// check, the exported link ID) before it is used to judge ours.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/interop/go_peer.h"
#include "tests/support/link_pair.h"

namespace qmr {
namespace {

using namespace std::chrono_literals;

const std::string kQuicPeer = QMR_QUIC_PEER;

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (auto& l : lines) out += l + "\n";
  return out;
}

// The 32-byte seed testIdentity(n) derives its key from, in hex.
std::string seedHex(uint8_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string h;
  for (int i = 0; i < 32; i++) {
    h += kDigits[n >> 4];
    h += kDigits[n & 15];
  }
  return h;
}

constexpr uint8_t kListenerSeed = 0x42;
constexpr uint8_t kDiallerSeed = 0x43;
constexpr uint8_t kStranger = 0x44;

struct Ended {
  int status = -1;
  std::vector<std::string> rest;
};

::testing::AssertionResult waitEnd(GoPeer& p, Ended& out) {
  auto s = p.wait(out.rest);
  if (!s) return ::testing::AssertionFailure() << s.error().text();
  out.status = *s;
  return ::testing::AssertionSuccess();
}

TEST(QuicPeer, TwoGoPeersLinkOrRefuse) {
  auto listenerID = testIdentity(kListenerSeed)->id;
  auto diallerID = testIdentity(kDiallerSeed)->id;
  auto strangerID = testIdentity(kStranger)->id;
  struct Row {
    const char* name;
    std::vector<std::string> listener, dialler;  // scenario flags
    bool links;                                  // the handshake succeeds
    std::vector<std::string> listenerRest, diallerRest;
  };
  const Row rows[] = {
      {"200 streams at once",
       {"-scenario", "echo", "-trust", diallerID},
       {"-scenario", "open-echo", "-streams", "200", "-size", "65536", "-hangup", "-trust",
        listenerID, "-expect", listenerID},
       true,
       {"ready", "closed code 0"},
       {"echoed 200", "closed by us, code 0"}},
      {"1500 streams one after another, through a Retry",
       {"-scenario", "echo", "-trust", diallerID, "-retry"},
       {"-scenario", "sequential", "-streams", "1500", "-size", "1000", "-hangup", "-trust",
        listenerID},
       true,
       {"ready", "closed code 0"},
       {"sequential 1500", "closed by us, code 0"}},
      {"a dialler without a certificate",
       {"-scenario", "refused", "-trust", diallerID},
       {"-scenario", "refused", "-cert", "none", "-trust", listenerID},
       false,
       {},
       {"refused: CRYPTO_ERROR (0x12a): tls: bad certificate"}},
      {"the listener refuses the dialler",
       {"-scenario", "refused", "-trust", strangerID},
       {"-scenario", "refused", "-trust", listenerID},
       false,
       {"refused: device is not on this account"},
       {"refused: CRYPTO_ERROR (0x12a): tls: bad certificate"}},
      {"the dialler refuses the listener",
       {"-scenario", "refused", "-trust", diallerID},
       {"-scenario", "refused", "-trust", listenerID, "-expect", strangerID},
       false,
       {},
       {"refused: CRYPTO_ERROR (0x12a): expected device " + strangerID + ", got " + listenerID}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto largs = row.listener;
    largs.insert(largs.end(),
                 {"-seed", seedHex(kListenerSeed), "-listen", "127.0.0.1:0", "-limit", "60s"});
    auto listener = GoPeer::start(kQuicPeer, largs);
    ASSERT_TRUE(listener.has_value()) << listener.error().text();
    auto lid = (*listener)->field("device");
    ASSERT_TRUE(lid.has_value()) << lid.error().text();
    EXPECT_EQ(*lid, listenerID);  // one device ID derivation
    auto port = (*listener)->field("port");
    ASSERT_TRUE(port.has_value()) << port.error().text();

    auto dargs = row.dialler;
    dargs.insert(dargs.end(),
                 {"-seed", seedHex(kDiallerSeed), "-dial", "127.0.0.1:" + *port, "-limit", "60s"});
    auto dialler = GoPeer::start(kQuicPeer, dargs);
    ASSERT_TRUE(dialler.has_value()) << dialler.error().text();
    auto did = (*dialler)->field("device");
    ASSERT_TRUE(did.has_value()) << did.error().text();
    EXPECT_EQ(*did, diallerID);

    if (row.links) {
      auto l1 = (*listener)->field("link");
      auto l2 = (*dialler)->field("link");
      ASSERT_TRUE(l1.has_value()) << l1.error().text();
      ASSERT_TRUE(l2.has_value()) << l2.error().text();
      EXPECT_EQ(*l1, *l2);
      EXPECT_EQ(l1->size(), 16u);
      EXPECT_EQ((*listener)->field("peer").value_or("?"), diallerID);
      EXPECT_EQ((*dialler)->field("peer").value_or("?"), listenerID);
    }
    // The dialler ends first: by then whatever the listener had to say is said.
    Ended d, l;
    ASSERT_TRUE(waitEnd(**dialler, d));
    ASSERT_TRUE(waitEnd(**listener, l));
    EXPECT_EQ(d.status, 0) << joined(d.rest);
    EXPECT_EQ(d.rest, row.diallerRest);
    EXPECT_EQ(l.status, 0) << joined(l.rest);
    EXPECT_EQ(l.rest, row.listenerRest);
  }
}

}  // namespace
}  // namespace qmr
