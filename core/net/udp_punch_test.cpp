// The punch side of a real UDP transport on 127.0.0.1: probes from a plain socket reach (or
// do not reach) a filed session through the transport's reader, and connect files its session
// for exactly as long as the attempt runs.
#include "core/net/udp_punch.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/account/encoding.h"
#include "core/net/service.h"
#include "core/net/udp_net.h"
#include "tests/support/await.h"
#include "tests/support/engine_rig.h"
#include "tests/support/fake_resolver.h"

namespace qmr {
namespace {

using namespace std::chrono_literals;

// A session stand-in that records the probes the transport hands it.
class ProbeRecorder final : public PunchEntry {
 public:
  ProbeRecorder(std::string peer, SessionID sid, std::vector<uint8_t> key)
      : peer(std::move(peer)), sid(qmr::sidText(sid)), key(std::move(key)) {}
  const std::string& peerID() const override { return peer; }
  const std::string& sidText() const override { return sid; }
  bool initiator() const override { return true; }
  bool checkMAC(const ParsedProbe& p) const override { return probeTagOK(p, key); }
  void onProbe(const ParsedProbe& p, const SockAddr& from) override {
    std::lock_guard g(m);
    got.push_back({p.kind, from.str()});
  }
  bool deliver(const sigMsg&) override { return false; }
  void finish() override {}

  struct Seen {
    uint8_t kind;
    std::string from;
  };
  std::vector<Seen> seen() {
    std::lock_guard g(m);
    return got;
  }

 private:
  const std::string peer, sid;
  const std::vector<uint8_t> key;
  std::mutex m;
  std::vector<Seen> got;
};

// The coordination service as the engine sees it: keeps what is sent.
class RecordingHub final : public Hub {
 public:
  void close() override {}
  Result<> send(const std::string& to, const std::string& payload) override {
    std::lock_guard g(m);
    sent.push_back({to, payload});
    return {};
  }
  std::vector<std::pair<std::string, std::string>> all() {
    std::lock_guard g(m);
    return sent;
  }
  // The signals of type `t` sent so far.
  std::vector<sigMsg> of(const std::string& t) {
    std::vector<sigMsg> out;
    for (auto& [to, payload] : all()) {
      auto m = decodeSigMsg(payload);
      if (m && m->T == t) out.push_back(*m);
    }
    return out;
  }

 private:
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> sent;
};

// The punch sessions' TCP dials as the transport starts them: each hangs until its context
// (the session's) ends.
struct DialLog {
  std::mutex m;
  int now = 0, most = 0, started = 0;
  std::map<std::string, int> byPeer, mostByPeer;  // device -> dials hanging now / at most
  std::set<std::string> addresses;
  std::shared_ptr<Context> last;  // the last dial's context

  Result<> dial(const std::string& address, const std::string& peer,
                const std::shared_ptr<Context>& stop) {
    {
      std::lock_guard g(m);
      started++;
      most = std::max(most, ++now);
      mostByPeer[peer] = std::max(mostByPeer[peer], ++byPeer[peer]);
      addresses.insert(address);
      last = stop;
    }
    stop->wait();
    std::lock_guard g(m);
    now--;
    byPeer[peer]--;
    return *stop->err();
  }
  template <class T>
  T read(T DialLog::*field) {
    std::lock_guard g(m);
    return this->*field;
  }
};

// One engine on the real clock with its UDP transport on 127.0.0.1 and nothing reaching
// beyond: no STUN server, a fake resolver, one documentation address as its interface (a
// host candidate no datagram can reach from a socket bound to loopback).
class PunchRig : public testing::Test {
 protected:
  void SetUp() override {
    rig.cfg->account = Account{"demo-account", "email", "", false};
    rig.opt.clock = &realClock();
    rig.opt.STUNServers.emplace();
    UdpTestOptions t;
    t.port = 0;
    t.bindHost = "127.0.0.1";
    t.resolver = std::make_shared<FakeResolver>();
    t.punchTCPDial = [log = dials](const std::string& address, const std::string& peer,
                                   const std::shared_ptr<Context>& stop) {
      return log->dial(address, peer, stop);
    };
    t.interfaces = [] {
      return std::vector<IfAddr>{
          {"eth0", true, false, IP::parse("192.0.2.10"), IP::parse("255.255.255.0")}};
    };
    rig.opt.UDPPort = 1;
    rig.opt.seams.startUDP = startUDPForTest(t);
    rig.make();
    ASSERT_TRUE(rig.eng->Start().has_value());
    udp = std::dynamic_pointer_cast<udpNet>(rig.eng->udp());
    ASSERT_TRUE(udp);
  }
  void TearDown() override { rig.shutdown(); }

