#include "core/net/connector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/utf8.h"
#include "core/net/udp_paths.h"
#include "core/sync/engine.h"
#include "core/sync/link_registry.h"
#include "tests/support/await.h"
#include "tests/support/engine_rig.h"
#include "tests/support/fake_link.h"
#include "tests/support/log_capture.h"

namespace qmr {
namespace {

using namespace std::chrono_literals;

// What the fakes were asked, in order.
struct Journal {
  std::mutex m;
  std::vector<std::string> events;
  void add(std::string e) {
    std::lock_guard g(m);
    events.push_back(std::move(e));
  }
  std::vector<std::string> get() {
    std::lock_guard g(m);
    return events;
  }
  void clear() {
    std::lock_guard g(m);
    events.clear();
  }
};

// The LAN transport as the connector sees it: sightings the test sets.
struct FakeLan : Transport {
  void close() override {}
  int port() const override { return 4242; }
  std::string lanAddr(const std::string& deviceID) const override {
    std::lock_guard g(m);
    auto it = seen.find(deviceID);
    return it == seen.end() ? "" : it->second;
  }
  void sight(const std::string& deviceID, std::string addr) {
    std::lock_guard g(m);
    seen[deviceID] = std::move(addr);
  }
  mutable std::mutex m;
  std::map<std::string, std::string> seen;
};

// The UDP transport with scripted answers.
struct FakeUdp : Transport, UdpPaths {
  explicit FakeUdp(Journal& j) : j(j) {}
  void close() override {}
  int port() const override { return 4343; }
  Result<> dialQUIC(const std::string& address, const std::string&,
                    const std::shared_ptr<Context>&) override {
    j.add("quic " + address);
    return quic;
  }
  void forgetNAT() override {
    forgets++;
    j.add("forget NAT");
  }
  bool offeredWithin(const std::string&, Duration window) override {
    j.add("offered? " +
          std::to_string(std::chrono::duration_cast<std::chrono::minutes>(window).count()) + "m");
    return offered;
  }
  Result<> connect(const std::string&, Duration limit, const std::shared_ptr<Context>&) override {
    j.add("punch " +
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + "s");
    return punch;
  }
  Journal& j;
  Result<> quic = fail(Code::Timeout, "no answer");
  Result<> punch = fail(Code::Timeout, "no answer");
  bool offered = false;
  std::atomic<int> forgets{0};
};

struct QuietHub : Hub {
  void close() override {}
  Result<> send(const std::string&, const std::string&) override { return {}; }
};

// Device seeds by ID: the test device sits between a smaller and a greater one.
struct Seeds {
  uint8_t lower, me, higher, relay1, relay2;
};
Seeds seedsAroundMe() {
  std::vector<uint8_t> s = {1, 2, 3, 4, 5};
  std::sort(s.begin(), s.end(),
            [](uint8_t a, uint8_t b) { return testIdentity(a)->id < testIdentity(b)->id; });
  return {s[0], s[1], s[2], s[3], s[4]};
}

class ConnectorTest : public testing::Test {
 protected:
  ConnectorTest() {
    opts.fingerprint = [this] {
      std::lock_guard g(fpMu);
      fpCalls++;
      return fp;
    };
    opts.dialLAN = [this](const std::shared_ptr<Engine>&, const std::string& addr,
                          const std::string&, const std::shared_ptr<Context>& stop) -> Result<> {
      j.add("lan " + addr);
      if (blockLAN) {
        // Stands in for a dial that only the stop signal ends.
        stop->waitUntil(clock.now() + 24h);
        return *stop->err();
      }
      return lanResult;
    };
    opts.relayCandidates = [this](Engine&, const std::string&) {
      j.add("candidates");
      return candidates;
    };
    opts.dialViaRelay = [this](const std::shared_ptr<Engine>& e, const std::shared_ptr<linkInfo>& r,
                               const std::string&) -> Result<> {
      j.add("relay via " + e->deviceName(r->peer()));
      auto it = relayResults.find(r->peer());
      return it == relayResults.end() ? Result<>(fail(Code::Unavailable, "no")) : it->second;
    };
  }

