/*
 * Runs a BirthdayRunner over real loopback sockets while its time comes from a fake clock. A Rig
 * opens the sockets, starts the runner towards an EasySide socket and records what the hooks
 * receive; the tests read pings there, answer to the ports they came from, and watch the runner's
 * task and socket counts. The hooks and the test body share `handed` and `claimedSock` under `mu`.
 * A round's pings are read before the clock moves, and the clock moves once the sender is waiting
 * on it.
 */
#include "core/net/birthday_runner.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "tests/support/await.h"
#include "tests/support/fake_clock.h"

namespace qmr {
namespace {

using namespace std::chrono_literals;

const SessionID kSID = {1, 2, 3, 4, 5, 6, 7, 8};
const std::vector<uint8_t> kKey(24, 3);

// The easy side's socket on loopback: it sees the pings and answers from where they came.
struct EasySide {
  EasySide() {
    fd = Fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // The bind left the port at 0, so the kernel chose one and it has to be read back.
    getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
    addr = sockAddrFrom(reinterpret_cast<sockaddr*>(&ss), len);
  }
  // The next datagram's source port, 0 when none came within 5 s.
  uint16_t nextFrom() {
    pollfd p{fd.get(), POLLIN, 0};
    // The socket is a blocking one, so this poll is what keeps recvfrom from waiting forever.
    if (poll(&p, 1, 5000) != 1) return 0;
    char buf[1500];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    if (recvfrom(fd.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len) < 0) {
      return 0;
    }
    return ntohs(from.sin_port);
  }
  // Looks without waiting, so it says only that nothing has arrived yet. It proves something once
  // the sender task has ended, which callers wait for first.
  bool quiet() {
    pollfd p{fd.get(), POLLIN, 0};
    return poll(&p, 1, 0) == 0;
  }
  void sendTo(uint16_t port, const std::vector<uint8_t>& d) {
    auto to = *parseSockAddr("127.0.0.1:" + std::to_string(port));
    sendto(fd.get(), d.data(), d.size(), 0, to.get(), to.len);
  }
  Fd fd;
  SockAddr addr;
};

struct Handed {
  ParsedProbe p;
  std::string from;
  std::shared_ptr<Fd> sock;
};

// `clock`, `gate` and `easy` stand before `runner`, so they are destroyed after the rig's
// reference to it.
struct Rig {
  FakeClock clock;
  BirthdayGate gate;
  EasySide easy;
  std::shared_ptr<BirthdayRunner> runner;
  Mutex mu{"leaf"};
  std::vector<Handed> handed;
  std::shared_ptr<Fd> claimedSock;
  std::atomic<bool> isLinked{false};
  // False leaves the runner its sockets, so that several of them can hand on a probe.
  const bool claimOnProbe;

