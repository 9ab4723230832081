#include "core/net/birthday_claim.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "core/account/secure_random.h"
#include "core/net/birthday_rules.h"
#include "core/net/punch_sess.h"
#include "core/net/udp_net.h"
#include "tests/support/await.h"
#include "tests/support/log_capture.h"
#include "tests/support/udp_rig.h"

namespace qmr {
namespace {

using namespace std::chrono_literals;

SockAddr localOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return sockAddrFrom(reinterpret_cast<sockaddr*>(&ss), len);
}

// An IPv4 UDP socket as the extra sockets are bound: any address, an ephemeral port.
Fd anySocket() {
  Fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  EXPECT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// Whether the port is free again: a socket bound to it can only be gone once closed.
bool portFree(uint16_t port) {
  Fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  return bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// What the transport would give a claim: `d`'s listener settings and addLink.
BirthdayEnv claimEnv(UdpRig& d, const std::shared_ptr<Context>& ctx,
                     const std::shared_ptr<TaskSet>& tasks) {
  return {realClock(),
          TLSConfig{d.rig.ident, "", d.rig.eng->trustFunc()},
          d.test.quic,
          ctx,
          tasks,
          [w = std::weak_ptr<Engine>(d.rig.eng)](std::shared_ptr<Link> l) {
            if (auto e = w.lock()) {
              e->addLink(std::move(l));
            } else {
              (void)l->close();
            }
          }};
}

class ClaimListenerTest : public testing::Test {
 protected:
  FakeClock clock;
};

TEST_F(ClaimListenerTest, AcceptsADialAndLivesAsLongAsTheLink) {
  UdpRig self(clock, 1, "Self"), peer(clock, 2, "Peer");
  ASSERT_TRUE(self.start().has_value());
  ASSERT_TRUE(self.udp);
  ASSERT_TRUE(peer.start().has_value());
  ASSERT_TRUE(peer.udp);
  self.list({&peer});
  peer.list({&self});
  auto ctx = Context::root();
  auto tasks = TaskSet::create();
  Fd sock = anySocket();
  uint16_t port = localOf(sock.get()).port();
  auto l = ClaimListener::start(std::move(sock), claimEnv(self, ctx, tasks));
  ASSERT_TRUE(l.has_value()) << l.error().text();
  EXPECT_EQ(tasks->count(), 2u);
  std::string claimed = "127.0.0.1:" + std::to_string(port);

  auto r = peer.udp->dialQUIC(claimed, self.rig.id(), Context::root());
  ASSERT_TRUE(r.has_value()) << r.error().text();
  ASSERT_TRUE(eventually([&] { return self.rig.eng->link(peer.rig.id()) != nullptr; }));
  auto mine = self.rig.eng->link(peer.rig.id());
  auto theirs = peer.rig.eng->link(self.rig.id());
  ASSERT_TRUE(theirs);
  EXPECT_EQ(mine->id(), theirs->id());
  EXPECT_EQ(mine->path().Net, "quic");
  EXPECT_EQ(mine->path().Kind, "lan");  // as the shared socket's acceptor gives a loopback peer
  EXPECT_EQ(mine->path().Addr, peer.addr());
  EXPECT_EQ(theirs->path().Addr, claimed);
  EXPECT_EQ(mine->initiator(), peer.rig.id());
  EXPECT_FALSE((*l)->closed());
  EXPECT_FALSE(portFree(port));

  // The connection ends: the listener goes with it. The socket closes once the last holder
  // of the connection (the engines' link tables, these two) has let it go.
  (void)theirs->close();
  ASSERT_TRUE(eventually([&] { return (*l)->closed(); }));
  EXPECT_TRUE(tasks->waitIdle(20s));
  l->reset();
  mine.reset();
  theirs.reset();
  EXPECT_TRUE(eventually([&] { return portFree(port); }));
}

// With no connection the claim lives kClaimLife on the engine's clock, then closes its socket
// and ends its tasks.
TEST_F(ClaimListenerTest, NoConnectionClosesAfterItsLife) {
  auto ctx = Context::root(clock);
  auto tasks = TaskSet::create();
  Fd sock = anySocket();
  uint16_t port = localOf(sock.get()).port();
  Time claimedAt = clock.now();
  BirthdayEnv env{clock, TLSConfig{testIdentity(1), "", trustEveryone()},  {}, ctx,
                  tasks, [](std::shared_ptr<Link> l) { (void)l->close(); }};
  auto l = ClaimListener::start(std::move(sock), env);
  ASSERT_TRUE(l.has_value()) << l.error().text();
  ASSERT_TRUE(eventually([&] {
    auto d = clock.waiterDeadlines();
    return std::count(d.begin(), d.end(), claimedAt + kClaimLife) == 1;
  }));
  clock.advance(kClaimLife - 1ms);
  EXPECT_FALSE((*l)->closed());
  EXPECT_EQ(tasks->count(), 2u);
  clock.advance(1ms);
  ASSERT_TRUE(eventually([&] { return (*l)->closed(); }));
  EXPECT_TRUE(tasks->waitIdle(20s));
  l->reset();
  EXPECT_TRUE(portFree(port));
}

TEST_F(ClaimListenerTest, EndsMidWayOnCloseOrTheTransportsEnd) {
  struct Case {
    std::string name;
    bool transportEnds;  // else close() is called, twice
  };
  for (const Case& c : {Case{"close", false}, Case{"transport closes", true}}) {
    auto ctx = Context::root(clock);
    auto tasks = TaskSet::create();
    Fd sock = anySocket();
    uint16_t port = localOf(sock.get()).port();
    BirthdayEnv env{clock, TLSConfig{testIdentity(1), "", trustEveryone()},  {}, ctx,
                    tasks, [](std::shared_ptr<Link> l) { (void)l->close(); }};
    auto l = ClaimListener::start(std::move(sock), env);
    ASSERT_TRUE(l.has_value()) << c.name;
    ASSERT_TRUE(eventually([&] { return clock.waiters() == 1; })) << c.name;
    if (c.transportEnds) {
      ctx->cancel();  // the watcher wakes and closes; no time passes on the clock
      EXPECT_TRUE(eventually([&] { return (*l)->closed(); })) << c.name;
    } else {
      (*l)->close();
      EXPECT_TRUE((*l)->closed()) << c.name;
      (*l)->close();
    }
    EXPECT_TRUE(tasks->waitIdle(20s)) << c.name;
    l->reset();
    EXPECT_TRUE(portFree(port)) << c.name;
  }
}

// What HardIO answers for the ways out it does not have.
Error unused() { return fail(Code::Unavailable, "not available in this test"); }

// The hard side's session as the transport would hold it: only what a claim asks of it.
class HardIO final : public PunchIO {
 public:
  WaitSlots dialSlots{realClock(), kMaxSessionTCPDials};
  HardIO(std::string id, Engine& eng, std::string peer)
      : id(std::move(id)), eng(eng), peer(std::move(peer)) {}
  const std::string& selfID() override { return id; }
  std::string deviceName(const std::string& who) override { return eng.deviceName(who); }
  Result<> sendSignal(const std::string&, const sigMsg&) override { return unused(); }
  std::pair<std::vector<Cand>, natInfo> gather(const std::shared_ptr<Context>&) override {
    return {};
  }
  std::optional<SockAddr> synth64(const SockAddr&) override { return std::nullopt; }
  void writeTo(const SockAddr&, std::span<const uint8_t>) override {}
  Result<> prime(const std::vector<SockAddr>&, std::span<const uint8_t>) override { return {}; }
  Result<> dialQUIC(const SockAddr&, const std::string&) override { return unused(); }
  Result<> dialTCP(const std::string&, const std::string&, Duration,
                   const std::shared_ptr<Context>&) override {
    return unused();
  }
  WaitSlots& tcpDialSlots() override { return dialSlots; }
  bool linked(const std::string& who) override { return eng.link(who) != nullptr; }
  void spawn(std::function<void()> task) override { std::thread(std::move(task)).detach(); }
  Result<> startBirthday(const std::shared_ptr<punchSess>&, const SockAddr&) override {
    return unused();
  }
  void dropSess(punchSess&) override {}

  const std::string id;
  Engine& eng;
  const std::string peer;
};

// A loopback socket standing in for the easy side's shared socket: the extra sockets' pings
// arrive here, the spray leaves from here, the pong comes back here.
struct EasySock {
  EasySock() : fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    auto a = *parseSockAddr("127.0.0.1:0");
    EXPECT_EQ(bind(fd.get(), a.get(), a.len), 0);
    addr = localOf(fd.get());
  }
  // The next probe of `kind` within 10 s, with its source.
  std::optional<std::pair<ParsedProbe, SockAddr>> next(uint8_t kind) {
    for (;;) {
      pollfd p{fd.get(), POLLIN, 0};
      if (poll(&p, 1, 10000) != 1) return std::nullopt;
      uint8_t buf[1500];
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) return std::nullopt;
      auto pr = parseProbe(std::span(buf, size_t(n)));
      if (pr && pr->kind == kind) {
        return std::pair{*pr, sockAddrFrom(reinterpret_cast<sockaddr*>(&from), len)};
      }
    }
  }
  void send(const std::vector<uint8_t>& d, const SockAddr& to) {
    sendto(fd.get(), d.data(), d.size(), 0, to.get(), to.len);
  }
  bool quiet() {
    pollfd p{fd.get(), POLLIN, 0};
    return poll(&p, 1, 0) == 0;
  }
  Fd fd;
  SockAddr addr;
};

struct SprayHook {
  explicit SprayHook(SprayPorts::Draw d) { SprayPorts::setDrawForTest(std::move(d)); }
  ~SprayHook() { SprayPorts::setDrawForTest({}); }
};

TEST_F(ClaimListenerTest, HardSideClaimsTheSocketTheSprayHitAndLinksOverIt) {
  LogCapture log;
  UdpRig hard(clock, 1, "Hard"), easy(clock, 2, "Easy");
  ASSERT_TRUE(hard.start().has_value());
  ASSERT_TRUE(hard.udp);
  ASSERT_TRUE(easy.start().has_value());
  ASSERT_TRUE(easy.udp);
  hard.list({&easy});
  easy.list({&hard});
  auto ctx = Context::root();
  auto tasks = TaskSet::create();
  BirthdayGate gate;
  EasySock es;
  // The spray leaves from a socket of its own, so that the hard side's pings (256 a round)
  // cannot crowd the pong out of a receive buffer.
  EasySock sprayer;

  HardIO io(hard.rig.id(), *hard.rig.eng, easy.rig.id());
  auto [sid, sidStr] = randSID();
  std::vector<uint8_t> key(24);
  ASSERT_TRUE(secureRandom(key));
  auto s = punchSess::make(io, realClock(), easy.rig.id(), sid, key, false);
  auto r = startBirthdaySide(s, es.addr, gate, claimEnv(hard, ctx, tasks));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_FALSE(gate.tryHold());  // the session holds the extra sockets

  // The hard side's pings reach the easy side's public address; one of their sources is
  // where the forced spray lands.
  auto ping = es.next(kProbePing);
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->first.sid, sidStr);
  EXPECT_EQ(ping->first.from, hard.rig.id());
  EXPECT_TRUE(probeTagOK(ping->first, key));
  uint16_t hit = ping->second.port();
  SprayHook hook([hit]() -> Result<uint16_t> { return hit; });
  SprayPorts spray;
  auto port = spray.next();
  ASSERT_TRUE(port.has_value());
  ASSERT_EQ(*port, hit);

