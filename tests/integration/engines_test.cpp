// Three engines, A, B and C, each with its own data directory and no network port, joined by
// in-process links on one fake clock: trust in a real TLS handshake, the choice of the best
// link at both ends, the exchange of announced states, stream dispatch, restart from the peer
// cache, and what is left once everything is stopped.
#include <gtest/gtest.h>

#include <future>

#include "core/account/tls_config.h"
#include "core/base/context.h"
#include "core/link/secure_mux.h"
#include "core/link/tls_conn.h"
#include "core/sync/engine.h"
#include "tests/support/await.h"
#include "tests/support/conn_pair.h"
#include "tests/support/engine_rig.h"
#include "tests/support/fails_with.h"
#include "tests/support/fake_link.h"
#include "tests/support/link_pair.h"
#include "tests/support/log_capture.h"

namespace qmr {
namespace {

using namespace std::chrono_literals;
using qmr::testing::FailsWith;

class Engines : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto* r : {&A, &B, &C}) r->start();
  }
  std::vector<Device> account(bool online = false) {
    return {A.device("Alpha", online), B.device("Bravo", online), C.device("Charlie", online)};
  }
  void listAll() {
    for (auto* r : {&A, &B, &C}) r->eng->SetDevices(account());
  }
  // One link between x and y, handed to both engines at once (each may ping its old link).
  std::pair<std::shared_ptr<FakeLink>, std::shared_ptr<FakeLink>> connect(EngineRig& x,
                                                                          EngineRig& y,
                                                                          const std::string& id,
                                                                          const Path& p) {
    auto ends = fakeLinkPair(clock, x.id(), y.id(), id, p);
    auto fx = std::async(std::launch::async, [&] { x.eng->addLink(ends.first); });
    y.eng->addLink(ends.second);
    fx.get();
    return ends;
  }
  // The ID of the link x has registered for y, or "" when none.
  std::string linkID(EngineRig& x, EngineRig& y) {
    auto li = x.eng->link(y.id());
    return li ? li->id() : "";
  }
  std::string announcedName(EngineRig& x, EngineRig& about) {
    auto p = x.eng->peerInfo(about.id());
    return p && p->state ? p->state->Name : "";
  }
  // One real link (TLS 1.3 and the multiplexer over an in-process stream on the test's clock):
  // `x` dials `y`, each side checking the other with its engine's trust rule. Both ends carry
  // `p`. Fails with the first side's error.
  Result<LinkPair> realPair(EngineRig& x, EngineRig& y, const Path& p) {
    LinkPairOptions o;
    o.clock = &clock;
    o.dialler = x.ident;
    o.acceptor = y.ident;
    o.diallerTrust = x.eng->trustFunc();
    o.acceptorTrust = y.eng->trustFunc();
    o.expected = y.id();
    o.path = p;
    return linkPair(o);
  }
  // A real link from x to y handed to both engines at once.
  LinkPair connectReal(EngineRig& x, EngineRig& y, const Path& p) {
    auto pair = realPair(x, y, p);
    EXPECT_TRUE(pair.has_value()) << pair.error().text();
    if (!pair) return {};
    auto fx = std::async(std::launch::async, [&] { x.eng->addLink(pair->dialler); });
    y.eng->addLink(pair->acceptor);
    fx.get();
    return *pair;
  }
  // One link between x and y, registered by both: a fake one with ID `id`, or with `real` a
  // real one (its ID comes from the handshake). `keep` holds both ends.
  struct Joined {
    std::shared_ptr<void> keep;
    std::string id;
  };
  Joined join(EngineRig& x, EngineRig& y, const std::string& id, const Path& p) {
    if (!real) return {std::make_shared<decltype(connect(x, y, id, p))>(connect(x, y, id, p)), id};
    auto pair = std::make_shared<LinkPair>(connectReal(x, y, p));
    return {pair, pair->dialler ? pair->dialler->id() : ""};
  }
  bool waitingUntil(Time at) {
    return eventually([&] {
      auto d = clock.waiterDeadlines();
      return std::find(d.begin(), d.end(), at) != d.end();
    });
  }

  bool real = false;  // join() makes real links
  FakeClock clock;
  LogCapture log;
  EngineRig A{clock, 11, "Alpha"}, B{clock, 12, "Bravo"}, C{clock, 13, "Charlie"};
};

