/*
 * Tests how links are ranked, how one is pinged, and which link to a device the engine keeps.
 * Links come in fake pairs: the code under test gets one end and the test plays the remote device
 * on the other. Ping limits run on a FakeClock, so a timeout passes only when a test advances it;
 * such a ping runs in std::async, and the test waits for its deadline to appear before moving
 * time. What the engine's link tasks do on their own is polled with eventually.
 */
#include "core/sync/link_registry.h"

#include <gtest/gtest.h>

#include <future>

#include "core/base/context.h"
#include "core/sync/engine.h"
#include "tests/support/await.h"
#include "tests/support/engine_rig.h"
#include "tests/support/fails_with.h"
#include "tests/support/fake_link.h"
#include "tests/support/log_capture.h"

namespace qmr {
namespace {

using namespace std::chrono_literals;
using qmr::testing::FailsWith;

// The address comes before the net here, while the text shows the net first.
Path makePath(std::string kind, std::string via, std::string addr, std::string net) {
  return Path{std::move(kind), std::move(via), std::move(addr), std::move(net)};
}

TEST(PathText, StringAndRank) {
  struct Case {
    Path p;
    std::string text;
    int rank;
  };
  // A relay path shows only its Via, even when it has an address and a net. An empty path still
  // gets both separators, hence the text of two blanks.
  const Case cases[] = {
      {pathFor("tcp", "192.168.1.20:47781"), "lan tcp 192.168.1.20:47781", 3},
      {pathFor("quic", "203.0.113.5:47782"), "direct quic 203.0.113.5:47782", 3},
      {makePath("relay", "relaydevice", "", "relay"), "relay via relaydevice", 2},
      {makePath("relay", "r", "10.0.0.1:1", "tcp"), "relay via r", 2},
      {makePath("", "", "", ""), "  ", 0},
      {makePath("carrier-pigeon", "", "x", "bird"), "carrier-pigeon bird x", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(String(c.p), c.text);
    EXPECT_EQ(rank(c.p), c.rank) << c.text;
  }
}

TEST(PathText, Better) {
  FakeClock clock;
  auto mk = [&](std::string id, Path p) {
    return fakeLinkPair(clock, "a", "b", std::move(id), std::move(p)).first;
  };
  auto lanLow = mk("00000000000000aa", lanPath());
  auto lanHigh = mk("00000000000000bb", lanPath());
  auto direct = mk("0000000000000001", pathFor("quic", "203.0.113.5:1"));
  auto relay = mk("0000000000000000", relayPath("c"));
  auto noID = mk("", relayPath("c"));
  auto odd = mk("", makePath("odd", "", "", ""));
  struct Case {
    std::shared_ptr<FakeLink> a, b;
    bool want;
    const char* name;
  };
  // Rank is compared first: relay has the smallest full ID but rank 2, so it loses to lanHigh with
  // rank 3. direct and lanLow both rank 3, so ...01 beats ...aa. odd and noID both have an empty
  // ID, so only rank 0 against 2 can decide.
  const Case cases[] = {
      {lanLow, lanHigh, true, "same rank: smaller ID"},
      {lanHigh, lanLow, false, "same rank: larger ID"},
      {lanLow, lanLow, false, "never better than itself"},
      {direct, lanLow, true, "direct and lan rank alike: smaller ID"},
      {relay, lanHigh, false, "relay below lan despite smaller ID"},
      {lanHigh, relay, true, "lan above relay"},
      {noID, relay, true, "empty ID sorts first"},
      {odd, noID, false, "unknown kind ranks lowest"},
  };
  for (const auto& c : cases) EXPECT_EQ(better(*c.a, *c.b), c.want) << c.name;
}

class PingTest : public ::testing::Test {
 protected:
  FakeClock clock;
  std::shared_ptr<FakeLink> mine, theirs;
  void SetUp() override {
    std::tie(mine, theirs) = fakeLinkPair(clock, "a", "b", "0000000000000001", lanPath());
  }
};

TEST_F(PingTest, AnsweredPing) {
  PingResponder far(theirs);
  EXPECT_TRUE(pingLink(*mine, kPingLimit, clock).has_value());
  EXPECT_EQ(far.kinds(), std::vector<std::string>{"ping"});
}

TEST_F(PingTest, SilentPeerTimesOutOnTheClock) {
  theirs->setMute(true);
  Time start = clock.now();
  auto f = std::async(std::launch::async, [&] { return pingLink(*mine, kPingLimit, clock); });
  // The clock may move only once the ping waits on it. Advanced earlier, the deadline would be set
  // from the later time, the steps below would not reach it, and f.get() would hang.
  ASSERT_TRUE(eventually([&] {
    auto d = clock.waiterDeadlines();
    return std::find(d.begin(), d.end(), start + 3s) != d.end();
  }));
  // One millisecond short of the limit the ping must still be waiting; the next one ends it.
  clock.advance(2999ms);
  EXPECT_EQ(f.wait_for(0s), std::future_status::timeout);
  clock.advance(1ms);
  auto r = f.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(errTimeout)) << r.error().text();
}

TEST_F(PingTest, WrongAnswerIsBadPong) {
  // The far end reads the ping and sends back a valid message of the wrong kind, so the failure
  // comes from the check of the answer and not from a read error.
  std::thread far([&] {
    auto ctx = Context::root();
    auto s = theirs->accept(*ctx);
    ASSERT_TRUE(s.has_value());
    session ss(*s, "a");
    (void)ss.recv();
    Msg m;
    m.T = "ping";
    (void)ss.send(m);
  });
  auto r = pingLink(*mine, kPingLimit, clock);
  // Join before the assertions: a failed ASSERT returns at once, and destroying a thread that is
  // still joinable ends the program.
  far.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, Code::Protocol);
  EXPECT_EQ(r.error().message, "bad pong");
}

TEST_F(PingTest, ClosedLinkFailsAtOnce) {
  (void)theirs->close();
  // Nothing advances the clock here, so a ping that waited for its limit would hang instead of
  // failing at once.
  auto r = pingLink(*mine, kPingLimit, clock);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r, FailsWith(Code::Io, "link closed"));
}

