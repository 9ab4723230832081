// NAT discovery on the transport's own socket: scripted STUN responders on loopback, a fake
// resolver for every name, injected interfaces and a fake port mapper. Nothing leaves
// loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/net/nat64.h"
#include "core/net/udp_net.h"
#include "tests/support/await.h"
#include "tests/support/engine_rig.h"
#include "tests/support/fake_resolver.h"
#include "tests/support/log_capture.h"
#include "tests/support/stun_responder.h"

namespace qmr {
namespace {

using namespace std::chrono_literals;

// A text that does not parse fails the test but still returns a value, so the test runs on and
// reports the text at fault.
SockAddr addr(const std::string& hostPort) {
  auto a = parseSockAddr(hostPort);
  EXPECT_TRUE(a.has_value()) << hostPort;
  return a ? *a : SockAddr{};
}

IP ip(const std::string& text) {
  auto i = IP::parse(text);
  EXPECT_TRUE(i.has_value()) << text;
  return i ? *i : IP{};
}

// A port mapper with fixed answers: port 5000 for "udp" and 443 for any other protocol, so gather
// has one mapping of each kind to report. It counts its close() calls for the shutdown check.
class FakeMapper final : public UdpMapper {
 public:
  // Blocks until the context ends, as a mapper with nothing to do.
  void run(const std::shared_ptr<Context>& ctx) override { ctx->wait(); }
  std::string external(std::string_view proto) const override {
    return proto == "udp" ? "198.51.100.9:5000" : "198.51.100.9:443";
  }
  std::string Status() const override { return "pcp"; }
  void close() override { closed++; }
  std::atomic<int> closed{0};
};

// One engine with only the UDP transport, bound to 127.0.0.1, asking `servers`.
class NatRig {
 public:
  // `engineClock` is the clock the engine runs on. Tests that wait on real sockets pass
  // realClock() and leave the fake one unused; the cache test passes the same fake clock twice.
  NatRig(FakeClock& clock, Clock* engineClock, std::vector<std::string> servers)
      : rig(clock, 7, "Nat") {
    rig.opt.clock = engineClock;
    rig.opt.STUNServers = std::move(servers);
    // Port 0 lets the system pick a free port, which tests read back through port().
    test.port = 0;
    test.bindHost = "127.0.0.1";
    test.resolver = resolver;
  }
  // The engine is stopped before the members it was given, such as the resolver, are destroyed.
  ~NatRig() { rig.shutdown(); }

  // Starts the engine with the test transport in place. Changes to `test` and the resolver's
  // answers have to be made before this call.
  std::shared_ptr<udpNet> start(MakeUdpMapper m = {}) {
    rig.opt.UDPPort = 1;
    rig.opt.seams.startUDP = startUDPForTest(test, std::move(m));
    rig.start();
    // The engine hands out its transport by a base type; the tests need the concrete one to call
    // probeNAT, gather and handlePacket directly.
    udp = std::dynamic_pointer_cast<udpNet>(rig.eng->udp());
    EXPECT_TRUE(udp);
    return udp;
  }