// A TLS session between two engines' devices over an in-process stream: `dialler` reaches
// `acceptor`, each checking the other with its engine's trust rule.
struct Handshake {
  Result<std::shared_ptr<TlsConn>> dialled = fail(Code::Internal, "not run");
  Result<std::shared_ptr<TlsConn>> accepted = fail(Code::Internal, "not run");
};

Handshake shake(EngineRig& dialler, EngineRig& acceptor) {
  auto [d, a] = connPair();
  auto ds = TlsSession::create(TLSConfig{dialler.ident, acceptor.id(), dialler.eng->trustFunc()},
                               TlsRole::Dialler);
  auto as = TlsSession::create(TLSConfig{acceptor.ident, "", acceptor.eng->trustFunc()},
                               TlsRole::Acceptor);
  Handshake h;
  if (!ds || !as) return h;
  d->setDeadline(realClock().now() + 15s);
  a->setDeadline(realClock().now() + 15s);
  auto acc =
      std::async(std::launch::async, [&, a = a] { return TlsConn::handshake(a, std::move(*as)); });
  h.dialled = TlsConn::handshake(d, std::move(*ds));
  h.accepted = acc.get();
  return h;
}

// Both sides of secureMux between two engines' devices over an in-process stream on `clock`,
// each side's result kept (linkPair reports only the first failure).
struct MuxShake {
  Result<std::shared_ptr<muxLink>> dialled = fail(Code::Internal, "not run");
  Result<std::shared_ptr<muxLink>> accepted = fail(Code::Internal, "not run");
};

MuxShake muxShake(FakeClock& clock, EngineRig& dialler, EngineRig& acceptor) {
  auto [d, a] = connPair(clock);
  MuxShake h;
  auto acc = std::async(std::launch::async, [&, a = a] {
    return secureMux(acceptor.ident, acceptor.eng->trustFunc(), a, false, "", lanPath());
  });
  h.dialled = secureMux(dialler.ident, dialler.eng->trustFunc(), d, true, acceptor.id(), lanPath());
  h.accepted = acc.get();
  return h;
}

TEST_F(Engines, TrustDecidesTheHandshake) {
  // A lists only A and B; B and C list everyone.
  A.eng->SetDevices({A.device("Alpha"), B.device("Bravo")});
  B.eng->SetDevices(account());
  C.eng->SetDevices(account());

  auto ok = shake(B, A);
  EXPECT_TRUE(ok.dialled.has_value()) << ok.dialled.error().text();
  EXPECT_TRUE(ok.accepted.has_value()) << ok.accepted.error().text();

  // C is not on A's list: A, accepting, refuses it.
  auto refused = shake(C, A);
  ASSERT_FALSE(refused.accepted.has_value());
  EXPECT_TRUE(refused.accepted.error().is(errUntrusted));
  EXPECT_THAT(refused.accepted, FailsWith(Code::Protocol, "device is not on this account"));
  // A dialling C refuses it in its own check.
  auto refusedToo = shake(A, C);
  ASSERT_FALSE(refusedToo.dialled.has_value());
  EXPECT_THAT(refusedToo.dialled, FailsWith(Code::Protocol, "device is not on this account"));

  // Marked removed, A refuses every device, whoever dials.
  A.eng->withConfig([](Config& c) { c.removed = true; });
  auto fromB = shake(B, A);
  ASSERT_FALSE(fromB.accepted.has_value());
  EXPECT_THAT(fromB.accepted, FailsWith(Code::Protocol, "device is not on this account"));
  auto toB = shake(A, B);
  ASSERT_FALSE(toB.dialled.has_value());
  EXPECT_THAT(toB.dialled, FailsWith(Code::Protocol, "device is not on this account"));
}

TEST_F(Engines, BothEndsKeepTheSmallerOfTwoSimultaneousLinks) {
  listAll();
  auto ends1 = fakeLinkPair(clock, A.id(), B.id(), "00000000000000b1", lanPath());
  auto ends2 = fakeLinkPair(clock, A.id(), B.id(), "00000000000000a2", lanPath());
  // A learns of link 1 first, B of link 2 first: both must settle on the smaller ID.
  auto fa = std::async(std::launch::async, [&] {
    A.eng->addLink(ends1.first);
    A.eng->addLink(ends2.first);
  });
  B.eng->addLink(ends2.second);
  B.eng->addLink(ends1.second);
  fa.get();
  EXPECT_TRUE(eventually(
      [&] { return linkID(A, B) == "00000000000000a2" && linkID(B, A) == "00000000000000a2"; }));
  EXPECT_TRUE(ends1.first->closed());
  EXPECT_FALSE(ends2.first->closed());
}

