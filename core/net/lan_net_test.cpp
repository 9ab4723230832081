#include "core/net/lan_net.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "core/link/secure_mux.h"
#include "core/net/tcp_links.h"
#include "tests/support/await.h"
#include "tests/support/engine_rig.h"
#include "tests/support/fake_link.h"
#include "tests/support/hang_guard.h"
#include "tests/support/log_capture.h"

namespace qmr {
namespace {

using namespace std::chrono_literals;

constexpr char kAccount[] = "demo-account";

// The test devices sorted by ID: seeds[0] has the smallest.
std::vector<uint8_t> seedsByID() {
  std::vector<uint8_t> s = {1, 2, 3, 4};
  std::sort(s.begin(), s.end(),
            [](uint8_t a, uint8_t b) { return testIdentity(a)->id < testIdentity(b)->id; });
  return s;
}

SockAddr addr(const std::string& hostPort) {
  auto a = parseSockAddr(hostPort);
  EXPECT_TRUE(a.has_value()) << hostPort;
  return a ? *a : SockAddr{};
}

std::string beaconOf(const std::string& id, int port, const std::string& account = kAccount) {
  return encodeBeacon(lanBeacon{"qmr1", id, port, accountTag(account)});
}

int openFds() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n - 1;  // the directory's own descriptor
}

// A plain UDP socket on 127.0.0.1 that sends garbage or catches beacons.
struct Udp {
  Udp() : fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    timeval tv{20, 0};  // a broken test fails instead of hanging
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void sendTo(int to, const std::string& bytes) {
    SockAddr a = addr("127.0.0.1:" + std::to_string(to));
    ASSERT_EQ(::sendto(fd.get(), bytes.data(), bytes.size(), 0, a.get(), a.len),
              ssize_t(bytes.size()));
  }
  std::string recv() {
    char buf[4096];
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    return n < 0 ? "<none>" : std::string(buf, size_t(n));
  }
  Fd fd;
  int port = 0;
};

// A TCP client socket to 127.0.0.1:port that never speaks.
struct Silent {
  Silent() : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    timeval tv{20, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void connect(int port, const std::string& fromHost = "") {
    if (!fromHost.empty()) {
      SockAddr local = addr(fromHost + ":0");
      ASSERT_EQ(::bind(fd.get(), local.get(), local.len), 0);
    }
    SockAddr a = addr("127.0.0.1:" + std::to_string(port));
    ASSERT_EQ(::connect(fd.get(), a.get(), a.len), 0);
  }
  // True when the other side has closed by now; never waits.
  bool closedNow() {
    char c;
    ssize_t n = ::recv(fd.get(), &c, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }
  // True once the other side closed (EOF or reset); false after the safety time-out.
  bool closedByPeer() {
    char c;
    ssize_t n = ::recv(fd.get(), &c, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }
  Fd fd;
};

// One engine on the shared FakeClock with its LAN transport on loopback: listener on
// 127.0.0.1, ephemeral ports, beacons off unless asked, beacons sent nowhere unless targets
// are given, and (unless a test gives its own) a dial that only records.
class LanRig {
 public:
  LanRig(FakeClock& clock, uint8_t seed, std::string name) : rig(clock, seed, std::move(name)) {
    rig.cfg->account = Account{kAccount, "email", "", false};
  }
  ~LanRig() { rig.shutdown(); }

  // Records each dial; `link`: whether it counts as one whose handshake completed.
  void recordDials(bool link = true) {
    test.dial = [d = dials, link](const std::string& address, const std::string& id) -> Result<> {
      std::lock_guard g(d->m);
      d->list.push_back(id + " " + address);
      if (!link) return fail(Code::Io, "dial tcp " + address + ": connection refused");
      return {};
    };
  }
  Result<> start(bool beacons = false) {
    rig.opt.LANPort = 1;
    rig.opt.BeaconPort = beacons ? 1 : -1;
    if (!test.tcpPort) test.tcpPort = 0;
    if (!test.beaconPort) test.beaconPort = 0;
    if (test.listenHost.empty()) test.listenHost = "127.0.0.1";
    if (!test.beaconTargets) test.beaconTargets = [] { return std::vector<std::string>{}; };
    rig.opt.seams.startLAN = startLANForTest(test);
    rig.make();
    auto r = rig.eng->Start();
    if (r) lan = std::dynamic_pointer_cast<lanNet>(rig.eng->lan());
    return r;
  }
  void list(const std::vector<const LanRig*>& others) {
    std::vector<Device> devs = {rig.device(rig.cfg->name)};
    for (auto* o : others) devs.push_back(o->rig.device(o->rig.cfg->name));
    rig.eng->SetDevices(devs);
  }
  std::vector<std::string> dialList() {
    std::lock_guard g(dials->m);
    return dials->list;
  }

  struct Dials {
    std::mutex m;
    std::vector<std::string> list;
  };
  EngineRig rig;
  LanTestOptions test;
  std::shared_ptr<Dials> dials = std::make_shared<Dials>();
  std::shared_ptr<lanNet> lan;
};

class LanNetTest : public testing::Test {
 protected:
  FakeClock clock;
  std::vector<uint8_t> seeds = seedsByID();
};

TEST_F(LanNetTest, MaybeDial) {
  const std::string a1 = "10.77.0.2:47781", a2 = "10.77.0.3:47781", a3 = "10.77.0.4:47781";
  struct Step {
    Duration advance;
    std::string from;  // the beacon's source and port; "" = maybeDial without a beacon
    std::vector<std::string> dialled;
  };
  struct Case {
    std::string name;
    bool selfSmaller;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"the smaller ID dials at the first beacon", true, {{0s, a1, {a1}}}},
      {"the greater ID waits 4 s from the first beacon",
       false,
       {{0s, a1, {}}, {3s, a1, {}}, {1s, a1, {a1}}}},
      {"with beacons every 3 s the greater dials at the first one after 4 s",
       false,
       {{0s, a1, {}}, {3s, a1, {}}, {3s, a1, {a1}}}},
      {"a second address keeps the first, which is dialled while the second waits its 4 s",
       false,
       {{0s, a1, {}}, {3s, a2, {}}, {3s, a2, {a1}}, {5s, a2, {a1, a2}}}},
      {"a stale address is replaced, and the wait restarts",
       false,
       {{0s, a1, {}}, {16s, a2, {}}, {3s, a2, {}}, {1s, a2, {a2}}}},
      {"5 s between dials",
       true,
       {{0s, a1, {a1}}, {3s, a1, {}}, {2s, a1, {a1}}, {3s, a1, {}}, {2s, a1, {a1}}}},
      {"a new address does not shorten the 5 s; then both are dialled",
       true,
       {{0s, a1, {a1}}, {1s, a2, {}}, {4s, a2, {a1, a2}}}},
      {"a third address takes the second's place",
       true,
       {{0s, a1, {a1}}, {1s, a2, {}}, {1s, a3, {}}, {3s, "", {a1, a3}}}},
      {"a sighting counts for 15 s", true, {{0s, a1, {a1}}, {15s, "", {a1}}}},
      {"a sighting older than 15 s does not", true, {{0s, a1, {a1}}, {16s, "", {}}}},
      {"no sighting, no dial", true, {{0s, "", {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LanRig self(clock, c.selfSmaller ? seeds[0] : seeds[1], "Self");
    LanRig peer(clock, c.selfSmaller ? seeds[1] : seeds[0], "Peer");
    self.recordDials(false);  // no link forms, so the dials go on
    ASSERT_TRUE(self.start().has_value());
    self.list({&peer});
    std::vector<std::string> want;
    for (size_t i = 0; i < c.steps.size(); i++) {
      const Step& s = c.steps[i];
      clock.advance(s.advance);
      bool got = s.from.empty()
                     ? self.lan->maybeDial(peer.rig.id())
                     : self.lan->heard(addr(s.from.substr(0, s.from.find(':')) + ":5000"),
                                       beaconOf(peer.rig.id(), 47781), false);
      EXPECT_EQ(got, !s.dialled.empty()) << "step " << i;
      for (const auto& a : s.dialled) want.push_back(peer.rig.id() + " " + a);
      // Each dial runs on a task of its own: await them before the next step.
      EXPECT_TRUE(eventually([&] {
        return self.dialList().size() == want.size() && self.lan->tasksForTest() == 1;
      })) << "step "
          << i;
    }
    auto got = self.dialList();
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
}

// Anyone on the network can send a beacon with a device's ID. One for a device with a good
// link changes nothing; for one without, the known address stays beside the new one, both are
// dialled, and the address whose handshake completes is kept.
TEST_F(LanNetTest, AForgedBeaconDoesNotMoveADevice) {
  const std::string real = "10.77.0.2:47781", forged = "10.77.0.2:9";
  auto beaconFrom = [&](LanRig& self, LanRig& peer, const std::string& at) {
    auto colon = at.find(':');
    return self.lan->heard(addr(at.substr(0, colon) + ":5000"),
                           beaconOf(peer.rig.id(), std::stoi(at.substr(colon + 1))), false);
  };
  {
    SCOPED_TRACE("linked");
    LanRig self(clock, seeds[0], "Self");
    LanRig peer(clock, seeds[1], "Peer");
    self.recordDials();
    ASSERT_TRUE(self.start().has_value());
    self.list({&peer});
    auto [mine, theirs] =
        fakeLinkPair(clock, self.rig.id(), peer.rig.id(), "00000000000000ab", lanPath(real));
    self.rig.eng->addLink(mine);
    EXPECT_FALSE(beaconFrom(self, peer, real));
    for (int i = 0; i < 50; i++) EXPECT_FALSE(beaconFrom(self, peer, forged));
    auto s = self.lan->sightingForTest(peer.rig.id());
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->addr, real);
    EXPECT_EQ(s->alt, "");
    EXPECT_EQ(self.lan->lanAddr(peer.rig.id()), real);
    EXPECT_EQ(self.dialList(), std::vector<std::string>{});
    (void)theirs->close();
  }
  {
    SCOPED_TRACE("not linked");
    LanRig self(clock, seeds[0], "Self");
    LanRig peer(clock, seeds[1], "Peer");
    self.test.dial = [&, d = self.dials](const std::string& address,
                                         const std::string& id) -> Result<> {
      {
        std::lock_guard g(d->m);
        d->list.push_back(id + " " + address);
      }
      if (address == real) return {};
      return fail(Code::Io, "dial tcp " + address + ": connection refused");
    };
    ASSERT_TRUE(self.start().has_value());
    self.list({&peer});
    // The forger was heard first; the device's own beacon does not push it out, nor the
    // forger's next ones the device: at the next dial both are tried.
    EXPECT_TRUE(beaconFrom(self, peer, forged));
    ASSERT_TRUE(eventually([&] { return self.lan->tasksForTest() == 1; }));
    clock.advance(1s);
    EXPECT_FALSE(beaconFrom(self, peer, real));
    for (int i = 0; i < 50; i++) EXPECT_FALSE(beaconFrom(self, peer, forged));
    auto s = self.lan->sightingForTest(peer.rig.id());
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->addr, forged);
    EXPECT_EQ(s->alt, real);
    clock.advance(4s);
    EXPECT_TRUE(beaconFrom(self, peer, forged));
    ASSERT_TRUE(eventually([&] { return self.lan->tasksForTest() == 1; }));
    auto dials = self.dialList();
    std::sort(dials.begin() + 1, dials.end());
    EXPECT_EQ(dials,
              (std::vector<std::string>{peer.rig.id() + " " + forged, peer.rig.id() + " " + real,
                                        peer.rig.id() + " " + forged}));
    // The address that completed its handshake is where the device is.
    s = self.lan->sightingForTest(peer.rig.id());
    EXPECT_EQ(s->addr, real);
    EXPECT_EQ(s->alt, "");
    EXPECT_EQ(self.lan->lanAddr(peer.rig.id()), real);
  }
}

TEST_F(LanNetTest, SightedAddressLasts15Seconds) {
  LanRig self(clock, seeds[1], "Self");
  LanRig peer(clock, seeds[0], "Peer");
  self.recordDials();
  ASSERT_TRUE(self.start().has_value());
  self.list({&peer});
  EXPECT_EQ(self.lan->lanAddr(peer.rig.id()), "");
  // The source IP with the port the beacon announced, not the datagram's source port.
  (void)self.lan->heard(addr("10.77.0.2:5000"), beaconOf(peer.rig.id(), 40312), false);
  EXPECT_EQ(self.lan->lanAddr(peer.rig.id()), "10.77.0.2:40312");
  auto s = self.lan->sightingForTest(peer.rig.id());
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->first, clock.now());
  clock.advance(14s);
  (void)self.lan->heard(addr("10.77.0.2:5000"), beaconOf(peer.rig.id(), 40312), false);
  s = self.lan->sightingForTest(peer.rig.id());
  EXPECT_EQ(s->last, clock.now());
  EXPECT_EQ(s->first, clock.now() - 14s);  // same address: the first beacon stays first
  clock.advance(14s);
  EXPECT_EQ(self.lan->lanAddr(peer.rig.id()), "10.77.0.2:40312");
  clock.advance(1s);
  EXPECT_EQ(self.lan->lanAddr(peer.rig.id()), "");
  EXPECT_EQ(self.lan->lanAddr("nobody"), "");
}

TEST_F(LanNetTest, LinksThatStopTheDial) {
  struct Case {
    std::string name;
    Path path;
    bool want;
  };
  const Case cases[] = {
      {"a lan link", lanPath(), false},
      {"a direct link", pathFor("quic", "203.0.113.5:47782"), false},
      {"a relay link", relayPath("someone"), true},
  };
  for (const auto& c : cases) {
    LanRig self(clock, seeds[0], "Self");
    LanRig peer(clock, seeds[1], "Peer");
    self.recordDials();
    ASSERT_TRUE(self.start().has_value());
    self.list({&peer});
    auto [mine, theirs] =
        fakeLinkPair(clock, self.rig.id(), peer.rig.id(), "00000000000000aa", c.path);
    self.rig.eng->addLink(mine);
    ASSERT_TRUE(self.rig.eng->link(peer.rig.id())) << c.name;
    EXPECT_EQ(self.lan->heard(addr("10.77.0.2:1"), beaconOf(peer.rig.id(), 47781), false), c.want)
        << c.name;
    // The sighting is kept either way.
    EXPECT_EQ(self.lan->lanAddr(peer.rig.id()), "10.77.0.2:47781") << c.name;
    (void)theirs->close();
  }
}

TEST_F(LanNetTest, GarbageOnTheBeaconPortLeavesNoTrace) {
  LogCapture log;
  LanRig self(clock, seeds[0], "Self");
  LanRig peer(clock, seeds[1], "Peer");
  LanRig stranger(clock, seeds[2], "Stranger");
  self.recordDials();
  ASSERT_TRUE(self.start(true).has_value());
  self.list({&peer});
  int port = self.lan->beaconPort();
  ASSERT_GT(port, 0);

  const std::string& peerID = peer.rig.id();
  auto raw = [&](std::string p) {
    return R"({"m":"qmr1","d":")" + peerID + R"(","p":)" + p + R"(,"a":")" + accountTag(kAccount) +
           "\"}";
  };
  const std::vector<std::pair<std::string, std::string>> garbage = {
      {"b: empty", ""},
      {"b: one byte", "{"},
      {"b: over 2048 bytes", beaconOf(peerID, 47781) + std::string(3000, ' ')},
      {"b: invalid UTF-8", "{\"m\":\"qmr1\",\"d\":\"\xff\",\"p\":1,\"a\":\"x\"}"},
      {"b: a JSON array", "[1,2,3]"},
      {"b: a missing key", R"({"m":"qmr1","d":")" + peerID + R"(","p":47781})"},
      {"b: p as a text", raw("\"47781\"")},
      {"b: p with a fraction", raw("47781.5")},
      {"e: p 0", raw("0")},
      {"e: p 65536", raw("65536")},
      {"e: p 2^32+47781", raw("4295015077")},
      {"f: a 65-byte ID", beaconOf(std::string(65, 'x'), 47781)},
      {"c: magic QMR1", encodeBeacon(lanBeacon{"QMR1", peerID, 47781, accountTag(kAccount)})},
      {"d: this device's ID", beaconOf(self.rig.id(), 47781)},
      {"g: another account's tag", beaconOf(peerID, 47781, "other-account")},
      {"h: an unlisted ID knowing the account", beaconOf(stranger.rig.id(), 47781)},
  };
  Udp sender;
  for (const auto& [name, bytes] : garbage) sender.sendTo(port, bytes);
  // A flood of unlisted IDs grows nothing.
  for (int i = 0; i < 2000; i++) sender.sendTo(port, beaconOf(fmt::format("forged-{}", i), 1));
  // Datagrams are judged in the order sent: once the genuine beacon is sighted, every
  // datagram above has been judged (or dropped by the kernel).
  // The kernel may drop part of the flood when the receiver lags; the genuine beacon is sent
  // again until it is seen.
  bool sighted = false;
  for (int i = 0; i < 20 && !sighted; i++) {
    sender.sendTo(port, beaconOf(peerID, 40312));
    sighted = eventually([&] { return self.lan->lanAddr(peerID) != ""; }, 1s);
  }
  ASSERT_TRUE(sighted);
  EXPECT_EQ(self.lan->lanAddr(peerID), "127.0.0.1:40312");
  EXPECT_EQ(self.lan->sightingsForTest(), 1u);
  EXPECT_TRUE(eventually([&] { return self.dialList().size() == 1; }));
  EXPECT_EQ(self.dialList(), (std::vector<std::string>{peerID + " 127.0.0.1:40312"}));
  EXPECT_EQ(self.lan->triesForTest(), 1u);
  EXPECT_EQ(log.messages(), std::vector<std::string>{});
}

TEST_F(LanNetTest, SendsBeaconsEveryThreeSeconds) {
  Udp catcher;
  LanRig self(clock, seeds[0], "Self");
  self.test.beaconTargets = [p = catcher.port] {
    return std::vector<std::string>{"127.0.0.1:" + std::to_string(p), "not an address"};
  };
  ASSERT_TRUE(self.start(true).has_value());
  int port = self.lan->port();
  auto want = [&](const std::string& account) {
    return R"({"m":"qmr1","d":")" + self.rig.id() + R"(","p":)" + std::to_string(port) +
           R"(,"a":")" + accountTag(account) + "\"}";
  };
  EXPECT_EQ(catcher.recv(), want(kAccount));  // at once
  // The tag is taken anew for every beacon: signing out shows in the next one.
  self.rig.eng->withConfig([](Config& c) { c.account.reset(); });
  ASSERT_TRUE(eventually([&] {
    auto d = clock.waiterDeadlines();
    return std::count(d.begin(), d.end(), clock.now() + kBeaconEvery) == 1;
  }));
  clock.advance(kBeaconEvery);
  EXPECT_EQ(catcher.recv(), want(""));
  EXPECT_EQ(self.lan->beaconText(), want(""));
}

TEST_F(LanNetTest, BusyPortTakesAnEphemeralOneAndAnnouncesIt) {
  auto busy = TcpListener::listen("127.0.0.1:0");
  ASSERT_TRUE(busy.has_value());
  LanRig self(clock, seeds[0], "Self");
  self.test.tcpPort = (*busy)->port();
  ASSERT_TRUE(self.start().has_value());
  EXPECT_GT(self.lan->port(), 0);
  EXPECT_NE(self.lan->port(), (*busy)->port());
  EXPECT_EQ(self.rig.eng->lan()->port(), self.lan->port());
  EXPECT_NE(self.lan->beaconText().find(",\"p\":" + std::to_string(self.lan->port()) + ","),
            std::string::npos);
}

TEST_F(LanNetTest, NoPortAtAllFailsTheStart) {
  LanRig self(clock, seeds[0], "Self");
  self.test.listenHost = "192.0.2.1";  // not an address of this machine: nothing binds
  auto r = self.start();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, Code::Io);
  EXPECT_EQ(r.error().text(),
            "cannot open a network port: listen tcp 192.0.2.1:0: Cannot assign requested address");
  EXPECT_FALSE(self.rig.eng->lan());
}

TEST_F(LanNetTest, UnusableBeaconPortKeepsIncomingLinks) {
  LogCapture log;
  Udp blocker;  // bound without port reuse
  LanRig self(clock, seeds[0], "Self");
  LanRig peer(clock, seeds[1], "Peer");
  self.test.beaconPort = blocker.port;
  ASSERT_TRUE(self.start(true).has_value());
  EXPECT_EQ(self.lan->beaconPort(), 0);
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"LAN beacons unavailable: listen udp 0.0.0.0:" +
                                      std::to_string(blocker.port) + ": Address already in use"}));
  self.list({&peer});
  ASSERT_TRUE(peer.start().has_value());
  peer.list({&self});
  auto stop = Context::root(clock);
  auto r = dialTCP(peer.rig.eng, "127.0.0.1:" + std::to_string(self.lan->port()), self.rig.id(),
                   kLanDialTimeout, stop);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  ASSERT_TRUE(eventually([&] { return self.rig.eng->link(peer.rig.id()) != nullptr; }));
  auto li = self.rig.eng->link(peer.rig.id());
  EXPECT_EQ(li->path().Kind, "lan");
  EXPECT_EQ(li->path().Net, "tcp");
  EXPECT_TRUE(li->path().Addr.starts_with("127.0.0.1:"));
  EXPECT_EQ(li->initiator(), peer.rig.id());
  auto theirs = peer.rig.eng->link(self.rig.id());
  ASSERT_TRUE(theirs);
  EXPECT_EQ(theirs->id(), li->id());
  EXPECT_EQ(theirs->path().Addr, "127.0.0.1:" + std::to_string(self.lan->port()));
}