  // Probes that are not the session's from the easy side get neither pong nor claim.
  std::vector<uint8_t> otherKey(24, 7);
  auto [otherSid, otherSidStr] = randSID();
  auto target = *parseSockAddr("127.0.0.1:" + std::to_string(*port));
  struct Bad {
    std::string name;
    std::vector<uint8_t> probe;
  };
  const Bad bad[] = {
      {"wrong key", makeProbe(kProbePing, sid, easy.rig.id(), otherKey)},
      {"wrong sender", makeProbe(kProbePing, sid, "strangerstranger", key)},
      {"wrong session", makeProbe(kProbePing, otherSid, easy.rig.id(), key)},
  };
  std::vector<std::unique_ptr<EasySock>> strangers;
  for (const auto& b : bad) {
    strangers.push_back(std::make_unique<EasySock>());
    strangers.back()->send(b.probe, target);
  }
  sprayer.send(makeProbe(kProbePing, sid, easy.rig.id(), key), target);

  auto pong = sprayer.next(kProbePong);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->first.from, hard.rig.id());
  EXPECT_TRUE(probeTagOK(pong->first, key));
  EXPECT_EQ(pong->second.port(), hit);
  for (size_t i = 0; i < strangers.size(); i++) {
    EXPECT_TRUE(strangers[i]->quiet()) << bad[i].name;
  }
  ASSERT_TRUE(eventually([&] {
    return log.count("punch Easy: birthday socket 0.0.0.0:" + std::to_string(hit) +
                     " got through from " + sprayer.addr.str()) == 1;
  }));
  // The other extra sockets are let go with the gate.
  ASSERT_TRUE(eventually([&] { return bool(gate.tryHold()); }));
  ASSERT_TRUE(eventually([&] { return tasks->count() == 2; }));

  // The easy side dials the pong's source: QUIC on the claimed socket links the pair.
  std::string claimed = normAddr(pong->second).str();
  auto d = easy.udp->dialQUIC(claimed, hard.rig.id(), Context::root());
  ASSERT_TRUE(d.has_value()) << d.error().text();
  ASSERT_TRUE(eventually([&] { return hard.rig.eng->link(easy.rig.id()) != nullptr; }));
  auto mine = hard.rig.eng->link(easy.rig.id());
  auto theirs = easy.rig.eng->link(hard.rig.id());
  ASSERT_TRUE(theirs);
  EXPECT_EQ(mine->id(), theirs->id());
  EXPECT_EQ(mine->path().Addr, easy.addr());
  EXPECT_EQ(theirs->path().Addr, claimed);
  EXPECT_TRUE(s->linked());

  // The session's end leaves the claimed socket to its listener; the transport's end closes it.
  s->finish();
  EXPECT_FALSE(portFree(hit));
  ctx->cancel();
  EXPECT_TRUE(tasks->waitIdle(20s));
  mine.reset();
  theirs.reset();
  EXPECT_TRUE(eventually([&] { return hard.rig.eng->link(easy.rig.id()) == nullptr; }));
  EXPECT_TRUE(eventually([&] { return portFree(hit); }));
}

