// Two cores in one process on the real clock, each an App signed in to one account of an
// in-process qmr-service (both online there), with their UDP transports on loopback (an IPv6
// socket with IPv4 peers allowed, bound to ::ffff:127.0.0.1, so peers arrive IPv4-mapped as on
// a dual-stack socket, yet nothing outside this machine can reach it) and no LAN transport.
// Alpha dials Bravo over QUIC by hand (hole punching is what finds the address in real life):
// one link, the same at both ends, and a file syncs each way over it. When the link is closed,
// a connector dials the address of the last QUIC link again at its next pass.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "core/base/json.h"
#include "core/bridge/snapshot.h"
#include "core/net/udp_net.h"
#include "core/sync/link_registry.h"
#include "services/server_testing.h"
#include "tests/integration/udp_cores.h"
#include "tests/support/await.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_files.h"

namespace qmr {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kFolderID[] = "5eedf01de7000003";

// Bound to ::ffff:127.0.0.1: an IPv6 socket whose peers arrive IPv4-mapped.
class QuicCores : public UdpCores {
 protected:
  QuicCores() : UdpCores(71, 72, kFolderID) {
    for (UdpCore* c : {&A, &B}) c->bindHost = "::ffff:127.0.0.1";
  }
};

TEST_F(QuicCores, DialLinksOnceSyncsBothWaysAndTheConnectorRedials) {
  LogCapture log;
  const std::string hello = "Hello over QUIC.\n", notes = "Made on Bravo.\n";
  fs::create_directories(A.shared());
  writeFile(A.shared() + "/hello.txt", hello);
  ASSERT_TRUE(A.open(account, server->url()).has_value());
  ASSERT_TRUE(B.open(account, server->url()).has_value());
  for (UdpCore* c : {&A, &B}) {
    ASSERT_TRUE(waitOnlineForTest(*server, account, c->id(), true, 30s));
  }
  EXPECT_FALSE(A.eng().lan());
  ASSERT_TRUE(A.udp() && B.udp());
  EXPECT_EQ(A.app->Snapshot().network.udpPort, A.udp()->port());
  std::string doc = dumpJson(encodeSnapshot(A.app->Snapshot()));
  EXPECT_NE(doc.find("\"udp_port\":" + std::to_string(A.udp()->port())), std::string::npos) << doc;

  auto r = A.udp()->dialQUIC(B.addr(), B.id(), Context::root());
  ASSERT_TRUE(r.has_value()) << r.error().text();
  ASSERT_TRUE(eventually([&] { return linked(); }, 60s));
  auto ab = A.eng().link(B.id());
  auto ba = B.eng().link(A.id());
  EXPECT_EQ(ab->id().size(), 16u);
  EXPECT_EQ(ab->initiator(), A.id());
  EXPECT_EQ(ba->initiator(), A.id());
  EXPECT_EQ(String(ab->path()), "lan quic " + B.addr());
  EXPECT_EQ(String(ba->path()), "lan quic " + A.addr());
  // The link is in the table a moment before its "linked to" line is written.
  const std::string toB = "linked to Bravo (lan quic " + B.addr() + ")",
                    toA = "linked to Alpha (lan quic " + A.addr() + ")";
  EXPECT_TRUE(eventually([&] { return log.count(toB) >= 1 && log.count(toA) >= 1; }, 10s));
  EXPECT_EQ(log.count(toB), 1);
  EXPECT_EQ(log.count(toA), 1);

  syncsBothWays(hello, notes);

  // The link ends: a connector dials the last QUIC address again at its next pass.
  std::string oldID = ab->id();
  (void)ab->close();
  ASSERT_TRUE(eventually([&] { return linked(oldID); }, 60s));
  EXPECT_EQ(A.eng().link(B.id())->path().Kind, "lan");
}

}  // namespace
}  // namespace qmr