TEST_F(Engines, RelayYieldsToALanLinkThatAnswers) {
  listAll();
  auto lan = connect(A, B, "00000000000000ff", lanPath());
  auto relay = connect(A, B, "0000000000000001", relayPath(C.id()));
  EXPECT_TRUE(relay.first->closed());
  EXPECT_FALSE(lan.first->closed());
  EXPECT_EQ(linkID(A, B), "00000000000000ff");
  EXPECT_EQ(linkID(B, A), "00000000000000ff");
  EXPECT_EQ(log.count("old link to"), 0);
}

TEST_F(Engines, LanReplacesRelay) {
  listAll();
  auto relay = connect(A, B, "0000000000000001", relayPath(C.id()));
  ASSERT_EQ(linkID(A, B), "0000000000000001");
  ASSERT_EQ(linkID(B, A), "0000000000000001");
  // A takes the LAN link first: it closes the relay, whose end it does not log. (B may see
  // the relay end before the LAN link reaches it, and then logs that end.)
  std::weak_ptr<linkInfo> relayAtA = A.eng->link(B.id());
  auto lan = fakeLinkPair(clock, A.id(), B.id(), "00000000000000ff", lanPath());
  A.eng->addLink(lan.first);
  EXPECT_TRUE(relay.first->closed());
  EXPECT_EQ(linkID(A, B), "00000000000000ff");
  B.eng->addLink(lan.second);
  EXPECT_TRUE(eventually(
      [&] { return linkID(A, B) == "00000000000000ff" && linkID(B, A) == "00000000000000ff"; }));
  ASSERT_TRUE(eventually([&] { return relayAtA.expired(); }));  // its watcher has run
  EXPECT_EQ(log.count("link to Bravo closed"), 0);
}

TEST_F(Engines, SilentLanEndIsReplaced) {
  listAll();
  auto lan = connect(A, B, "00000000000000ff", lanPath());
  lan.second->setMute(true);  // B's end stops answering
  auto relay = fakeLinkPair(clock, A.id(), B.id(), "0000000000000001", relayPath(C.id()));
  Time start = clock.now();
  auto fa = std::async(std::launch::async, [&] { A.eng->addLink(relay.first); });
  ASSERT_TRUE(waitingUntil(start + 3s));
  clock.advance(3s);
  fa.get();
  EXPECT_EQ(log.count("old link to Bravo did not answer; replacing it"), 1);
  EXPECT_TRUE(lan.first->closed());
  EXPECT_EQ(linkID(A, B), "0000000000000001");
  EXPECT_EQ(log.count("linked to Bravo (relay via " + C.id() + ")"), 1);
}

// The cases that run over fake links and over real ones alike.
class EngineLinks : public Engines, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    real = GetParam();
    Engines::SetUp();
  }
};