  explicit Rig(size_t n, bool claim = true) : claimOnProbe(claim) {
    auto s = openBirthdaySockets(gate, n);
    EXPECT_TRUE(s);
    runner = BirthdayRunner::make(std::move(*s), clock);
    BirthdayRunner::Hooks hooks;
    hooks.valid = [](const ParsedProbe& p) { return p.from == "easyside" && probeTagOK(p, kKey); };
    hooks.onProbe = [this](const ParsedProbe& p, const SockAddr& from,
                           const std::shared_ptr<Fd>& sock) {
      // Claimed before `mu` is taken, so the runner is not called with this leaf lock held.
      std::shared_ptr<Fd> got = claimOnProbe ? runner->claim(sock) : nullptr;
      Lock l(mu);
      handed.push_back({p, from.str(), sock});
      // A claim that came back empty must not overwrite the socket an earlier one won.
      if (got) claimedSock = got;
    };
    hooks.linked = [this] { return bool(isLinked); };
    runner->start(easy.addr, makeProbe(kProbePing, kSID, "hardside", kKey), hooks);
  }
  // The hooks capture `this`, so the rig waits until no task is left that could call one.
  ~Rig() {
    runner->stop();
    EXPECT_TRUE(eventually([&] { return runner->tasksForTest() == 0; }));
  }
  // Collects source ports in a set, so a socket that pinged twice counts once. A missing ping adds
  // 0: three pings out of four still give a set of size 4, so the size alone does not prove that
  // every ping came.
  std::set<uint16_t> round(size_t n) {
    std::set<uint16_t> ports;
    for (size_t i = 0; i < n; i++) ports.insert(easy.nextFrom());
    return ports;
  }
  size_t handedCount() {
    Lock l(mu);
    return handed.size();
  }
};

TEST(BirthdayRunner, PingsFromEverySocketEachRound) {
  Rig r(4);
  auto first = r.round(4);
  EXPECT_EQ(first.size(), 4u);
  EXPECT_FALSE(first.contains(0));
  // The sender must already be waiting on the clock, so that this step is what ends its pause.
  ASSERT_TRUE(eventually([&] { return r.clock.waiters() == 1; }));
  r.clock.advance(2s);
  EXPECT_EQ(r.round(4), first);  // the same four sockets again
  // Linked: the next round sends nothing and the sender ends.
  r.isLinked = true;
  ASSERT_TRUE(eventually([&] { return r.clock.waiters() == 1; }));
  r.clock.advance(2s);
  // One task is left, the reader: being linked ends the sending only.
  ASSERT_TRUE(eventually([&] { return r.runner->tasksForTest() == 1; }));
  EXPECT_TRUE(r.easy.quiet());
}

TEST(BirthdayRunner, FifteenRoundsThenTheSenderEnds) {
  Rig r(2);
  // Each round is drained before the clock moves, so the two ports read belong to that round. The
  // last advance comes after the final round and must bring no more pings.
  for (int i = 0; i < kBdayRounds; i++) {
    EXPECT_EQ(r.round(2).size(), 2u) << "round " << i;
    ASSERT_TRUE(eventually([&] { return r.clock.waiters() == 1; }));
    r.clock.advance(2s);
  }
  ASSERT_TRUE(eventually([&] { return r.runner->tasksForTest() == 1; }));  // the reader
  EXPECT_TRUE(r.easy.quiet());
}

TEST(BirthdayRunner, FirstValidProbeIsClaimedAndTheOthersLetGo) {
  Rig r(4);
  auto ports = r.round(4);
  // A set iterates in rising order, so list[1] is the second lowest port, not necessarily the
  // second socket opened.
  std::vector<uint16_t> list(ports.begin(), ports.end());
  // Not the session's: another key, another sender, not a probe at all.
  r.easy.sendTo(list[0], makeProbe(kProbePong, kSID, "easyside", std::vector<uint8_t>(24, 4)));
  r.easy.sendTo(list[0], makeProbe(kProbePong, kSID, "stranger", kKey));
  r.easy.sendTo(list[0], {1, 2, 3});
  // The session's, on the second socket.
  r.easy.sendTo(list[1], makeProbe(kProbePing, kSID, "easyside", kKey));
  ASSERT_TRUE(eventually([&] { return r.handedCount() == 1; }));
  {
    Lock l(r.mu);
    // The two rejected probes were pongs, so a ping in the first slot shows that neither was
    // handed on ahead of it.
    EXPECT_EQ(r.handed[0].p.kind, kProbePing);
    EXPECT_EQ(r.handed[0].from, r.easy.addr.str());
    ASSERT_TRUE(r.claimedSock);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    getsockname(r.claimedSock->get(), reinterpret_cast<sockaddr*>(&local), &len);
    // The local port identifies the claimed socket: it must be the one the valid probe was sent
    // to.
    EXPECT_EQ(ntohs(local.sin_port), list[1]);
  }
  // This needs no waiting: the hook records the probe after claim has returned, so the set is
  // already empty when the count reaches 1.
  EXPECT_EQ(r.runner->socketsForTest().size(), 0u);
  ASSERT_TRUE(eventually([&] { return r.runner->tasksForTest() == 0; }));
  EXPECT_TRUE(r.gate.tryHold());                 // the gate is free for another session
  EXPECT_FALSE(r.runner->claim(r.claimedSock));  // one claim per runner
  // The claimed socket stays open: it still sends.
  auto to = r.easy.addr;
  ASSERT_EQ(sendto(r.claimedSock->get(), "x", 1, 0, to.get(), to.len), 1);
  EXPECT_EQ(r.easy.nextFrom(), list[1]);
}

TEST(BirthdayRunner, EachSocketHandsOnOnlyItsFirstValidProbe) {
  Rig r(3, false);
  auto ports = r.round(3);
  std::vector<uint16_t> list(ports.begin(), ports.end());
  auto valid = makeProbe(kProbePing, kSID, "easyside", kKey);
  r.easy.sendTo(list[0], valid);
  r.easy.sendTo(list[0], valid);
  r.easy.sendTo(list[1], valid);
  // Three probes were sent and two are expected, because the second one to list[0] must not count.
  ASSERT_TRUE(eventually([&] { return r.handedCount() == 2; }));
  r.easy.sendTo(list[1], valid);
  r.easy.sendTo(list[0], valid);
  // Loopback delivers at once, so when the third socket's probe is read the repeats above are
  // waiting on theirs: a reader that still listened there would hand them on first.
  r.easy.sendTo(list[2], valid);
  ASSERT_TRUE(eventually([&] { return r.handedCount() == 3; }));
  r.runner->stop();
  ASSERT_TRUE(eventually([&] { return r.runner->tasksForTest() == 0; }));
  Lock l(r.mu);
  ASSERT_EQ(r.handed.size(), 3u);
  // `handed` keeps each socket alive, so equal pointers would mean the same socket and not a
  // reused address.
  std::set<Fd*> socks;
  for (auto& h : r.handed) socks.insert(h.sock.get());
  EXPECT_EQ(socks.size(), 3u);
}

TEST(BirthdayRunner, StopEndsBothTasksAndFreesTheGate) {
  Rig r(3);
  (void)r.round(3);
  r.runner->stop();
  // A second stop must change nothing; the rig's destructor makes a third call.
  r.runner->stop();
  ASSERT_TRUE(eventually([&] { return r.runner->tasksForTest() == 0; }));
  EXPECT_EQ(r.runner->socketsForTest().size(), 0u);
  EXPECT_TRUE(r.gate.tryHold());
}

}  // namespace
}  // namespace qmr