// A session that ends without a claim lets every extra socket go, and the gate with them:
// whether it ended before its sockets were handed over or while they pinged.
TEST_F(ClaimListenerTest, ASessionsEndWithoutAClaimClosesItsSockets) {
  UdpRig hard(clock, 1, "Hard");
  ASSERT_TRUE(hard.start().has_value());
  ASSERT_TRUE(hard.udp);
  for (bool endFirst : {true, false}) {
    HardIO io(hard.rig.id(), *hard.rig.eng, "peerpeerpeerpeer");
    auto [sid, sidStr] = randSID();
    auto s = punchSess::make(io, realClock(), "peerpeerpeerpeer", sid, std::vector<uint8_t>(24, 1),
                             false);
    EasySock target;
    BirthdayGate gate;
    auto tasks = TaskSet::create();
    if (endFirst) s->finish();
    auto r = startBirthdaySide(s, target.addr, gate, claimEnv(hard, Context::root(), tasks));
    ASSERT_TRUE(r.has_value()) << r.error().text();
    if (!endFirst) {
      ASSERT_TRUE(target.next(kProbePing)) << "pinging";
      s->finish();
    }
    EXPECT_TRUE(eventually([&] { return bool(gate.tryHold()); })) << endFirst;
    EXPECT_EQ(tasks->count(), 0u) << endFirst;
  }
}

TEST_F(ClaimListenerTest, AnotherSessionsSocketsMeanCannotOpenSockets) {
  UdpRig hard(clock, 1, "Hard");
  ASSERT_TRUE(hard.start().has_value());
  ASSERT_TRUE(hard.udp);
  HardIO io(hard.rig.id(), *hard.rig.eng, "peerpeerpeerpeer");
  auto [sid, sidStr] = randSID();
  auto s =
      punchSess::make(io, realClock(), "peerpeerpeerpeer", sid, std::vector<uint8_t>(24, 1), false);
  BirthdayGate gate;
  auto held = gate.tryHold();
  ASSERT_TRUE(held);
  auto tasks = TaskSet::create();
  auto r = startBirthdaySide(s, *parseSockAddr("127.0.0.1:9"), gate,
                             claimEnv(hard, Context::root(), tasks));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(errNoSockets));
  EXPECT_EQ(r.error().text(), "cannot open sockets");
  EXPECT_EQ(r.error().code, Code::Unavailable);
  EXPECT_EQ(tasks->count(), 0u);
  s->finish();
}

}  // namespace
}  // namespace qmr