INSTANTIATE_TEST_SUITE_P(Kinds, EngineLinks, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Real" : "Fake"; });

TEST_P(EngineLinks, StatesTravelBothWays) {
  listAll();
  Time t0 = clock.now();
  auto ab = join(A, B, "0000000000000001", lanPath());
  // Each end announces itself as soon as the link registers.
  EXPECT_TRUE(eventually([&] { return announcedName(B, A) == "Alpha"; }));
  EXPECT_TRUE(eventually([&] { return announcedName(A, B) == "Bravo"; }));
  EXPECT_TRUE(eventually([&] {
    auto p = B.eng->peerInfo(A.id());
    return p && p->state && p->state->Reach == std::vector<std::string>{B.id()} && p->state->Relay;
  }));
  // Both senders settle: the registration's kicks run out, then each waits for its tick.
  ASSERT_TRUE(settleUntil(clock, t0 + 30s, 2));

  // A renames itself and links to C: both reach B within one 150 ms pause.
  A.eng->withConfig([](Config& c) { c.name = "Alpha prime"; });
  Time t = clock.now();
  A.eng->announce();
  auto ac = join(A, C, "0000000000000002", lanPath("192.168.1.30:47781"));
  // Pausing: A's senders to B and to C, and C's to A (kicked by its new link). B's sender may
  // pause too: the kick of its own registration can reach it after it went back to waiting
  // for its tick, a moment the clock's list of waiters cannot tell from a settled sender.
  ASSERT_TRUE(eventually([&] {
    auto d = clock.waiterDeadlines();
    return std::count(d.begin(), d.end(), t + 150ms) >= 3;
  }));
  EXPECT_EQ(announcedName(B, A), "Alpha");  // not before the pause is over
  clock.advance(150ms);
  std::vector<std::string> reach = {B.id(), C.id()};
  std::sort(reach.begin(), reach.end());
  EXPECT_TRUE(eventually([&] {
    auto p = B.eng->peerInfo(A.id());
    return p && p->state && p->state->Name == "Alpha prime" && p->state->Reach == reach;
  }));
  EXPECT_TRUE(eventually([&] { return announcedName(C, A) == "Alpha prime"; }));
  EXPECT_EQ(B.eng->deviceName(A.id()), "Alpha");  // the account's name comes first
}

TEST_P(EngineLinks, DispatchFromABareLinkEnd) {
  std::mutex m;
  std::vector<std::string> relayed;
  std::atomic<int> entered{0};
  auto record = [&](std::string kind) {
    return [&, kind](const std::shared_ptr<Engine>&, const std::shared_ptr<linkInfo>&, session s,
                     const std::string& device) {
      entered++;
      auto r = s.recv();  // ends on the open message's 20-second deadline
      std::lock_guard g(m);
      relayed.push_back(kind + " " + device + " " +
                        (!r && r.error().is(errTimeout) ? "timeout" : "other"));
      s.conn().close();
    };
  };
  // A fresh A with relay handlers on its seams.
  A.shutdown();
  EngineRig A2{clock, 11, "Alpha"};
  A2.opt.seams.serveRelay = record("relay");
  A2.opt.seams.acceptRelayed = record("relayed");
  A2.start();
  A2.eng->SetDevices(account());
  B.eng->SetDevices(account());  // B's key signs the real link's bare end
  std::shared_ptr<Link> mine, bare;
  std::unique_ptr<PingResponder> far;  // takes A's streams at a real bare end
  if (real) {
    auto pair = realPair(A2, B, lanPath());
    ASSERT_TRUE(pair.has_value()) << pair.error().text();
    mine = pair->dialler;
    bare = pair->acceptor;
    far = std::make_unique<PingResponder>(bare);
  } else {
    std::tie(mine, bare) = fakeLinkPair(clock, A2.id(), B.id(), "0000000000000001", lanPath());
  }
  Time linked = clock.now();
  A2.eng->addLink(mine);
  // A real link's streams must be taken within 20 s of the test's clock: the far end has
  // taken A's control stream (and queued its answer before anything the test opens).
  if (far) {
    ASSERT_TRUE(eventually([&] { return !far->kinds().empty(); }));
  }
  ASSERT_TRUE(settleUntil(clock, linked + 30s, 1));  // before the clock jumps 20 s

  auto open = [&, bare = bare](std::string kind, std::string to = "", std::string from = "") {
    auto ctx = Context::root(clock);
    auto c = bare->open(*ctx);
    EXPECT_TRUE(c.has_value()) << kind << ": " << c.error().text();
    if (!c) return std::unique_ptr<session>();
    auto s = std::make_unique<session>(*c, A2.id());
    Msg m;
    m.T = "open";
    m.Kind = std::move(kind);
    m.To = std::move(to);
    m.From = std::move(from);
    EXPECT_TRUE(s->send(m).has_value());
    return s;
  };
  auto ping = open("ping");
  ASSERT_TRUE(ping);
  auto pong = recvWithin(*ping);
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(pong->T, "pong");

  auto odd = open("telepathy");
  ASSERT_TRUE(odd);
  auto none = recvWithin(*odd);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().is(errEOF));
  EXPECT_FALSE(mine->done().fired());

  auto r1 = open("relay", C.id());
  auto r2 = open("relayed", "", C.id());
  ASSERT_TRUE(r1 && r2);
  ASSERT_TRUE(eventually([&] { return entered == 2; }));  // both open messages were read
  // One more answered ping: A took both relay streams before it, so those answers are in too
  // and the 20 s below end the handlers' reads, not the link.
  auto between = open("ping");
  ASSERT_TRUE(between);
  ASSERT_TRUE(recvWithin(*between).has_value());
  clock.advance(19s);
  {
    std::lock_guard g(m);
    EXPECT_TRUE(relayed.empty());
  }
  clock.advance(1s);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard g(m);
    return relayed.size() == 2;
  }));
  std::sort(relayed.begin(), relayed.end());
  EXPECT_EQ(relayed, (std::vector<std::string>{"relay " + C.id() + " timeout",
                                               "relayed " + C.id() + " timeout"}));
  auto again = open("ping");
  ASSERT_TRUE(again);
  auto pong2 = recvWithin(*again);
  ASSERT_TRUE(pong2.has_value());
  EXPECT_EQ(pong2->T, "pong");
}

