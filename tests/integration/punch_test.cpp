// Two cores in one process on the real clock, each an App signed in to one account of an
// in-process qmr-service, with their UDP transports on 127.0.0.1, no LAN transport, and a
// scripted STUN server on loopback that reports each socket's own address (so the only
// candidates are loopback ones). Nobody dials by hand: the connectors punch, with the offer,
// answer and "go" carried by the service, and the probes over the shared sockets lead to one
// QUIC link, the same at both ends, over which a file syncs each way.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "core/net/udp_net.h"
#include "core/sync/link_registry.h"
#include "services/server_testing.h"
#include "tests/integration/udp_cores.h"
#include "tests/support/await.h"
#include "tests/support/log_capture.h"
#include "tests/support/stun_responder.h"
#include "tests/support/test_files.h"

namespace qmr {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kFolderID[] = "5eedf01de7000009";

// Both cores ask the one STUN server, which reports each socket's own address.
class PunchCores : public UdpCores {
 protected:
  PunchCores() : UdpCores(81, 82, kFolderID) {
    for (UdpCore* c : {&A, &B}) c->stunServers = {stun.hostPort()};
  }

  StunResponder stun{"127.0.0.1"};
};

TEST_F(PunchCores, TheConnectorsPunchOneQuicLinkAndAFileSyncsBothWays) {
  LogCapture log;
  const std::string hello = "Hello through a punched hole.\n", notes = "Made on Bravo.\n";
  fs::create_directories(A.shared());
  writeFile(A.shared() + "/hello.txt", hello);
  ASSERT_TRUE(A.open(account, server->url()).has_value());
  ASSERT_TRUE(B.open(account, server->url()).has_value());
  for (UdpCore* c : {&A, &B}) {
    ASSERT_TRUE(waitOnlineForTest(*server, account, c->id(), true, 30s));
  }
  ASSERT_FALSE(A.eng().lan());
  ASSERT_TRUE(A.udp() && B.udp());

  ASSERT_TRUE(eventually([&] { return linked(); }, 60s)) << joined(log);
  auto ab = A.eng().link(B.id());
  auto ba = B.eng().link(A.id());
  EXPECT_EQ(String(ab->path()), "lan quic " + B.addr());
  EXPECT_EQ(String(ba->path()), "lan quic " + A.addr());
  // The smaller ID offers (the other side leaves the attempt to it); the answer came back.
  const UdpCore& offerer = A.id() < B.id() ? A : B;
  const UdpCore& answerer = A.id() < B.id() ? B : A;
  auto& offererUdp = A.id() < B.id() ? *A.udp() : *B.udp();
  auto& answererUdp = A.id() < B.id() ? *B.udp() : *A.udp();
  EXPECT_TRUE(answererUdp.offeredWithin(offerer.id(), 10min));
  EXPECT_FALSE(offererUdp.offeredWithin(answerer.id(), 10min));
  EXPECT_GE(stun.requests(), 2);
  EXPECT_EQ(log.count("no direct path"), 0) << joined(log);

  syncsBothWays(hello, notes);
  EXPECT_TRUE(linked());
}

}  // namespace
}  // namespace qmr