TEST_F(LanNetTest, AcceptErrorsRetryEvery200ms) {
  LanRig self(clock, seeds[0], "Self");
  std::atomic<int> calls{0};
  self.test.accept = [&calls]() -> Result<std::shared_ptr<Conn>> {
    calls++;
    return fail(Code::Io, "accept tcp 127.0.0.1:1: Too many open files");
  };
  ASSERT_TRUE(self.start().has_value());
  auto waitingFor = [&](Time at) {
    return eventually([&] {
      auto d = clock.waiterDeadlines();
      return std::count(d.begin(), d.end(), at) == 1;
    });
  };
  for (int round = 1; round <= 3; round++) {
    // The acceptor waits in the retry pause, not in a loop of failed accepts.
    ASSERT_TRUE(waitingFor(clock.now() + kAcceptRetry)) << round;
    EXPECT_EQ(calls.load(), round);
    clock.advance(kAcceptRetry - 1ms);
    EXPECT_EQ(calls.load(), round);
    clock.advance(1ms);
    ASSERT_TRUE(eventually([&] { return calls.load() == round + 1; })) << round;
  }
}

TEST_F(LanNetTest, HandshakesAreCappedAndSilentOnesEnd) {
  LanRig self(clock, seeds[0], "Self");
  self.test.maxHandshakes = 2;
  ASSERT_TRUE(self.start().has_value());
  ASSERT_EQ(clock.pendingTimers(), 0u);
  {
    Silent a, b, excess;
    a.connect(self.lan->port());
    b.connect(self.lan->port());
    ASSERT_TRUE(eventually([&] { return self.lan->handshakesForTest() == 2; }));
    excess.connect(self.lan->port());
    EXPECT_TRUE(excess.closedByPeer());  // at once: no time passes on the clock
    EXPECT_EQ(self.lan->handshakesForTest(), 2);
  }
  // Connections that go away free their places.
  ASSERT_TRUE(eventually([&] { return self.lan->handshakesForTest() == 0; }));

  // A connection that never speaks ends at its handshake deadline, 15 s after it was accepted
  // (the clock has not moved since): await the deadline's timer, the only one, then pass the
  // deadline by its last millisecond.
  Silent silent;
  silent.connect(self.lan->port());
  ASSERT_TRUE(
      eventually([&] { return self.lan->handshakesForTest() == 1 && clock.pendingTimers() == 1; }));
  clock.advance(kSecureHandshakeLimit - 1ms);
  EXPECT_EQ(self.lan->handshakesForTest(), 1);
  clock.advance(1ms);
  ASSERT_TRUE(eventually([&] { return self.lan->handshakesForTest() == 0; }));
  EXPECT_TRUE(silent.closedByPeer());
  EXPECT_FALSE(self.rig.eng->link(""));
}