TEST_P(EngineLinks, RestartKnowsTheAccountAndStatesFromItsCache) {
  A.eng->SetDevices(account(true));
  B.eng->SetDevices(account(true));
  auto ab = join(A, B, "0000000000000001", lanPath());
  ASSERT_TRUE(eventually([&] { return announcedName(A, B) == "Bravo"; }));
  A.shutdown();
  ASSERT_TRUE(eventually([&] { return !B.eng->link(A.id()); }));

  EngineRig A2{clock, 11, "Alpha"};
  A2.opt.DataDir = A.dir.path();
  Engine& e = A2.make();
  auto list = e.Devices();
  ASSERT_EQ(list.size(), 3u);
  for (const auto& d : list) EXPECT_FALSE(d.Online) << d.Name;
  EXPECT_EQ(announcedName(A2, B), "Bravo");
  EXPECT_EQ(announcedName(A2, C), "");
  // Before any device list arrives, a link to a known device registers.
  A2.start();
  auto ab2 = join(A2, B, "0000000000000002", lanPath());
  ASSERT_FALSE(ab2.id.empty());
  EXPECT_EQ(linkID(A2, B), ab2.id);
  EXPECT_EQ(linkID(B, A), ab2.id);
  EXPECT_TRUE(eventually([&] { return announcedName(A2, B) == "Bravo"; }));
}

TEST_F(Engines, NothingIsLeftAfterStop) {
  listAll();
  auto ab = connect(A, B, "0000000000000001", lanPath());
  auto bc = connect(B, C, "0000000000000002", lanPath());
  auto ac = connect(A, C, "0000000000000003", relayPath(B.id()));
  ASSERT_TRUE(eventually([&] { return announcedName(C, A) == "Alpha"; }));
  std::vector<std::weak_ptr<Engine>> engines;
  std::vector<std::weak_ptr<linkInfo>> links;
  std::vector<std::shared_ptr<TaskSet>> tasks;
  for (auto* r : {&A, &B, &C}) {
    engines.push_back(r->eng);
    tasks.push_back(r->tasks);
    for (auto* other : {&A, &B, &C}) {
      if (other != r) links.push_back(r->eng->link(other->id()));
    }
  }
  for (auto* r : {&A, &B, &C}) r->shutdown();
  for (auto& w : engines) EXPECT_TRUE(w.expired());
  for (auto& w : links) EXPECT_TRUE(w.expired());
  for (auto& t : tasks) EXPECT_EQ(t->count(), 0u);
  for (auto* end : {ab.first.get(), ab.second.get(), bc.first.get(), ac.first.get()}) {
    EXPECT_TRUE(end->closed());
  }
}

// ---- the same over real links: TLS 1.3 and the multiplexer, link IDs from the handshake ----