  // The fakes below answer the attempts: the engine's tasks end before they go.
  void TearDown() override { me.shutdown(); }

  // Starts the engine with the fake LAN transport and, when asked, the fake UDP transport and a
  // hub; the connector is made by hand (nothing runs its loop) unless `runLoop`.
  void start(bool withUdp, bool withHub = false, bool runLoop = false) {
    me.opt.LANPort = 1;
    me.opt.seams.startLAN =
        [l = lan](const std::shared_ptr<Engine>&) -> Result<std::shared_ptr<Transport>> {
      return std::shared_ptr<Transport>(l);
    };
    if (withUdp) {
      me.opt.UDPPort = 1;
      me.opt.seams.startUDP =
          [u = udp](const std::shared_ptr<Engine>&) -> Result<std::shared_ptr<Transport>> {
        return std::shared_ptr<Transport>(u);
      };
    }
    if (runLoop) me.opt.seams.makeConnector = makeConnectorForTest(opts);
    me.start();
    if (withHub) me.eng->setHub(std::make_shared<QuietHub>());
    me.eng->SetDevices({me.device("Me"), lower, higher, relay1, relay2});
    conn = runLoop ? std::dynamic_pointer_cast<connector>(me.eng->connector())
                   : connector::create(me.eng, opts);
    ASSERT_TRUE(conn);
  }

  // Registers a fake link to `peer` with `path` (the far end answers pings); returns this end.
  std::shared_ptr<FakeLink> linkTo(const std::string& peer, const Path& path) {
    auto ends =
        fakeLinkPair(clock, me.id(), peer, "link-" + peer + "-" + std::to_string(++links), path);
    far.push_back(std::make_unique<PingResponder>(ends.second));
    me.eng->addLink(ends.first);
    EXPECT_TRUE(me.eng->link(peer));
    return ends.first;
  }
  // An unregistered link entry to a relay candidate.
  std::shared_ptr<linkInfo> candidate(const Device& relay) {
    auto ends = fakeLinkPair(clock, me.id(), relay.ID, "cand-" + relay.Name, lanPath());
    spare.push_back(ends.second);
    return std::make_shared<linkInfo>(ends.first, clock, clock.now());
  }

  // Runs tryConnect on another thread, moving the clock past the punch lead wait when the
  // attempt sits in it. Returns the result and whether it waited.
  std::pair<bool, bool> tryConnect(const Device& d, bool linked) {
    auto f = std::async(std::launch::async, [&] { return conn->tryConnect(d, linked); });
    bool waited = false;
    bool done = eventually([&] {
      if (f.wait_for(0s) == std::future_status::ready) return true;
      auto ds = clock.waiterDeadlines();
      if (std::find(ds.begin(), ds.end(), clock.now() + kPunchLead) != ds.end()) {
        waited = true;
        clock.advance(kPunchLead);
      }
      return false;
    });
    EXPECT_TRUE(done);
    return {f.get(), waited};
  }

  // Awaits `cond` while the connector's loop runs, moving the clock only through the loop's
  // 100 ms pauses after a poke (no tick, back-off or punch wait passes on the way).
  template <class F>
  bool drive(F cond) {
    return eventually([&] {
      if (cond()) return true;
      for (Time t : clock.waiterDeadlines()) {
        if (t > clock.now() && t <= clock.now() + kPokePause) {
          clock.advance(t - clock.now());
          break;
        }
      }
      return false;
    });
  }

  // One pass, then waits until every attempt it started has ended.
  void passAndSettle() {
    conn->pass();
    EXPECT_TRUE(eventually([&] { return conn->runningForTest() == 0; }));
  }

  connState stateOf(const Device& d) {
    auto s = conn->stateForTest(d.ID);
    return s ? *s : connState{};
  }

  void setFingerprint(std::string v) {
    std::lock_guard g(fpMu);
    fp = std::move(v);
  }
  int fingerprintCalls() {
    std::lock_guard g(fpMu);
    return fpCalls;
  }