  EngineRig rig;
  std::shared_ptr<FakeResolver> resolver = std::make_shared<FakeResolver>();
  UdpTestOptions test;
  std::shared_ptr<udpNet> udp;
};

// Keeps the order of the candidates, so comparing the result checks their order too.
std::vector<std::string> texts(const std::vector<Cand>& cands, const std::string& kind) {
  std::vector<std::string> out;
  for (const auto& c : cands) {
    if (c.T == kind) out.push_back(c.A);
  }
  return out;
}

// Each server reports a chosen address, the request's own source ("own"), or nothing
// ("silent"); a server named "hang" never resolves.
TEST(ProbeNAT, ClassifiesWhatTheServersReport) {
  struct Case {
    std::string name;
    std::vector<std::string> reports;  // one per server, on 127.0.0.1, 127.0.0.2, ...
    std::string kind;
    std::string public4;
    std::vector<int> ports;          // 0 stands for the socket's own port
    std::vector<std::string> srflx;  // "own" stands for 127.0.0.1 at the socket's port
    std::vector<std::string> pred;   // the "pred" candidates gather then adds
  };
  // One answer leaves nothing to compare, hence "unknown". Two equal answers are "easy", two
  // different ports "hard". The ports 40000 and 40002 give a step of 2, so the predictions run on
  // from 40004 to 40026, twelve in all; a falling pair gives none.
  const Case cases[] = {
      {"one server cannot tell easy from hard",
       {"203.0.113.5:40000"},
       "unknown",
       "203.0.113.5",
       {40000},
       {"203.0.113.5:40000"},
       {}},
      {"two servers see the same address",
       {"203.0.113.5:40000", "203.0.113.5:40000"},
       "easy",
       "203.0.113.5",
       {40000, 40000},
       {"203.0.113.5:40000"},
       {}},
      {"two servers see ports two apart",
       {"203.0.113.5:40000", "203.0.113.5:40002"},
       "hard",
       "203.0.113.5",
       {40000, 40002},
       {"203.0.113.5:40000", "203.0.113.5:40002"},
       {"203.0.113.5:40004", "203.0.113.5:40006", "203.0.113.5:40008", "203.0.113.5:40010",
        "203.0.113.5:40012", "203.0.113.5:40014", "203.0.113.5:40016", "203.0.113.5:40018",
        "203.0.113.5:40020", "203.0.113.5:40022", "203.0.113.5:40024", "203.0.113.5:40026"}},
      {"a step down predicts nothing",
       {"203.0.113.5:40002", "203.0.113.5:40000"},
       "hard",
       "203.0.113.5",
       {40002, 40000},
       {"203.0.113.5:40002", "203.0.113.5:40000"},
       {}},
      {"our own address and port, one server", {"own"}, "open", "127.0.0.1", {0}, {"own"}, {}},
      {"a silent server", {"silent"}, "unknown", "", {}, {}, {}},
      {"a name that never resolves", {"hang"}, "unknown", "", {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<StunResponder>> servers;
    std::vector<std::string> names;
    for (size_t i = 0; i < c.reports.size(); ++i) {
      if (c.reports[i] == "hang") {
        names.push_back("stun.hang.test:3478");
        continue;
      }
      auto r = std::make_unique<StunResponder>("127.0.0." + std::to_string(i + 1));
      if (c.reports[i] == "silent") {
        r->setSilent(true);
      } else if (c.reports[i] != "own") {
        // For "own" nothing is set, and the responder reports the source address of the request.
        r->setMapped(addr(c.reports[i]));
      }
      names.push_back(r->hostPort());
      servers.push_back(std::move(r));
    }
    FakeClock unused;
    NatRig n(unused, &realClock(), names);
    n.resolver->hang("stun.hang.test");
    auto u = n.start();
    ASSERT_TRUE(u);
    std::string own = "127.0.0.1:" + std::to_string(u->port());
    auto began = std::chrono::steady_clock::now();
    natInfo got = u->probeNAT(Context::root());
    // The hanging name and the silent server must not hold the probe beyond its limit; the extra
    // half second is slack for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - began, kProbeLimit + 500ms);
    EXPECT_EQ(toText(got.Kind), c.kind);
    EXPECT_EQ(got.Public4, c.public4);
    std::vector<int> ports;
    // The socket's port is not known before the start, so the table's 0 is replaced here.
    for (int p : c.ports) ports.push_back(p == 0 ? u->port() : p);
    EXPECT_EQ(got.Ports, ports);
    std::vector<std::string> srflx;
    for (const auto& s : c.srflx) srflx.push_back(s == "own" ? own : s);
    EXPECT_EQ(got.Srflx, srflx);
    EXPECT_EQ(u->natForSnapshot().first, c.kind);

    // An "unknown" result is cached as well: only the unprobed kind, or age, makes probeNAT ask
    // again.
    auto [cands, again] = u->gather(Context::root());
    EXPECT_EQ(again, got) << "gather probes within the cache";
    EXPECT_EQ(texts(cands, "srflx"), srflx);
    EXPECT_EQ(texts(cands, "pred"), c.pred);
    for (const auto& r : servers) EXPECT_LE(r->requests(), kStunTries);
  }
}

// Time on the fake clock moves only by advance(), so no retry falls due while the answers are on
// their way. Each probe therefore costs exactly one request per server, and the totals 2, 4 and 6
// count the probes.
TEST(ProbeNAT, CachesFor45SecondsOnTheEngineClockUntilForgotten) {
  StunResponder a("127.0.0.1"), b("127.0.0.2");
  a.setMapped(addr("203.0.113.5:40000"));
  b.setMapped(addr("203.0.113.5:40000"));
  FakeClock clock;
  NatRig n(clock, &clock, {a.hostPort(), b.hostPort()});
  auto u = n.start();
  ASSERT_TRUE(u);
  EXPECT_EQ(u->natForSnapshot().first, "") << "nothing probed yet";
  auto stop = Context::root(clock);
  EXPECT_EQ(toText(u->probeNAT(stop).Kind), "easy");
  EXPECT_EQ(a.requests() + b.requests(), 2);

  clock.advance(44s);
  EXPECT_EQ(toText(u->probeNAT(stop).Kind), "easy");
  EXPECT_EQ(a.requests() + b.requests(), 2) << "answered from the cache";

  // 44 s and 1 s make 45 s. The cache holds while the age is below its limit, so at exactly 45 s
  // the servers are asked again. The changed port shows that the result is new.
  clock.advance(1s);
  b.setMapped(addr("203.0.113.5:40002"));
  EXPECT_EQ(toText(u->probeNAT(stop).Kind), "hard") << "45 s after the probe the servers are asked";
  EXPECT_EQ(a.requests() + b.requests(), 4);

  // The clock stands still here, so it is the reset kind, not age, that causes the next probe.
  u->forgetNAT();
  EXPECT_EQ(u->natForSnapshot().first, "");
  b.setMapped(addr("203.0.113.5:40000"));
  EXPECT_EQ(toText(u->probeNAT(stop).Kind), "easy") << "forgotten: asked again at once";
  EXPECT_EQ(a.requests() + b.requests(), 6);
}

TEST(ProbeNAT, NoServersGiveUnknownWithoutSendingAnything) {
  FakeClock unused;
  NatRig n(unused, &realClock(), {});
  auto u = n.start();
  ASSERT_TRUE(u);
  natInfo got = u->probeNAT(Context::root());
  EXPECT_EQ(toText(got.Kind), "unknown");
  EXPECT_TRUE(got.Srflx.empty());
  // The NAT64 lookup does not run on the test's thread, so its request has to be waited for.
  ASSERT_TRUE(eventually([&] { return !n.resolver->asked().empty(); }));
  EXPECT_EQ(n.resolver->asked(), std::vector<std::string>{"AAAA ipv4only.arpa"})
      << "only the NAT64 name is looked up";
}

// A Binding success for `id` reporting `mapped` (IPv4) in XOR-MAPPED-ADDRESS.
std::vector<uint8_t> success(std::span<const uint8_t> request, const std::string& mapped) {
  SockAddr m = addr(mapped);
  const auto* in = reinterpret_cast<const sockaddr_in*>(m.get());
  // The 20-byte STUN header is copied from the request to keep the magic cookie and the
  // transaction ID, by which the answer finds its query.
  std::vector<uint8_t> b(request.begin(), request.begin() + 20);
  // Type 0x0101 is a Binding success. The length 12 covers the one attribute: 4 bytes of header
  // and 8 of value.
  b[0] = 0x01;
  b[1] = 0x01;
  b[2] = 0;
  b[3] = 12;
  // The port is XORed with the upper half of the magic cookie: 40000 is 0x9C40 and becomes 0xBD52.
  uint16_t port = m.port() ^ 0x2112;
  const auto* a = reinterpret_cast<const uint8_t*>(&in->sin_addr);
  std::vector<uint8_t> attr = {0x00, 0x20, 0, 8, 0, 1, uint8_t(port >> 8), uint8_t(port)};
  // Bytes 4 to 7 of the header are the cookie, which masks the IPv4 address byte by byte.
  for (int k = 0; k < 4; ++k) attr.push_back(a[k] ^ b[4 + k]);
  b.insert(b.end(), attr.begin(), attr.end());
  return b;
}

TEST(HandlePacket, DeliversOneAnswerPerQueryAndDropsTheRest) {
  FakeClock unused;
  NatRig n(unused, &realClock(), {});
  auto u = n.start();
  ASSERT_TRUE(u);
  SockAddr from = addr("127.0.0.1:3478");
  int sends = 0;
  // The answers are fed in from inside the send callback, before stunQuery begins to wait. That
  // works because the query is registered before the first send and its slot holds one answer.
  auto got = u->stunQuery(Context::root(), from, [&](auto req, const SockAddr&) {
    sends++;
    auto other = std::vector<uint8_t>(req.begin(), req.end());
    // Byte 19 is the last of the transaction ID, so no waiting query matches this answer.
    other[19] ^= 1;  // another transaction
    u->handlePacket(success(other, "198.51.100.1:1"), from);
    auto first = success(req, "203.0.113.5:40000");
    u->handlePacket(first, from);
    u->handlePacket(success(req, "198.51.100.2:2"), from);  // the slot is full: dropped
    auto bad = first;
    // With the top bit set, handlePacket returns at its first check.
    bad[0] |= 0x80;  // not STUN
    u->handlePacket(bad, from);
  });
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->str(), "203.0.113.5:40000");
  // The answer was already in the slot when the wait began, so no second try was due.
  EXPECT_EQ(sends, 1);

  // A query whose stop ends before any answer gives stop's error.
  auto silent =
      u->stunQuery(Context::withTimeout(Context::root(), 50ms), from, [](auto, const SockAddr&) {});
  ASSERT_FALSE(silent.has_value());
  // The deadline's own error must come through, not the "no STUN reply" of a query that used up
  // its tries.
  EXPECT_EQ(silent.error().code, Code::Timeout);
  EXPECT_TRUE(silent.error().is(errDeadlineExceeded));
}

// The root context does not end, so the query runs through its tries in real time and reports
// Unavailable instead of a time-out.
TEST(StunQuery, TriesThreeTimesThenGivesUp) {
  FakeClock unused;
  NatRig n(unused, &realClock(), {});
  auto u = n.start();
  ASSERT_TRUE(u);
  int sends = 0;
  auto got =
      u->stunQuery(Context::root(), addr("127.0.0.1:9"), [&](auto, const SockAddr&) { sends++; });
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code, Code::Unavailable);
  EXPECT_EQ(got.error().text(), "no STUN reply");
  EXPECT_EQ(sends, 3);
}

TEST(Gather, OwnAddressesThenTheRoutersForwards) {
  FakeClock unused;
  NatRig n(unused, &realClock(), {});
  // Replaces the machine's real interfaces, which would make the expected list differ from host to
  // host.
  n.test.interfaces = [] {
    return std::vector<IfAddr>{
        {"lo", true, true, ip("127.0.0.1"), ip("255.0.0.0")},
        {"eth0", true, false, ip("10.0.0.5"), ip("255.0.0.0")},
        {"eth0", true, false, ip("fe80::1"), std::nullopt},
        {"eth0", true, false, ip("2001:db8::5"), std::nullopt},
    };
  };
  auto mapper = std::make_shared<FakeMapper>();
  // The factory returns the test's own mapper, which stays readable after the engine has shut
  // down.
  auto u = n.start([mapper](const std::shared_ptr<udpNet>&) { return mapper; });
  ASSERT_TRUE(u);
  auto [cands, nat] = u->gather(Context::root());
  std::string p = std::to_string(u->port());
  // The loopback and link-local addresses are left out. The order is gather's own: interface
  // addresses first, then the router's mappings; with no STUN servers there is nothing between
  // them.
  std::vector<Cand> want = {
      {"10.0.0.5:" + p, "host"},
      {"[2001:db8::5]:" + p, "v6"},
      {"198.51.100.9:5000", "map"},
      {"198.51.100.9:443", "tcpmap"},
  };
  EXPECT_EQ(cands, want);
  EXPECT_EQ(toText(nat.Kind), "unknown");
  EXPECT_EQ(u->portMapStatus(), "pcp");
  // Shut down here to see the effect; the rig's destructor calls shutdown() a second time, which
  // must do no harm.
  n.rig.shutdown();
  EXPECT_EQ(mapper->closed, 1) << "closing the transport closes its mapper";
}

TEST(NAT64, PrefixFromTheResolverThenSynthesis) {
  LogCapture log;
  FakeClock unused;
  NatRig n(unused, &realClock(), {});
  n.resolver->set(kNAT64Name, true, std::vector<IP>{ip("64:ff9b::c000:aa")});
  auto u = n.start();
  ASSERT_TRUE(u);
  // The prefix is stored, then logged.
  ASSERT_TRUE(eventually([&] { return log.count("NAT64 prefix") > 0; }));
  EXPECT_TRUE(u->natForSnapshot().second);
  auto six = u->synth64(addr("192.0.2.1:40000"));
  ASSERT_TRUE(six.has_value());
  EXPECT_EQ(six->str(), "[64:ff9b::c000:201]:40000");
  // An address that is already IPv6 needs no synthesis and gives nothing.
  EXPECT_FALSE(u->synth64(addr("[2001:db8::1]:1")).has_value());
  EXPECT_EQ(log.count("NAT64 prefix 64:ff9b::/96"), 1);
}

TEST(NAT64, NoWellKnownAnswerLeavesItUnset) {
  LogCapture log;
  FakeClock unused;
  NatRig n(unused, &realClock(), {});
  // This answer does not end in a well-known IPv4 address, so no prefix can be read from it.
  n.resolver->set(kNAT64Name, true, std::vector<IP>{ip("2001:db8::1")});
  auto u = n.start();
  ASSERT_TRUE(u);
  ASSERT_TRUE(eventually([&] { return n.resolver->asked().size() == 1; }));
  EXPECT_FALSE(u->synth64(addr("192.0.2.1:1")).has_value());
  EXPECT_EQ(log.count("NAT64 prefix"), 0);
}

}  // namespace
}  // namespace qmr