TEST_F(Engines, RealLinksFollowTrust) {
  // A lists only A and B; B and C list everyone.
  A.eng->SetDevices({A.device("Alpha"), B.device("Bravo")});
  B.eng->SetDevices(account());
  C.eng->SetDevices(account());

  // C dials A: A, accepting, refuses it; C learns of it from A's alert.
  auto fromC = muxShake(clock, C, A);
  ASSERT_FALSE(fromC.accepted.has_value());
  EXPECT_TRUE(fromC.accepted.error().is(errUntrusted));
  EXPECT_THAT(fromC.accepted, FailsWith(Code::Protocol, "device is not on this account"));
  EXPECT_FALSE(fromC.dialled.has_value());
  // A dials C: A refuses it in its own check.
  auto toC = muxShake(clock, A, C);
  ASSERT_FALSE(toC.dialled.has_value());
  EXPECT_TRUE(toC.dialled.error().is(errUntrusted));
  EXPECT_THAT(toC.dialled, FailsWith(Code::Protocol, "device is not on this account"));
  EXPECT_FALSE(toC.accepted.has_value());

  // B and A trust each other: one link, the same ID at both ends, registered by both.
  auto ab = connectReal(B, A, lanPath());
  ASSERT_TRUE(ab.dialler && ab.acceptor);
  EXPECT_EQ(ab.dialler->id(), ab.acceptor->id());
  EXPECT_EQ(linkID(A, B), ab.dialler->id());
  EXPECT_EQ(linkID(B, A), ab.dialler->id());
  EXPECT_TRUE(eventually([&] { return announcedName(A, B) == "Bravo"; }));

  // Marked removed, A refuses every device, whoever dials.
  A.eng->withConfig([](Config& c) { c.removed = true; });
  auto fromB = muxShake(clock, B, A);
  ASSERT_FALSE(fromB.accepted.has_value());
  EXPECT_THAT(fromB.accepted, FailsWith(Code::Protocol, "device is not on this account"));
  EXPECT_FALSE(fromB.dialled.has_value());
  auto toB = muxShake(clock, A, B);
  ASSERT_FALSE(toB.dialled.has_value());
  EXPECT_THAT(toB.dialled, FailsWith(Code::Protocol, "device is not on this account"));
  EXPECT_FALSE(toB.accepted.has_value());
}

TEST_F(Engines, RealLinksBothEndsKeepTheSmallerID) {
  listAll();
  // A dials one link, B the other; both lead over the LAN.
  auto p1 = realPair(A, B, lanPath());
  auto p2 = realPair(B, A, lanPath());
  ASSERT_TRUE(p1.has_value()) << p1.error().text();
  ASSERT_TRUE(p2.has_value()) << p2.error().text();
  ASSERT_NE(p1->dialler->id(), p2->dialler->id());
  // A's and B's ends of the smaller and of the larger link.
  bool firstSmaller = p1->dialler->id() < p2->dialler->id();
  std::shared_ptr<Link> aSmall = firstSmaller ? p1->dialler : p2->acceptor;
  std::shared_ptr<Link> bSmall = firstSmaller ? p1->acceptor : p2->dialler;
  std::shared_ptr<Link> aLarge = firstSmaller ? p2->acceptor : p1->dialler;
  std::shared_ptr<Link> bLarge = firstSmaller ? p2->dialler : p1->acceptor;
  const std::string small = aSmall->id();
  // A learns of the larger first (the smaller replaces it unasked); B of the smaller first (it
  // pings that one before refusing the larger, and A answers).
  auto fa = std::async(std::launch::async, [&] {
    A.eng->addLink(aLarge);
    A.eng->addLink(aSmall);
  });
  B.eng->addLink(bSmall);
  B.eng->addLink(bLarge);
  fa.get();
  EXPECT_TRUE(eventually([&] { return linkID(A, B) == small && linkID(B, A) == small; }));
  EXPECT_TRUE(eventually([&] { return aLarge->done().fired() && bLarge->done().fired(); }));
  EXPECT_FALSE(aSmall->done().fired());
  EXPECT_EQ(log.count("old link to"), 0);
  // The kept link carries the states.
  EXPECT_TRUE(eventually([&] { return announcedName(A, B) == "Bravo"; }));
  EXPECT_TRUE(eventually([&] { return announcedName(B, A) == "Alpha"; }));
}

TEST_F(Engines, RealRelayYieldsToALanLinkThatAnswers) {
  listAll();
  auto lan = connectReal(A, B, lanPath());
  ASSERT_TRUE(lan.dialler);
  auto relay = connectReal(A, B, relayPath(C.id()));
  ASSERT_TRUE(relay.dialler);
  EXPECT_TRUE(
      eventually([&] { return relay.dialler->done().fired() && relay.acceptor->done().fired(); }));
  EXPECT_FALSE(lan.dialler->done().fired());
  EXPECT_EQ(linkID(A, B), lan.dialler->id());
  EXPECT_EQ(linkID(B, A), lan.dialler->id());
  EXPECT_EQ(log.count("old link to"), 0);
  EXPECT_EQ(log.count("linked to Bravo (relay via"), 0);
  EXPECT_EQ(log.count("linked to Alpha (relay via"), 0);
}