  PunchTable& table() { return udp->punchForTest().tableForTest(); }
  void attemptAndFloodThenEnd(const std::function<void()>& end);
  SockAddr udpAddr() { return *parseSockAddr("127.0.0.1:" + std::to_string(udp->port())); }

  std::shared_ptr<DialLog> dials = std::make_shared<DialLog>();
  FakeClock unused;  // the rig wants one; this engine runs on the real clock
  EngineRig rig{unused, 1, "Self"};
  std::shared_ptr<udpNet> udp;
};

class PlainSocket {
 public:
  PlainSocket() : fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    auto a = *parseSockAddr("127.0.0.1:0");
    EXPECT_EQ(::bind(fd.get(), a.get(), a.len), 0);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
    addr = sockAddrFrom(reinterpret_cast<sockaddr*>(&ss), len);
  }
  void send(const std::vector<uint8_t>& d, const SockAddr& to) {
    EXPECT_EQ(::sendto(fd.get(), d.data(), d.size(), 0, to.get(), to.len), ssize_t(d.size()));
  }
  Fd fd;
  SockAddr addr;
};

TEST_F(PunchRig, OnlyAValidProbeOfAFiledSessionReachesIt) {
  const std::string peer = "peerpeerpeerpeer";
  auto [sid, sidStr] = randSID();
  auto [otherSID, otherStr] = randSID();
  std::vector<uint8_t> key(24, 7), wrongKey(24, 8);
  auto rec = std::make_shared<ProbeRecorder>(peer, sid, key);
  ASSERT_TRUE(table().file(rec));

  auto flipped = makeProbe(kProbePing, sid, peer, key);
  flipped.back() ^= 1;
  auto shortOne = makeProbe(kProbePing, sid, peer, key);
  shortOne.resize(29);
  struct Case {
    std::string name;
    std::vector<uint8_t> datagram;
  };
  const Case dropped[] = {
      {"the wrong key", makeProbe(kProbePing, sid, peer, wrongKey)},
      {"another sender", makeProbe(kProbePing, sid, "strangerstranger", key)},
      {"an unknown session", makeProbe(kProbePing, otherSID, peer, key)},
      {"one flipped byte", flipped},
      {"29 bytes", shortOne},
  };
  PlainSocket s;
  for (const auto& c : dropped) s.send(c.datagram, udpAddr());
  // The reader takes datagrams in order: once the valid pong is seen, every case above has
  // been handled before it.
  s.send(makeProbe(kProbePong, sid, peer, key), udpAddr());
  ASSERT_TRUE(eventually([&] { return !rec->seen().empty(); }, 10s));
  auto seen = rec->seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].kind, kProbePong);
  EXPECT_EQ(seen[0].from, s.addr.str());
}