  Seeds seeds = seedsAroundMe();
  FakeClock clock;
  EngineRig me{clock, seeds.me, "Me"};
  Device lower = deviceOf(*testIdentity(seeds.lower), "Lower", true);
  Device higher = deviceOf(*testIdentity(seeds.higher), "Higher", true);
  Device relay1 = deviceOf(*testIdentity(seeds.relay1), "Relay One");
  Device relay2 = deviceOf(*testIdentity(seeds.relay2), "Relay Two");

  Journal j;
  std::shared_ptr<FakeLan> lan = std::make_shared<FakeLan>();
  std::shared_ptr<FakeUdp> udp = std::make_shared<FakeUdp>(j);
  ConnectorTestOptions opts;
  Result<> lanResult = fail(Code::Io, "dial tcp: connection refused");
  std::atomic<bool> blockLAN{false};
  std::vector<std::shared_ptr<linkInfo>> candidates;
  std::map<std::string, Result<>> relayResults;
  std::mutex fpMu;
  std::string fp = "192.168.1.10";
  int fpCalls = 0;
  int links = 0;
  std::vector<std::unique_ptr<PingResponder>> far;
  std::vector<std::shared_ptr<FakeLink>> spare;
  std::shared_ptr<connector> conn;
};

TEST(ConnectorRules, BackoffDoublesToHalfAnHour) {
  std::vector<int> got;
  Duration b{};
  for (int i = 0; i < 11; i++) {
    b = nextBackoff(b);
    got.push_back(int(std::chrono::duration_cast<std::chrono::seconds>(b).count()));
  }
  EXPECT_EQ(got, (std::vector<int>{10, 20, 40, 80, 160, 320, 640, 1280, 1800, 1800, 1800}));
}

TEST(ConnectorRules, FingerprintLeavesOutLoopbackAndLinkLocal) {
  auto at = [](const char* ip) {
    IfAddr a;
    a.name = "eth0";
    a.up = true;
    a.addr = IP::parse(ip);
    return a;
  };
  IfAddr noAddr;
  noAddr.name = "tun0";
  struct Case {
    const char* name;
    std::vector<IfAddr> list;
    std::string want;
  } cases[] = {
      {"nothing listed", {}, ""},
      {"loopback and link-local only",
       {at("127.0.0.1"), at("::1"), at("169.254.3.4"), at("fe80::1"), at("febf::2"), noAddr},
       ""},
      {"sorted in byte order, duplicates kept",
       {at("192.168.1.20"), at("10.77.2.1"), at("2001:db8::5"), at("10.77.2.1")},
       "10.77.2.1,10.77.2.1,192.168.1.20,2001:db8::5"},
      {"mapped IPv4 as IPv4; loopback in any form left out",
       {at("::ffff:10.0.0.9"), at("::ffff:127.0.0.1"), at("127.8.9.10")},
       "10.0.0.9"},
      {"site addresses next to link-local ones",
       {at("fe80::9"), at("fec0::1"), at("169.255.0.1")},
       "169.255.0.1,fec0::1"},
  };
  for (const auto& c : cases) EXPECT_EQ(networkFingerprintFrom(c.list), c.want) << c.name;
}

// Which devices a pass tries, and which it leaves alone.
TEST_F(ConnectorTest, PassTriesOnlyDevicesWorthTrying) {
  start(false);
  clock.advance(1h);
  const Device& d = lower;
  struct Case {
    const char* name;
    bool online;
    bool sighted;
    std::function<void()> setup;
    connState state;
    bool relayLinked;
    std::vector<std::string> want;  // what the attempt asked; empty: no attempt
  };
  Time now = clock.now();
  std::vector<Case> cases = {
      {"neither online nor sighted", false, false, {}, {}, false, {}},
      {"online only", true, false, {}, {}, false, {"candidates"}},
      {"sighted only", false, true, {}, {}, false, {"lan 192.168.1.30:47781", "candidates"}},
      {"busy", true, true, {}, connState{.busy = true}, false, {}},
      {"next try ahead", true, true, {}, connState{.nextTry = now + 1s}, false, {}},
      {"next try now",
       true,
       true,
       {},
       connState{.nextTry = now},
       false,
       {"lan 192.168.1.30:47781", "candidates"}},
      // Relay-linked: a direct attempt (LAN only here) at most every 10 min, no relay step.
      {"relay link, direct attempt 9 min ago",
       true,
       true,
       {},
       connState{.lastDirect = now - 9min},
       true,
       {}},
      {"relay link, direct attempt 10 min ago",
       true,
       true,
       {},
       connState{.lastDirect = now - 10min},
       true,
       {"lan 192.168.1.30:47781"}},
      {"relay link, no direct attempt yet", true, true, {}, {}, true, {"lan 192.168.1.30:47781"}},
      {"this device marked removed",
       true,
       true,
       [&] { me.eng->withConfig([](Config& c) { c.removed = true; }); },
       {},
       false,
       {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    j.clear();
    me.eng->withConfig([](Config& cfg) { cfg.removed = false; });
    Device dev = d;
    dev.Online = c.online;
    me.eng->SetDevices({me.device("Me"), dev, relay1});
    lan->sight(d.ID, c.sighted ? "192.168.1.30:47781" : "");
    std::shared_ptr<FakeLink> relayLink;
    if (c.relayLinked) relayLink = linkTo(d.ID, relayPath(relay1.ID));
    conn->setStateForTest(d.ID, c.state);
    if (c.setup) c.setup();
    passAndSettle();
    EXPECT_EQ(j.get(), c.want);
    if (relayLink) {
      (void)relayLink->close();
      EXPECT_TRUE(eventually([&] { return !me.eng->link(d.ID); }));
    }
    // The device itself is never visited.
    EXPECT_FALSE(conn->stateForTest(me.id()));
  }
}

TEST_F(ConnectorTest, GoodLinkClearsWaitingAndError) {
  start(false);
  conn->setStateForTest(lower.ID,
                        connState{.backoff = 40s, .waiting = true, .lastErr = "punch timed out"});
  linkTo(lower.ID, lanPath());
  passAndSettle();
  auto s = stateOf(lower);
  EXPECT_EQ(s.backoff, Duration::zero());
  EXPECT_FALSE(s.waiting);
  EXPECT_EQ(s.lastErr, "");
  EXPECT_EQ(conn->waitOf(lower.ID).waiting, false);
  // No attempt for a device with a good link.
  EXPECT_EQ(j.get(), (std::vector<std::string>{"candidates"}));  // higher's
}

TEST_F(ConnectorTest, StoppedEngineIsNotVisited) {
  start(false);
  me.eng->Stop();
  passAndSettle();
  EXPECT_TRUE(j.get().empty());
  EXPECT_FALSE(conn->stateForTest(lower.ID));
}

TEST_F(ConnectorTest, AttemptsBeyondThePoolWaitForALaterPass) {
  opts.maxAttempts = 1;
  blockLAN = true;
  start(false);
  me.eng->SetDevices({me.device("Me"), lower, higher});
  lan->sight(lower.ID, "192.168.1.30:47781");
  lan->sight(higher.ID, "192.168.1.31:47781");
  conn->pass();
  ASSERT_TRUE(eventually([&] { return j.get().size() == 1; }));
  EXPECT_EQ(conn->runningForTest(), 1);
  // Devices(): "Higher" sorts before "Lower"; the second waits.
  EXPECT_EQ(j.get(), (std::vector<std::string>{"lan 192.168.1.31:47781"}));
  EXPECT_TRUE(stateOf(higher).busy);
  EXPECT_FALSE(stateOf(lower).busy);
  conn->pass();
  EXPECT_EQ(conn->runningForTest(), 1);
  EXPECT_EQ(j.get().size(), 1u);
  // Stop ends the dial under way; the next pass would find the engine stopped.
  me.eng->Stop();
  EXPECT_TRUE(eventually([&] { return conn->runningForTest() == 0; }));
}

// The steps in order and what each needs.
TEST_F(ConnectorTest, TryConnectStepsInOrder) {
  start(true, true);
  lan->sight(lower.ID, "192.168.1.30:47781");
  lan->sight(higher.ID, "192.168.1.31:47781");

  // A QUIC link to each, ended now: the last QUIC address is fresh for 15 min.
  for (const Device* d : {&lower, &higher}) {
    auto l =
        linkTo(d->ID, pathFor("quic", d == &lower ? "203.0.113.5:47782" : "203.0.113.6:47782"));
    (void)l->close();
    ASSERT_TRUE(eventually([&] { return !me.eng->link(d->ID); }));
  }
  const std::vector<std::string> quicLower = {"lan 192.168.1.30:47781", "quic 203.0.113.5:47782"};
  clock.advance(14min);

  struct Case {
    const char* name;
    const Device* d;
    bool linked;
    std::function<void()> setup;
    std::vector<std::string> want;
    bool ok;
    bool waited;
    bool online = true;
  };
  std::vector<Case> cases = {
      {"LAN dial links",
       &lower,
       false,
       [&] { lanResult = {}; },
       {"lan 192.168.1.30:47781"},
       true,
       false},
      {"last QUIC at 14 min links", &lower, false, [&] { udp->quic = {}; }, quicLower, true, false},
      // The smaller ID punches at once; nothing else is offered, so the relay step runs.
      {"smaller ID punches at once, then relay",
       &higher,
       false,
       {},
       {"lan 192.168.1.31:47781", "quic 203.0.113.6:47782", "punch 60s", "candidates"},
       false,
       false},
      {"greater ID waits 3 s, then punches",
       &lower,
       false,
       {},
       {"lan 192.168.1.30:47781", "quic 203.0.113.5:47782", "offered? 10m", "punch 60s",
        "candidates"},
       false,
       true},
      {"greater ID skips the punch after an offer",
       &lower,
       false,
       [&] { udp->offered = true; },
       {"lan 192.168.1.30:47781", "quic 203.0.113.5:47782", "offered? 10m", "candidates"},
       false,
       true},
      {"punch links",
       &higher,
       false,
       [&] { udp->punch = {}; },
       {"lan 192.168.1.31:47781", "quic 203.0.113.6:47782", "punch 60s"},
       true,
       false},
      // Relay-linked: no last QUIC step, no lead wait, no relay step.
      {"relay-linked greater ID",
       &lower,
       true,
       {},
       {"lan 192.168.1.30:47781", "offered? 10m", "punch 60s"},
       false,
       false},
      {"not online: no punch",
       &higher,
       false,
       {},
       {"lan 192.168.1.31:47781", "quic 203.0.113.6:47782", "candidates"},
       false,
       false,
       false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    j.clear();
    lanResult = fail(Code::Io, "dial tcp: connection refused");
    udp->quic = fail(Code::Timeout, "no answer");
    udp->punch = fail(Code::Timeout, "no answer");
    udp->offered = false;
    if (c.setup) c.setup();
    Device d = *c.d;
    d.Online = c.online;
    auto [ok, waited] = tryConnect(d, c.linked);
    EXPECT_EQ(j.get(), c.want);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(waited, c.waited);
  }
  // At 15 min the last QUIC address is no longer tried.
  clock.advance(1min);
  j.clear();
  EXPECT_FALSE(tryConnect(higher, false).first);
  EXPECT_EQ(j.get(),
            (std::vector<std::string>{"lan 192.168.1.31:47781", "punch 60s", "candidates"}));
}

TEST_F(ConnectorTest, PunchFailureIsRecordedAndLoggedOnce) {
  LogCapture log;
  start(true, true);
  udp->punch = fail(Code::Timeout, "no answer to the probes\nafter 60s");
  EXPECT_FALSE(tryConnect(higher, false).first);
  EXPECT_EQ(conn->waitOf(higher.ID).lastErr, "no answer to the probes\nafter 60s");
  EXPECT_EQ(log.count("no direct path to Higher: no answer to the probes after 60s"), 1);
  // Without a hub there is no punch at all.
  me.eng->setHub(nullptr);
  j.clear();
  EXPECT_FALSE(tryConnect(higher, false).first);
  EXPECT_EQ(j.get(), (std::vector<std::string>{"candidates"}));
}

TEST_F(ConnectorTest, RelayCandidatesInOrderEachFailureLogged) {
  LogCapture log;
  start(false);
  candidates = {candidate(relay1), candidate(relay2)};
  relayResults[relay1.ID] = fail(Code::Unavailable, "not reachable from here");
  relayResults[relay2.ID] = fail(Code::Unavailable, std::string(5000, 'e') + "\nsecond line");
  EXPECT_FALSE(tryConnect(lower, false).first);
  EXPECT_EQ(j.get(),
            (std::vector<std::string>{"candidates", "relay via Relay One", "relay via Relay Two"}));
  EXPECT_EQ(log.count("relay to Lower via Relay One: not reachable from here"), 1);
  EXPECT_EQ(log.count("relay to Lower via Relay Two: eeee"), 1);
  for (const auto& m : log.messages()) {
    if (m.starts_with("relay to Lower via Relay Two")) {
      EXPECT_LE(m.size(), 400u);
      EXPECT_EQ(m.find('\n'), std::string::npos);
    }
  }
  // The first that links ends the step.
  j.clear();
  relayResults[relay1.ID] = {};
  EXPECT_TRUE(tryConnect(lower, false).first);
  EXPECT_EQ(j.get(), (std::vector<std::string>{"candidates", "relay via Relay One"}));
  EXPECT_EQ(log.count("relay to Lower via Relay One"), 1);
}

// Failed attempts back off 10 s doubling to 30 min; the pass honours nextTry.
TEST_F(ConnectorTest, FailedAttemptsBackOff) {
  start(false);
  me.eng->SetDevices({me.device("Me"), lower});
  const int want[] = {10, 20, 40, 80, 160, 320, 640, 1280, 1800, 1800};
  int tries = 0;
  for (int secs : want) {
    SCOPED_TRACE(secs);
    passAndSettle();
    EXPECT_EQ(int(j.get().size()), ++tries);
    auto s = stateOf(lower);
    EXPECT_FALSE(s.busy);
    EXPECT_TRUE(s.waiting);
    EXPECT_TRUE(conn->waitOf(lower.ID).waiting);
    EXPECT_EQ(s.backoff, std::chrono::seconds(secs));
    EXPECT_EQ(s.nextTry, clock.now() + s.backoff);
    // Not before nextTry.
    clock.advance(s.backoff - 1s);
    passAndSettle();
    EXPECT_EQ(int(j.get().size()), tries);
    clock.advance(1s);
  }
  // A link, any link, ends the back-off.
  candidates = {candidate(relay1)};
  relayResults[relay1.ID] = {};
  passAndSettle();
  EXPECT_EQ(stateOf(lower).backoff, Duration::zero());
  EXPECT_FALSE(stateOf(lower).waiting);
}

TEST_F(ConnectorTest, RelayLinkedDeviceNeverBacksOff) {
  start(false);
  clock.advance(1h);
  me.eng->SetDevices({me.device("Me"), lower, relay1});
  lan->sight(lower.ID, "192.168.1.30:47781");
  linkTo(lower.ID, relayPath(relay1.ID));
  passAndSettle();
  auto s = stateOf(lower);
  EXPECT_EQ(s.lastDirect, clock.now());
  EXPECT_EQ(s.backoff, Duration::zero());
  EXPECT_FALSE(s.waiting);
  EXPECT_EQ(conn->waitOf(lower.ID).waiting, false);
}

TEST_F(ConnectorTest, ResetPeerKeepsLastDirectResetAllClearsIt) {
  start(false);
  Time t = clock.now() - 1min;
  connState armed{
      .nextTry = clock.now() + 1800s, .backoff = 1800s, .lastDirect = t, .waiting = true};
  conn->setStateForTest(lower.ID, armed);
  conn->setStateForTest(higher.ID, armed);
  conn->resetPeer(lower.ID);
  auto s = stateOf(lower);
  EXPECT_EQ(s.nextTry, Time{});
  EXPECT_EQ(s.backoff, Duration::zero());
  EXPECT_EQ(s.lastDirect, t);
  EXPECT_TRUE(s.waiting);
  EXPECT_EQ(stateOf(higher).backoff, 1800s);
  // A device with no state gets none.
  conn->resetPeer(relay1.ID);
  EXPECT_FALSE(conn->stateForTest(relay1.ID));

  conn->resetAll();
  for (const Device* d : {&lower, &higher}) {
    auto x = stateOf(*d);
    EXPECT_EQ(x.nextTry, Time{});
    EXPECT_EQ(x.backoff, Duration::zero());
    EXPECT_EQ(x.lastDirect, Time{});
  }
}

// The loop: a change of this computer's addresses resets every device and forgets the NAT;
// a change to or from "" counts.
TEST_F(ConnectorTest, NetworkChangeTriesEveryDeviceAgain) {
  LogCapture log;
  start(true, false, true);
  ASSERT_TRUE(eventually([&] { return fingerprintCalls() == 1; }));
  // An offline device: no pass touches its state, only a reset does.
  const Device& off = relay1;
  struct Step {
    const char* fp;
    bool change;
  } steps[] = {
      {"192.168.1.10", false}, {"192.168.1.11", true}, {"", true}, {"", false}, {"10.0.0.4", true}};
  int changes = 0;
  for (const auto& st : steps) {
    SCOPED_TRACE(st.fp);
    connState armed{.nextTry = clock.now() + 1800s, .backoff = 1800s, .lastDirect = clock.now()};
    conn->setStateForTest(off.ID, armed);
    setFingerprint(st.fp);
    int calls = fingerprintCalls();
    clock.advance(kNetCheckEvery + 1s);
    ASSERT_TRUE(drive([&] { return fingerprintCalls() > calls; }));
    EXPECT_EQ(fingerprintCalls(), calls + 1);
    if (st.change) changes++;
    ASSERT_TRUE(eventually([&] { return udp->forgets.load() == changes; }));
    EXPECT_EQ(log.count("network changed; trying every device again"), changes);
    auto x = stateOf(off);
    if (st.change) {
      EXPECT_EQ(x.nextTry, Time{});
      EXPECT_EQ(x.backoff, Duration::zero());
      EXPECT_EQ(x.lastDirect, Time{});
    } else {
      EXPECT_EQ(x.backoff, 1800s);
      EXPECT_EQ(x.lastDirect, armed.lastDirect);
    }
  }
}

// Stop ends the attempts under way at once: a dial (to the sighted greater device) and a
// punch's lead wait (for the smaller device, which leads).
TEST_F(ConnectorTest, StopEndsAttemptsPromptly) {
  blockLAN = true;
  lan->sight(higher.ID, "192.168.1.31:47781");
  start(true, true, true);
  ASSERT_TRUE(drive([&] { return conn->runningForTest() == 2; }));
  ASSERT_TRUE(eventually([&] {
    auto ds = clock.waiterDeadlines();
    return std::find(ds.begin(), ds.end(), clock.now() + kPunchLead) != ds.end();
  }));
  const std::vector<std::string> dialled = {"lan 192.168.1.31:47781"};
  ASSERT_TRUE(eventually([&] { return j.get() == dialled; }));
  auto started = std::chrono::steady_clock::now();
  me.eng->Stop();
  EXPECT_TRUE(eventually([&] { return conn->runningForTest() == 0; }, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // Neither punched on the way out, nor recorded a punch failure.
  EXPECT_EQ(j.get(), (std::vector<std::string>{"lan 192.168.1.31:47781"}));
  EXPECT_EQ(conn->waitOf(lower.ID).lastErr, "");
  // A pass after Stop starts nothing.
  conn->pass();
  EXPECT_EQ(conn->runningForTest(), 0);
}

}  // namespace
}  // namespace qmr