// An engine whose device list holds B and C; D has an identity but is left off the list, for the
// refusal test. The clock and the log are declared before the rig, so they are destroyed after it.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    eng = &rig.make();
    eng->SetDevices({deviceOf(*b, "Bee"), deviceOf(*c, "Cee")});
  }
  // A link from B; `far` is B's end.
  std::shared_ptr<FakeLink> linkFromB(const std::string& id, const Path& p,
                                      std::shared_ptr<FakeLink>* far = nullptr) {
    auto [mine, theirs] = fakeLinkPair(clock, rig.id(), b->id, id, p);
    ends.push_back(theirs);
    if (far) *far = theirs;
    return mine;
  }

  FakeClock clock;
  LogCapture log;
  EngineRig rig{clock, 1, "self"};
  Engine* eng = nullptr;
  std::shared_ptr<const Identity> b = testIdentity(2), c = testIdentity(3), d = testIdentity(4);
  // Keeps every far end made by linkFromB alive for the whole test, also when the caller does not
  // ask for it.
  std::vector<std::shared_ptr<FakeLink>> ends;
};

TEST_F(RegistryTest, RegistersAndLogs) {
  auto l = linkFromB("0000000000000001", lanPath());
  eng->addLink(l);
  auto li = eng->link(b->id);
  // The engine hands out its own linkInfo, so the link that was added is found through inner().
  ASSERT_TRUE(li);
  EXPECT_EQ(li->inner(), l);
  EXPECT_EQ(li->up, clock.now());
  EXPECT_EQ(log.count("linked to Bee (lan tcp 192.168.1.20:47781)"), 1);
  auto p = eng->peerInfo(b->id);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->lastLink, clock.now());
  EXPECT_EQ(p->fails, 0);
  EXPECT_EQ(eng->myState().Reach, std::vector<std::string>{b->id});
}

TEST_F(RegistryTest, Refusals) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string peer;
  };
  // The cases share one engine and run in this order. The last one clears the removed mark set by
  // the second, so that only the stop can be the reason for its refusal.
  const Case cases[] = {
      {"device not on the list", [] {}, d->id},
      {"device marked removed", [&] { eng->withConfig([](Config& c) { c.removed = true; }); },
       b->id},
      {"engine stopped",
       [&] {
         eng->withConfig([](Config& c) { c.removed = false; });
         eng->Stop();
       },
       b->id},
  };
  for (const auto& k : cases) {
    k.setup();
    auto [mine, theirs] = fakeLinkPair(clock, rig.id(), k.peer, "0000000000000001", lanPath());
    eng->addLink(mine);
    EXPECT_TRUE(mine->closed()) << k.name;
    EXPECT_FALSE(eng->link(k.peer)) << k.name;
  }
  EXPECT_EQ(log.count("linked to "), 0);
}

TEST_F(RegistryTest, QuicAddressRemembered) {
  // Each link is better than the one before: relay, then rank 3 with falling IDs.
  struct Case {
    std::string id;
    Path p;
    std::string want;
  };
  const Case cases[] = {
      {"0000000000000099", relayPath(c->id), ""},
      {"0000000000000098", pathFor("quic", "203.0.113.5:47782"), "203.0.113.5:47782"},
      {"0000000000000097", lanPath("192.168.1.7:47781"), "203.0.113.5:47782"},
      {"0000000000000096", pathFor("quic", ""), "203.0.113.5:47782"},
      {"0000000000000095", pathFor("quic", "198.51.100.9:5000"), "198.51.100.9:5000"},
  };
  for (const auto& k : cases) {
    auto l = linkFromB(k.id, k.p);
    eng->addLink(l);
    ASSERT_EQ(eng->link(b->id)->inner(), l) << k.id;
    EXPECT_EQ(eng->peerInfo(b->id)->lastQUIC, k.want) << k.id;
  }
}