TEST_F(PunchRig, ConnectFilesItsSessionUntilTheAttemptEnds) {
  const std::string peer = "peerpeerpeerpeer";
  // Without a hub the offer cannot go: the attempt ends with that error, nothing left filed.
  auto r = udp->connect(peer, 60s, nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errNotConnected)) << r.error().text();
  EXPECT_EQ(r.error().code, Code::Unavailable);
  EXPECT_EQ(table().size(), 0u);

  auto hub = std::make_shared<RecordingHub>();
  rig.eng->setHub(hub);
  struct Case {
    std::string name;
    Duration limit;
    bool cancel;  // ends the attempt through `stop`; else the limit ends it
    Code want;
  };
  const Case cases[] = {
      {"stop cancelled", 60s, true, Code::Cancelled},
      {"the limit passes", 1500ms, false, Code::Timeout},
  };
  size_t offers = 0;
  for (const auto& c : cases) {
    auto stop = Context::root();
    auto done = std::async(std::launch::async, [&] { return udp->connect(peer, c.limit, stop); });
    ASSERT_TRUE(eventually([&] { return hub->of("offer").size() == offers + 1; }, 10s)) << c.name;
    auto offer = hub->of("offer").back();
    offers++;
    EXPECT_EQ(decodeBase64UrlNoPad(offer.Key)->size(), 24u) << c.name;
    ASSERT_FALSE(offer.C.empty()) << c.name;
    EXPECT_EQ(offer.C[0].A, "192.0.2.10:" + std::to_string(udp->port())) << c.name;
    auto s = table().find(offer.SID);
    ASSERT_TRUE(s) << c.name;
    EXPECT_TRUE(s->initiator()) << c.name;
    EXPECT_EQ(s->peerID(), peer) << c.name;
    if (c.cancel) stop->cancel();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << c.name;
    auto got = done.get();
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().code, c.want) << c.name << ": " << got.error().text();
    EXPECT_EQ(table().size(), 0u) << c.name;
  }
}

TEST_F(PunchRig, AResponderWithTheServiceGoneEndsAtItsAnswer) {
  // The offer came in just before the service connection was lost: no hub to answer through.
  ASSERT_EQ(rig.eng->getHub(), nullptr);
  size_t idle = 0;
  ASSERT_TRUE(
      eventually([&] { return (idle = udp->tasksForTest()) <= 2; }, 10s));  // acceptor, reader
  auto [sid, sidStr] = randSID();
  sigMsg offer{"offer", sidStr, base64UrlNoPad(std::vector<uint8_t>(24, 5)), {}, {}};
  EXPECT_EQ(udp->punchForTest().onSignal("peerpeerpeerpeer", encodeSigMsg(offer)),
            SigOutcome::Started);
  EXPECT_TRUE(udp->offeredWithin("peerpeerpeerpeer", 10min));
  EXPECT_TRUE(eventually([&] { return table().size() == 0 && udp->tasksForTest() == idle; }, 10s))
      << table().size() << " sessions, " << udp->tasksForTest() << " tasks";
}

// An attempt of this side under way and a device flooding offers, ended by `end` (the
// transport closing, the engine stopping): the attempt returns errClosed at once, the table is
// empty, no task of the transport is left, and later offers start nothing.
void PunchRig::attemptAndFloodThenEnd(const std::function<void()>& end) {
  auto hub = std::make_shared<RecordingHub>();
  rig.eng->setHub(hub);
  auto done = std::async(std::launch::async,
                         [&] { return udp->connect("peerpeerpeerpeer", 60s, nullptr); });
  ASSERT_TRUE(eventually([&] { return hub->of("offer").size() == 1; }, 10s));

  // One responder per device: each newer offer finishes the older one.
  const std::string flooder = "floodfloodflood0";
  std::vector<uint8_t> key(24, 3);
  for (int i = 0; i < 100; i++) {
    auto [sid, sidStr] = randSID();
    sigMsg offer{"offer", sidStr, base64UrlNoPad(key), {{"127.0.0.1:9", "host"}}, {}};
    udp->onSignal(flooder, encodeSigMsg(offer));
  }
  EXPECT_EQ(table().size(), 2u);  // the attempt above and the flooder's newest responder
  EXPECT_TRUE(udp->offeredWithin(flooder, 10min));
  EXPECT_FALSE(udp->offeredWithin("peerpeerpeerpeer", 10min));
  ASSERT_TRUE(eventually([&] { return hub->of("answer").size() >= 1; }, 10s));

  // Replaced responders end with their session instead of queueing a priming burst each
  // (30 ms apiece, one after another): the end does not wait for 100 of them.
  auto started = std::chrono::steady_clock::now();
  end();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  auto r = done.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errClosed)) << r.error().text();
  EXPECT_EQ(r.error().code, Code::Cancelled);
  EXPECT_EQ(r.error().message, "use of closed network connection");
  EXPECT_EQ(table().size(), 0u);
  EXPECT_EQ(udp->tasksForTest(), 0u);
  auto [sid, sidStr] = randSID();
  udp->onSignal(flooder, encodeSigMsg({"offer", sidStr, base64UrlNoPad(key), {}, {}}));
  EXPECT_EQ(table().size(), 0u);
  EXPECT_EQ(udp->tasksForTest(), 0u);
}

