// Two cores in one process on the real clock, each an App signed in to one account of an
// in-process qmr-service, with their UDP transports on 127.0.0.1 and no LAN transport. Scripted
// STUN servers (two per core, on 127.0.0.1 and 127.0.0.2, so that both count) make Alpha's NAT
// look easy and Bravo's hard, and report addresses where nothing but the test listens: no
// probe of the first phase reaches a core, and the attempt falls back to the birthday method.
// Bravo's extra sockets ping Alpha's reported address, which the test holds; the spray's port
// chooser hands Alpha the ports those pings came from, so the spray hits, Bravo claims that
// socket and answers, and Alpha dials QUIC to it. The link syncs a file each way.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>

#include "core/net/birthday_rules.h"
#include "core/net/punch_probe.h"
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

constexpr char kFolderID[] = "5eedf01de7000011";

// A UDP socket on 127.0.0.1 that nobody answers from: a reported address that leads nowhere.
struct Sink {
  Sink() : fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    auto a = *parseSockAddr("127.0.0.1:0");
    EXPECT_EQ(bind(fd.get(), a.get(), a.len), 0);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
    addr = sockAddrFrom(reinterpret_cast<sockaddr*>(&ss), len);
  }
  Fd fd;
  SockAddr addr;
};

// The spray's port chooser for the test: the source ports of the pings that reach `target`
// from anywhere but `skip` (the hard side's shared socket, which pings there in the first
// phase), each once.
class PingPorts {
 public:
  PingPorts(const Sink& target, uint16_t skip) : target(target), skip(skip) {}
  Result<uint16_t> next() {
    std::lock_guard g(m);
    for (;;) {
      pollfd p{target.fd.get(), POLLIN, 0};
      if (poll(&p, 1, 10000) != 1) return fail(Code::Unavailable, "no ping from an extra socket");
      uint8_t buf[1500];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n =
          recvfrom(target.fd.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      auto pr = parseProbe(std::span(buf, size_t(n)));
      uint16_t port = ntohs(from.sin_port);
      if (!pr || pr->kind != kProbePing || port == skip || !given.insert(port).second) continue;
      return port;
    }
  }

 private:
  const Sink& target;
  const uint16_t skip;
  std::mutex m;
  std::set<uint16_t> given;
};

// Two STUN servers a core, on 127.0.0.1 and 127.0.0.2, so that both count.
struct StunPair {
  StunResponder one{"127.0.0.1"}, two{"127.0.0.2"};
};

class BirthdayCores : public UdpCores {
 protected:
  BirthdayCores() : UdpCores(91, 92, kFolderID) {
    A.stunServers = {stunA.one.hostPort(), stunA.two.hostPort()};
    B.stunServers = {stunB.one.hostPort(), stunB.two.hostPort()};
  }
  void TearDown() override {
    UdpCores::TearDown();
    SprayPorts::setDrawForTest({});
  }

  StunPair stunA, stunB;
};

TEST_F(BirthdayCores, TheSprayHitsAClaimedSocketAndQuicLinksThroughIt) {
  LogCapture log;
  // Alpha looks easy: both servers see one address, which only the test reads.
  Sink alphaSeen;
  stunA.one.setMapped(alphaSeen.addr);
  stunA.two.setMapped(alphaSeen.addr);
  // Bravo looks hard: a port per server, the second below the first, so that no ports are
  // predicted either.
  Sink bravo1, bravo2;
  if (bravo2.addr.port() > bravo1.addr.port()) std::swap(bravo1, bravo2);
  stunB.one.setMapped(bravo1.addr);
  stunB.two.setMapped(bravo2.addr);

  const std::string hello = "Hello over a claimed socket.\n", notes = "Made on Bravo.\n";
  fs::create_directories(A.shared());
  writeFile(A.shared() + "/hello.txt", hello);
  ASSERT_TRUE(A.open(account, server->url()).has_value());
  ASSERT_TRUE(B.open(account, server->url()).has_value());
  PingPorts ports(alphaSeen, uint16_t(B.udp()->port()));
  SprayPorts::setDrawForTest([&ports] { return ports.next(); });
  for (UdpCore* c : {&A, &B}) {
    ASSERT_TRUE(waitOnlineForTest(*server, account, c->id(), true, 30s));
  }

  ASSERT_TRUE(eventually([&] { return linked(); }, 90s)) << joined(log);
  EXPECT_EQ(log.count("punch Bravo: trying the birthday method as the easy side"), 1)
      << joined(log);
  EXPECT_EQ(log.count("punch Alpha: trying the birthday method as the hard side"), 1)
      << joined(log);
  auto ab = A.eng().link(B.id());
  auto ba = B.eng().link(A.id());
  // Alpha reached Bravo on the claimed socket, not the shared one; Bravo saw Alpha's own.
  std::string claimed = ab->path().Addr;
  EXPECT_NE(claimed, B.addr());
  EXPECT_TRUE(claimed.starts_with("127.0.0.1:")) << claimed;
  EXPECT_EQ(String(ba->path()), "lan quic " + A.addr());
  EXPECT_EQ(log.count("punch Alpha: birthday socket 0.0.0.0:" +
                      claimed.substr(claimed.rfind(':') + 1) + " got through from " + A.addr()),
            1)
      << joined(log);

  syncsBothWays(hello, notes);
  EXPECT_TRUE(linked());
}

}  // namespace
}  // namespace qmr