// A stranger holding 40 silent connections from one address gets a few handshake places; the
// rest are closed at once (logged once), and the account's own device still links.
TEST_F(LanNetTest, OneAddressHoldsAFewHandshakesAndOthersStillLink) {
  LogCapture log;
  LanRig self(clock, seeds[0], "Self");
  LanRig peer(clock, seeds[1], "Peer");
  ASSERT_TRUE(self.start().has_value());
  self.list({&peer});
  ASSERT_TRUE(peer.start().has_value());
  peer.list({&self});
  std::vector<std::unique_ptr<Silent>> stranger;
  for (int i = 0; i < 40; i++) {
    stranger.push_back(std::make_unique<Silent>());
    stranger.back()->connect(self.lan->port(), "127.0.0.2");
  }
  auto closed = [&] {
    return std::count_if(stranger.begin(), stranger.end(),
                         [](const auto& s) { return s->closedNow(); });
  };
  ASSERT_TRUE(eventually([&] { return closed() == 40 - kMaxLanHandshakesPerSource; }));
  EXPECT_EQ(self.lan->handshakesFromForTest("127.0.0.2"), kMaxLanHandshakesPerSource);
  EXPECT_EQ(self.lan->handshakesForTest(), kMaxLanHandshakesPerSource);
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{
                "LAN listener: too many handshakes from 127.0.0.2, connection closed"});

  auto stop = Context::root(clock);
  auto r = dialTCP(peer.rig.eng, "127.0.0.1:" + std::to_string(self.lan->port()), self.rig.id(),
                   kLanDialTimeout, stop);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  ASSERT_TRUE(eventually([&] { return self.rig.eng->link(peer.rig.id()) != nullptr; }));
  EXPECT_EQ(self.lan->handshakesFromForTest("127.0.0.2"), kMaxLanHandshakesPerSource);
}

