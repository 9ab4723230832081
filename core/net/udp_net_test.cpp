/*
 * Checks address normalisation, the order of bind attempts, and QUIC dials between transports on
 * real sockets. The bind tests swap in a binder that records attempts or fails on demand, so no
 * fixed port has to be free. The dial tests start one UdpRig per device, introduce them to each
 * other with list and then look at the links on each engine. Since accepted links are added on
 * another thread, the accepting side is polled rather than read at once.
 */
#include "core/net/udp_net.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "core/net/quic_adapter_testing.h"
#include "core/net/quic_link.h"
#include "tests/support/await.h"
#include "tests/support/log_capture.h"
#include "tests/support/udp_rig.h"

namespace qmr {
namespace {

using namespace std::chrono_literals;

// A bad literal marks the test as failed but still returns an empty address, so the remaining
// cases run.
SockAddr addr(const std::string& hostPort) {
  auto a = parseSockAddr(hostPort);
  EXPECT_TRUE(a.has_value()) << hostPort;
  return a ? *a : SockAddr{};
}

TEST(NormAddr, Table) {
  struct Case {
    std::string in, want;
  };
  // Only the IPv4-mapped forms change; plain IPv4, other IPv6 addresses and the %lo zone must come
  // back as they went in.
  const Case cases[] = {
      {"[::ffff:192.0.2.7]:5000", "192.0.2.7:5000"},
      {"192.0.2.7:5000", "192.0.2.7:5000"},
      {"[::1]:5000", "[::1]:5000"},
      {"[2001:db8::7]:47782", "[2001:db8::7]:47782"},
      {"[fe80::1%lo]:80", "[fe80::1%lo]:80"},
      {"[::ffff:10.0.0.1]:1", "10.0.0.1:1"},
  };
  for (const auto& c : cases) {
    SockAddr n = normAddr(addr(c.in));
    EXPECT_EQ(n.str(), c.want) << c.in;
    // Compares the family too, so that a mapped address must really become an IPv4 one and not
    // merely print like it.
    if (c.in.starts_with("[::ffff:")) {
      EXPECT_EQ(n.family(), AF_INET) << c.in;
    }
  }
  // Mapping back for a dual-stack socket, and no change for IPv6.
  EXPECT_EQ(mappedAddr(addr("192.0.2.7:5000")).family(), AF_INET6);
  EXPECT_EQ(normAddr(mappedAddr(addr("192.0.2.7:5000"))).str(), "192.0.2.7:5000");
  EXPECT_EQ(mappedAddr(addr("[::1]:9")).str(), "[::1]:9");
}

TEST(ListenUDP, FallsBackToEphemeralThenIPv4Only) {
  const Error busy = sysError("bind", EADDRINUSE);
  struct Case {
    std::string name;
    int failures;  // attempts that fail, from the first
    std::vector<UdpBind> wantTried;
    bool wantOk;
  };
  // With one failure, for example, 47782 is refused and the dual-stack attempt on port 0 succeeds,
  // so exactly two attempts are recorded and the IPv4-only one is never made.
  const Case cases[] = {
      {"the configured port", 0, {{47782, true}}, true},
      {"port busy: dual-stack ephemeral", 1, {{47782, true}, {0, true}}, true},
      {"no IPv6: IPv4-only ephemeral", 2, {{47782, true}, {0, true}, {0, false}}, true},
      {"nothing binds: the last error", 3, {{47782, true}, {0, true}, {0, false}}, false},
  };
  for (const auto& c : cases) {
    std::vector<UdpBind> tried;
    auto r = listenUDP(47782, [&](const UdpBind& b) -> Result<Fd> {
      tried.push_back(b);
      // The current attempt is already in the list, so size 1 is the first: with failures at 2,
      // attempts one and two fail and the third binds.
      if (int(tried.size()) <= c.failures) {
        return wrap("listen udp :" + std::to_string(b.port), busy);
      }
      // Success hands back a real loopback socket on an ephemeral port whatever was asked for, so
      // 47782 is never actually bound.
      return bindUDP({0, false}, "127.0.0.1");
    });
    EXPECT_EQ(tried, c.wantTried) << c.name;
    EXPECT_EQ(r.has_value(), c.wantOk) << c.name;
    if (!c.wantOk) {
      // Port 0 in the text shows that the error comes from the last attempt, not from the one on
      // 47782.
      EXPECT_EQ(r.error().text(), "listen udp :0: bind: Address already in use") << c.name;
      EXPECT_EQ(r.error().code, Code::Io) << c.name;
    }
  }
}

TEST(ListenUDP, ABusyPortGivesAnEphemeralOne) {
  // Holds a port the system chose for the whole test, which makes it certainly busy without fixing
  // a number.
  auto holder = bindUDP({0, false}, "127.0.0.1");
  ASSERT_TRUE(holder.has_value());
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(holder->get(), reinterpret_cast<sockaddr*>(&a), &len);
  int busy = ntohs(a.sin_port);
  // With a host given, every attempt is an IPv4 loopback bind: the first collides with the holder
  // and the second asks for port 0.
  auto r = listenUDP(busy, [](const UdpBind& b) { return bindUDP(b, "127.0.0.1"); });
  ASSERT_TRUE(r.has_value());
  // getsockname overwrites the length with the size it returned, so it is reset before the second
  // call.
  len = sizeof a;
  ::getsockname(r->get(), reinterpret_cast<sockaddr*>(&a), &len);
  EXPECT_NE(ntohs(a.sin_port), busy);
  EXPECT_NE(ntohs(a.sin_port), 0);
}

class UdpNetTest : public testing::Test {
 protected:
  FakeClock clock;  // unused by the engines here, which run on the real clock
};

TEST_F(UdpNetTest, DialQUICGivesOneLinkWithOneIDAtBothEnds) {
  UdpRig self(clock, 1, "Self");
  UdpRig peer(clock, 2, "Peer");
  ASSERT_TRUE(self.start().has_value());
  ASSERT_TRUE(peer.start().has_value());
  self.list({&peer});
  peer.list({&self});
  EXPECT_EQ(self.udp->String(), "udp :" + std::to_string(self.udp->port()));
  auto stop = Context::root();
  auto r = peer.udp->dialQUIC(self.addr(), self.rig.id(), stop);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  // dialQUIC returns once the dialler has its link; the accepting engine gets its own from the
  // acceptor task, perhaps a little later.
  ASSERT_TRUE(eventually([&] { return self.rig.eng->link(peer.rig.id()) != nullptr; }));
  auto mine = self.rig.eng->link(peer.rig.id());
  auto theirs = peer.rig.eng->link(self.rig.id());
  ASSERT_TRUE(theirs);
  EXPECT_EQ(mine->id(), theirs->id());
  EXPECT_EQ(mine->id().size(), 16u);
  EXPECT_EQ(mine->path().Kind, "lan");
  EXPECT_EQ(mine->path().Net, "quic");
  // The acceptor sees the dial come from the peer's own listening address, which proves that dials
  // leave through the shared socket and not a fresh one.
  EXPECT_EQ(mine->path().Addr, peer.addr());
  EXPECT_EQ(theirs->path().Addr, self.addr());
  EXPECT_EQ(theirs->path().Kind, "lan");
  // Both ends must name the dialler, here the peer, as initiator.
  EXPECT_EQ(mine->initiator(), peer.rig.id());
  EXPECT_EQ(theirs->initiator(), peer.rig.id());
}

TEST_F(UdpNetTest, RefusedDialsLeaveNoLink) {
  UdpRig self(clock, 1, "Self");
  UdpRig peer(clock, 2, "Peer");
  UdpRig stranger(clock, 3, "Stranger");
  ASSERT_TRUE(self.start().has_value());
  ASSERT_TRUE(peer.start().has_value());
  ASSERT_TRUE(stranger.start().has_value());
  self.list({&peer});
  peer.list({&self});
  // The stranger lists self, so its own check of the other side passes and the refusal has to come
  // from self.
  stranger.list({&self});
  auto stop = Context::root();
  // A device off the account dials: the acceptor refuses it.
  auto r = stranger.udp->dialQUIC(self.addr(), self.rig.id(), stop);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "remote error: Certificate is bad");
  // We dial a device expecting another one.
  r = peer.udp->dialQUIC(self.addr(), stranger.rig.id(), stop);
  ASSERT_FALSE(r.has_value());
  // This error is raised on the dialling side, which finds self's identity where it expected the
  // stranger's.
  EXPECT_EQ(r.error().text(), "expected device " + stranger.rig.id() + ", got " + self.rig.id());
  EXPECT_FALSE(self.rig.eng->link(stranger.rig.id()));
  EXPECT_FALSE(peer.rig.eng->link(self.rig.id()));
  EXPECT_FALSE(stranger.rig.eng->link(self.rig.id()));
  // The acceptor goes on.
  r = peer.udp->dialQUIC(self.addr(), self.rig.id(), stop);
  EXPECT_TRUE(r.has_value()) << r.error().text();
}

TEST_F(UdpNetTest, StopMidDialFailsTheDialAtOnce) {
  UdpRig self(clock, 1, "Self");
  ASSERT_TRUE(self.start().has_value());
  // A bound socket that never answers keeps the handshake pending, so the dial would otherwise run
  // to its limit.
  auto silent = bindUDP({0, false}, "127.0.0.1");
  ASSERT_TRUE(silent.has_value());
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(silent->get(), reinterpret_cast<sockaddr*>(&a), &len);
  // Written by the dialling thread and read only after join, so it needs no lock.
  std::optional<Result<>> got;
  std::thread dialer([&] {
    got = self.udp->dialQUIC("127.0.0.1:" + std::to_string(ntohs(a.sin_port)), testIdentity(2)->id,
                             Context::root());
  });
  // Waits until the adapter holds the connection, so that Stop lands in the middle of the dial and
  // not before it.
  ASSERT_TRUE(eventually([&] { return connectionsForTest(self.udp->adapter()) == 1; }));
  auto before = std::chrono::steady_clock::now();
  self.rig.eng->Stop();
  dialer.join();
  // The bound lies below the 8 seconds of kQuicDialLimit, so a dial that merely timed out would
  // fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  ASSERT_FALSE(got->has_value());
  EXPECT_TRUE(got->error().is(errClosed)) << got->error().text();
  // Stopping the engine closes the transport, which waits for its tasks, so none may be left.
  EXPECT_EQ(self.udp->tasksForTest(), 0u);
}

TEST_F(UdpNetTest, NoBindMeansNoTransportAndALoggedReason) {
  LogCapture log;
  UdpRig self(clock, 1, "Self");
  // Refuses all three attempts; the logged text carries port 0 because only the last error is
  // passed on.
  self.test.bind = [](const UdpBind& b) -> Result<Fd> {
    return wrap("listen udp :" + std::to_string(b.port), sysError("bind", EACCES));
  };
  // The engine must start even without a UDP transport, leaving udp() empty and one line in the
  // log.
  ASSERT_TRUE(self.start().has_value());
  EXPECT_FALSE(self.rig.eng->udp());
  EXPECT_EQ(log.count("direct connections unavailable: listen udp :0: bind: Permission denied"), 1);
}

}  // namespace
}  // namespace qmr