TEST_F(Engines, RealLanReplacesRelay) {
  listAll();
  auto relay = connectReal(A, B, relayPath(C.id()));
  ASSERT_TRUE(relay.dialler);
  ASSERT_EQ(linkID(A, B), relay.dialler->id());
  ASSERT_EQ(linkID(B, A), relay.dialler->id());
  // A takes the LAN link first and closes the relay, whose end it does not log. (B may see
  // that end before the LAN link reaches it, and then logs it: that end was not its choice.)
  std::weak_ptr<linkInfo> relayAtA = A.eng->link(B.id());
  auto lan = realPair(A, B, lanPath());
  ASSERT_TRUE(lan.has_value()) << lan.error().text();
  A.eng->addLink(lan->dialler);
  EXPECT_TRUE(relay.dialler->done().fired());
  EXPECT_EQ(linkID(A, B), lan->dialler->id());
  B.eng->addLink(lan->acceptor);
  EXPECT_TRUE(eventually(
      [&] { return linkID(A, B) == lan->dialler->id() && linkID(B, A) == lan->dialler->id(); }));
  EXPECT_TRUE(
      eventually([&] { return relay.dialler->done().fired() && relay.acceptor->done().fired(); }));
  ASSERT_TRUE(eventually([&] { return relayAtA.expired(); }));  // its watcher has run
  // A replaced the relay itself: no closing line for it, and no ping (a LAN link is better).
  EXPECT_EQ(log.count("link to Bravo closed"), 0);
  EXPECT_EQ(log.count("old link to"), 0);
  EXPECT_TRUE(eventually([&] { return announcedName(B, A) == "Alpha"; }));
}

TEST_F(Engines, RealSilentLanEndIsReplaced) {
  listAll();
  // Only A registers the LAN link; B's end stays with the test and never takes a stream.
  auto lan = realPair(A, B, lanPath());
  ASSERT_TRUE(lan.has_value()) << lan.error().text();
  A.eng->addLink(lan->dialler);
  ASSERT_EQ(linkID(A, B), lan->dialler->id());
  auto relay = realPair(A, B, relayPath(C.id()));
  ASSERT_TRUE(relay.has_value()) << relay.error().text();
  Time start = clock.now();
  auto fa = std::async(std::launch::async, [&] { A.eng->addLink(relay->dialler); });
  B.eng->addLink(relay->acceptor);
  ASSERT_TRUE(waitingUntil(start + 3s));  // A's ping of the LAN link
  EXPECT_EQ(log.count("old link to"), 0);
  clock.advance(3s);
  fa.get();
  EXPECT_EQ(log.count("old link to Bravo did not answer; replacing it"), 1);
  EXPECT_TRUE(lan->dialler->done().fired());
  EXPECT_TRUE(eventually([&] { return lan->acceptor->done().fired(); }));
  EXPECT_EQ(linkID(A, B), relay->dialler->id());
  EXPECT_EQ(linkID(B, A), relay->dialler->id());
  EXPECT_EQ(log.count("linked to Bravo (relay via " + C.id() + ")"), 1);
  EXPECT_EQ(log.count("link to Bravo closed"), 0);  // the replaced link ends unlogged
}

TEST_F(Engines, NothingIsLeftAfterStopWithRealLinks) {
  listAll();
  std::vector<std::weak_ptr<Link>> ends;
  {
    auto ab = connectReal(A, B, lanPath());
    auto bc = connectReal(B, C, lanPath());
    auto ac = connectReal(A, C, relayPath(B.id()));
    for (auto* p : {&ab, &bc, &ac}) {
      ASSERT_TRUE(p->dialler);
      ends.push_back(p->dialler);
      ends.push_back(p->acceptor);
    }
  }
  ASSERT_TRUE(eventually([&] { return announcedName(C, A) == "Alpha"; }));
  std::vector<std::weak_ptr<Engine>> engines;
  std::vector<std::weak_ptr<linkInfo>> links;
  std::vector<std::shared_ptr<TaskSet>> tasks;
  for (auto* r : {&A, &B, &C}) {
    engines.push_back(r->eng);
    tasks.push_back(r->tasks);
    for (auto* other : {&A, &B, &C}) {
      if (other != r) links.push_back(r->eng->link(other->id()));
    }
  }
  for (auto* r : {&A, &B, &C}) r->shutdown();
  for (auto& w : engines) EXPECT_TRUE(w.expired());
  for (auto& w : links) EXPECT_TRUE(w.expired());
  for (auto& t : tasks) EXPECT_EQ(t->count(), 0u);
  for (auto& w : ends) EXPECT_TRUE(w.expired());
}

}  // namespace
}  // namespace qmr