TEST_F(LanNetTest, StopDuringDialsAndHandshakes) {
  auto silentPeer = TcpListener::listen("127.0.0.1:0");  // connects, never answers
  ASSERT_TRUE(silentPeer.has_value());
  Silent a, b;
  LanRig self(clock, seeds[0], "Self");
  LanRig peer(clock, seeds[1], "Peer");
  int before = openFds();
  ASSERT_TRUE(self.start().has_value());
  self.list({&peer});
  a.connect(self.lan->port());
  b.connect(self.lan->port());
  ASSERT_TRUE(
      self.lan->heard(addr("127.0.0.1:1"), beaconOf(peer.rig.id(), (*silentPeer)->port()), false));
  ASSERT_TRUE(eventually([&] { return self.lan->handshakesForTest() == 2; }));
  ASSERT_TRUE(eventually([&] { return self.lan->tasksForTest() == 4; }));  // acceptor, 2, dial
  auto lan = self.lan;
  self.lan.reset();
  HangGuard guard([] { std::abort(); });
  self.rig.shutdown();  // no time passes on the clock: nothing ends by a deadline
  EXPECT_EQ(lan->tasksForTest(), 0u);
  EXPECT_EQ(lan->handshakesForTest(), 0);
  EXPECT_TRUE(a.closedByPeer());
  EXPECT_TRUE(b.closedByPeer());
  EXPECT_FALSE(lan->maybeDial(peer.rig.id()));
  lan.reset();
  EXPECT_EQ(openFds(), before);
}