TEST_F(RegistryTest, BetterLinkReplacesWithoutPingOrLog) {
  std::shared_ptr<FakeLink> relayFar;
  auto relay = linkFromB("0000000000000001", relayPath(c->id), &relayFar);
  relayFar->setMute(true);  // a ping would hang until the clock moves: there must be none
  eng->addLink(relay);
  // A weak pointer watches the entry without keeping it alive; it expires once the engine's map
  // and the link's tasks have all let go.
  std::weak_ptr<linkInfo> relayEntry = eng->link(b->id);
  // The lan link has the larger ID, so it can win by rank alone.
  auto lan = linkFromB("00000000000000ff", lanPath());
  eng->addLink(lan);
  EXPECT_EQ(eng->link(b->id)->inner(), lan);
  EXPECT_TRUE(relay->closed());
  EXPECT_LE(relay->opened(), 1);  // at most its control stream, no ping
  // Its tasks end (the watcher last, after linkGone) without a closing line.
  EXPECT_TRUE(eventually([&] { return relayEntry.expired(); }));
  EXPECT_EQ(log.count("link to Bee closed"), 0);
  EXPECT_EQ(log.count("old link to"), 0);
  // Checked again after the old link's tasks have ended: their cleanup must not take the new link
  // out of the registry.
  EXPECT_EQ(eng->link(b->id)->inner(), lan);
}

TEST_F(RegistryTest, WorseLinkRefusedWhileTheOldOneAnswers) {
  std::shared_ptr<FakeLink> lanFar;
  auto lan = linkFromB("00000000000000ff", lanPath(), &lanFar);
  PingResponder far(lanFar);
  eng->addLink(lan);
  // The relay has the smaller ID but the lower rank, so it is not better and the engine pings the
  // lan link, which the responder answers.
  auto relay = linkFromB("0000000000000001", relayPath(c->id));
  eng->addLink(relay);
  EXPECT_TRUE(relay->closed());
  EXPECT_FALSE(lan->closed());
  EXPECT_EQ(eng->link(b->id)->inner(), lan);
  // The ping is searched for among the kinds, since the engine also opens a control stream on this
  // link.
  EXPECT_TRUE(eventually([&] {
    auto k = far.kinds();
    return std::find(k.begin(), k.end(), "ping") != k.end();
  }));
  // The same link ID (a second registration of one link) is not better either.
  auto again = linkFromB("00000000000000ff", lanPath());
  eng->addLink(again);
  EXPECT_TRUE(again->closed());
}

TEST_F(RegistryTest, SilentOldLinkIsReplacedAfterThreeSeconds) {
  std::shared_ptr<FakeLink> lanFar;
  auto lan = linkFromB("0000000000000001", lanPath(), &lanFar);
  eng->addLink(lan);
  lanFar->setMute(true);
  Time start = clock.now();
  auto relay = linkFromB("0000000000000002", relayPath(c->id));
  // addLink blocks in the ping of the muted link until the clock moves, so it runs on another
  // thread.
  auto f = std::async(std::launch::async, [&] { eng->addLink(relay); });
  ASSERT_TRUE(eventually([&] {
    auto d = clock.waiterDeadlines();
    return std::find(d.begin(), d.end(), start + 3s) != d.end();
  }));
  clock.advance(3s);
  f.get();
  EXPECT_EQ(log.count("old link to Bee did not answer; replacing it"), 1);
  EXPECT_TRUE(lan->closed());
  EXPECT_FALSE(relay->closed());
  EXPECT_EQ(eng->link(b->id)->inner(), relay);
  EXPECT_EQ(log.count("linked to Bee (relay via " + c->id + ")"), 1);
  // The old link was replaced, so its end is not logged; the relay's later end is.
  (void)relay->close();
  EXPECT_TRUE(eventually([&] { return !eng->link(b->id); }));
  EXPECT_EQ(log.count("link to Bee closed (relay via " + c->id + ")"), 1);
  EXPECT_EQ(log.count("link to Bee closed (lan"), 0);
}

TEST_F(RegistryTest, EndOfRegisteredLinkIsLoggedAndRecorded) {
  std::shared_ptr<FakeLink> far;
  auto l = linkFromB("0000000000000001", lanPath(), &far);
  eng->addLink(l);
  // Moves time on, so that linkEnded can be told apart from the time of registration.
  clock.advance(5s);
  (void)far->close();  // the peer ends it
  EXPECT_TRUE(eventually([&] { return !eng->link(b->id); }));
  EXPECT_EQ(log.count("link to Bee closed (lan tcp 192.168.1.20:47781)"), 1);
  EXPECT_EQ(eng->peerInfo(b->id)->linkEnded, clock.now());
  EXPECT_TRUE(eng->myState().Reach.empty());
}

TEST_F(RegistryTest, RelayLinksAreNotInReach) {
  std::shared_ptr<FakeLink> far;
  eng->addLink(linkFromB("0000000000000001", relayPath(c->id)));
  // C is linked directly and B through a relay, so both are linked and only the kind of path can
  // keep B out of Reach.
  auto [mine, theirs] = fakeLinkPair(clock, rig.id(), c->id, "0000000000000002", lanPath());
  eng->addLink(mine);
  EXPECT_EQ(eng->myState().Reach, std::vector<std::string>{c->id});
}

}  // namespace
}  // namespace qmr