TEST_F(PunchRig, ClosingTheTransportEndsEverySessionAtOnce) {
  attemptAndFloodThenEnd([&] { udp->close(); });
}

TEST_F(PunchRig, StoppingTheEngineEndsEverySessionAtOnce) {
  attemptAndFloodThenEnd([&] { rig.eng->Stop(); });
}

// Devices of the account flooding offers, each naming 64 TCP candidates, this computer's own
// addresses among them: the transport holds at most kMaxPunchTCPDials dials (a session at
// most kMaxSessionTCPDials), never to a loopback, unspecified or multicast address; a replaced
// session's dials end with it; the threads stay few.
TEST_F(PunchRig, AnOfferFloodHoldsFewDialsAndThreads) {
  auto hub = std::make_shared<RecordingHub>();
  rig.eng->setHub(hub);
  std::vector<Cand> cands = {{"127.0.0.1:47781", "tcp"},
                             {"[::1]:47781", "tcp"},
                             {"[::ffff:127.0.0.9]:47781", "tcpmap"},
                             {"0.0.0.0:47781", "tcp"},
                             {"224.0.0.251:47781", "tcp"}};
  for (int i = 1; cands.size() < kMaxSignalCands; i++) {
    cands.push_back({fmt::format("198.51.100.{}:47781", i), "tcp"});
  }
  constexpr int kDevices = 10, kRounds = 15;  // 150 offers
  std::vector<uint8_t> key(24, 3);
  for (int round = 0; round < kRounds; round++) {
    for (int d = 0; d < kDevices; d++) {
      std::string from = fmt::format("flooder{:09d}", d);
      auto [sid, sidStr] = randSID();
      udp->onSignal(from, encodeSigMsg({"offer", sidStr, base64UrlNoPad(key), cands, {}}));
      udp->onSignal(from, encodeSigMsg({"go", sidStr, "", {}, {}}));
    }
  }
  EXPECT_EQ(table().size(), size_t(kDevices));
  ASSERT_TRUE(eventually([&] { return dials->read(&DialLog::now) == kMaxPunchTCPDials; }, 20s));
  // The replaced sessions' tasks have ended: what is left is bounded by the live sessions.
  const size_t bound = 2 + kDevices * 3 + kMaxPunchTCPDials;  // acceptor, reader; responder,
                                                              // pinger, dial starter; dials
  EXPECT_TRUE(eventually([&] { return udp->tasksForTest() <= bound; }, 20s))
      << udp->tasksForTest() << " tasks";
  EXPECT_EQ(dials->read(&DialLog::most), kMaxPunchTCPDials);
  for (auto& [peer, most] : dials->read(&DialLog::mostByPeer)) {
    EXPECT_LE(most, kMaxSessionTCPDials) << peer;
  }
  for (auto& a : dials->read(&DialLog::addresses)) {
    EXPECT_TRUE(a.starts_with("198.51.100.")) << a;
  }

  // A newer offer replaces a session: its dials end at once, not at the transport's end.
  std::string busy;
  for (auto& [peer, n] : dials->read(&DialLog::byPeer)) {
    if (n > 0) busy = peer;
  }
  ASSERT_FALSE(busy.empty());
  auto [sid, sidStr] = randSID();
  udp->onSignal(busy, encodeSigMsg({"offer", sidStr, base64UrlNoPad(key), {}, {}}));
  EXPECT_TRUE(eventually([&] { return dials->read(&DialLog::byPeer)[busy] == 0; }));
}

}  // namespace
}  // namespace qmr