TEST_F(LanNetTest, ForgedAndUnlistedDevicesNeverLink) {
  LogCapture log;
  LanRig self(clock, seeds[0], "Self");
  LanRig peer(clock, seeds[1], "Peer");
  LanRig forger(clock, seeds[2], "Forger");  // knows the account, is not on it
  ASSERT_TRUE(self.start().has_value());
  self.list({&peer});
  ASSERT_TRUE(forger.start().has_value());
  forger.list({&self, &peer});
  const std::string at = "127.0.0.1:" + std::to_string(forger.lan->port());

  // A beacon with the listed peer's ID makes a sighting at the forger; the dial to it is
  // refused in the handshake and logged, and repeated no sooner than 5 s later.
  auto forged = beaconOf(peer.rig.id(), forger.lan->port());
  const std::string line = "LAN dial to Peer at " + at + ": ";
  int want = 0;
  for (Duration step : {0s, 3s, 2s}) {
    clock.advance(step);
    bool dialled = self.lan->heard(addr("127.0.0.1:9"), forged, false);
    EXPECT_EQ(dialled, step != 3s);
    want += dialled;
    ASSERT_TRUE(eventually([&] { return log.count(line) == want; }))
        << testing::PrintToString(log.messages());
  }
  for (const auto& m : log.messages()) {
    if (m.starts_with(line)) {
      EXPECT_NE(m.find(forger.rig.id()), std::string::npos) << m;
    }
  }

  // The forger's own dial, expecting this device, is refused by it.
  auto stop = Context::root(clock);
  auto r = dialTCP(forger.rig.eng, "127.0.0.1:" + std::to_string(self.lan->port()), self.rig.id(),
                   kLanDialTimeout, stop);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, Code::Protocol) << r.error().text();
  EXPECT_FALSE(self.rig.eng->link(peer.rig.id()));
  EXPECT_FALSE(self.rig.eng->link(forger.rig.id()));
  EXPECT_FALSE(forger.rig.eng->link(self.rig.id()));
  EXPECT_EQ(log.count("linked to"), 0);
}

TEST_F(LanNetTest, ListedIDWithAnotherKeyNeverLinks) {
  LogCapture log;
  LanRig self(clock, seeds[0], "Self");
  LanRig peer(clock, seeds[1], "Peer");
  LanRig other(clock, seeds[2], "Other");
  self.recordDials();
  ASSERT_TRUE(self.start().has_value());
  ASSERT_TRUE(peer.start().has_value());
  // Self's list names the peer's ID with another device's key (a device ID is derived from its
  // key, so no device can present both); the peer lists self as it is.
  Device wrong = peer.rig.device("Peer");
  wrong.Pub = other.rig.device("Other").Pub;
  self.rig.eng->SetDevices({self.rig.device("Self"), wrong});
  peer.list({&self});

  // The peer's genuine beacon counts as from an unlisted device: no sighting, no dial.
  EXPECT_FALSE(
      self.lan->heard(addr("127.0.0.1:9"), beaconOf(peer.rig.id(), peer.lan->port()), false));
  EXPECT_EQ(self.lan->sightingsForTest(), 0u);
  EXPECT_EQ(self.lan->triesForTest(), 0u);

  // The peer's own dial to self is refused by self's peer check.
  auto stop = Context::root(clock);
  auto r = dialTCP(peer.rig.eng, "127.0.0.1:" + std::to_string(self.lan->port()), self.rig.id(),
                   kLanDialTimeout, stop);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, Code::Protocol) << r.error().text();
  EXPECT_FALSE(self.rig.eng->link(peer.rig.id()));
  EXPECT_FALSE(peer.rig.eng->link(self.rig.id()));
  EXPECT_EQ(self.dialList(), std::vector<std::string>{});
  EXPECT_EQ(log.count("linked to"), 0);
}

}  // namespace
}  // namespace qmr
