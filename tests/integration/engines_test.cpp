// Three engines, A, B and C, each with its own data directory and no network port, joined by
// in-process links on one fake clock: trust in a real TLS handshake, the choice of the best
// link at both ends, the exchange of announced states, stream dispatch, restart from the peer
// cache, and what is left once everything is stopped.
#include <gtest/gtest.h>

#include <future>

#include "core/account/tls_config.h"
#include "core/base/context.h"
#include "core/link/tls_conn.h"
#include "core/sync/engine.h"
#include "tests/support/conn_pair.h"
#include "tests/support/engine_rig.h"
#include "tests/support/fake_link.h"
#include "tests/support/log_capture.h"

namespace qmr {
namespace {

using namespace std::chrono_literals;

class Engines : public testing::Test {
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
  bool waitingUntil(Time at) {
    return await([&] {
      auto d = clock.waiterDeadlines();
      return std::find(d.begin(), d.end(), at) != d.end();
    });
  }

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
  EXPECT_EQ(refused.accepted.error().text(), "device is not on this account");
  // A dialling C refuses it in its own check.
  auto refusedToo = shake(A, C);
  ASSERT_FALSE(refusedToo.dialled.has_value());
  EXPECT_EQ(refusedToo.dialled.error().text(), "device is not on this account");

  // Marked removed, A refuses every device, whoever dials.
  A.eng->withConfig([](Config& c) { c.removed = true; });
  auto fromB = shake(B, A);
  ASSERT_FALSE(fromB.accepted.has_value());
  EXPECT_EQ(fromB.accepted.error().text(), "device is not on this account");
  auto toB = shake(A, B);
  ASSERT_FALSE(toB.dialled.has_value());
  EXPECT_EQ(toB.dialled.error().text(), "device is not on this account");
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
  EXPECT_TRUE(await(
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
  EXPECT_TRUE(await(
      [&] { return linkID(A, B) == "00000000000000ff" && linkID(B, A) == "00000000000000ff"; }));
  ASSERT_TRUE(await([&] { return relayAtA.expired(); }));  // its watcher has run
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

TEST_F(Engines, StatesTravelBothWays) {
  listAll();
  Time t0 = clock.now();
  auto ab = connect(A, B, "0000000000000001", lanPath());
  // Each end announces itself as soon as the link registers.
  EXPECT_TRUE(await([&] { return announcedName(B, A) == "Alpha"; }));
  EXPECT_TRUE(await([&] { return announcedName(A, B) == "Bravo"; }));
  EXPECT_TRUE(await([&] {
    auto p = B.eng->peerInfo(A.id());
    return p && p->state && p->state->Reach == std::vector<std::string>{B.id()} && p->state->Relay;
  }));
  // Both senders settle: the registration's kicks run out, then each waits for its tick.
  ASSERT_TRUE(settleUntil(clock, t0 + 30s, 2));

  // A renames itself and links to C: both reach B within one 150 ms pause.
  A.eng->withConfig([](Config& c) { c.name = "Alpha prime"; });
  Time t = clock.now();
  A.eng->announce();
  auto ac = connect(A, C, "0000000000000002", lanPath("192.168.1.30:47781"));
  // Pausing: A's senders to B and to C, and C's to A (kicked by its new link).
  ASSERT_TRUE(await([&] {
    auto d = clock.waiterDeadlines();
    return std::count(d.begin(), d.end(), t + 150ms) == 3;
  }));
  EXPECT_EQ(announcedName(B, A), "Alpha");  // not before the pause is over
  clock.advance(150ms);
  std::vector<std::string> reach = {B.id(), C.id()};
  std::sort(reach.begin(), reach.end());
  EXPECT_TRUE(await([&] {
    auto p = B.eng->peerInfo(A.id());
    return p && p->state && p->state->Name == "Alpha prime" && p->state->Reach == reach;
  }));
  EXPECT_TRUE(await([&] { return announcedName(C, A) == "Alpha prime"; }));
  EXPECT_EQ(B.eng->deviceName(A.id()), "Alpha");  // the account's name comes first
}

TEST_F(Engines, DispatchFromABareLinkEnd) {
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
  auto [mine, bare] = fakeLinkPair(clock, A2.id(), B.id(), "0000000000000001", lanPath());
  Time linked = clock.now();
  A2.eng->addLink(mine);
  ASSERT_TRUE(settleUntil(clock, linked + 30s, 1));  // before the clock jumps 20 s

  auto open = [&, bare = bare](std::string kind, std::string to = "", std::string from = "") {
    auto ctx = Context::root(clock);
    auto c = bare->open(*ctx);
    EXPECT_TRUE(c.has_value());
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
  auto pong = recvWithin(*ping);
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(pong->T, "pong");

  auto odd = open("telepathy");
  auto none = recvWithin(*odd);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().is(errEOF));
  EXPECT_FALSE(mine->closed());

  auto r1 = open("relay", C.id());
  auto r2 = open("relayed", "", C.id());
  ASSERT_TRUE(await([&] { return entered == 2; }));  // both open messages were read
  clock.advance(19s);
  {
    std::lock_guard g(m);
    EXPECT_TRUE(relayed.empty());
  }
  clock.advance(1s);
  ASSERT_TRUE(await([&] {
    std::lock_guard g(m);
    return relayed.size() == 2;
  }));
  std::sort(relayed.begin(), relayed.end());
  EXPECT_EQ(relayed, (std::vector<std::string>{"relay " + C.id() + " timeout",
                                               "relayed " + C.id() + " timeout"}));
  auto again = open("ping");
  auto pong2 = recvWithin(*again);
  ASSERT_TRUE(pong2.has_value());
  EXPECT_EQ(pong2->T, "pong");
}

TEST_F(Engines, RestartKnowsTheAccountAndStatesFromItsCache) {
  A.eng->SetDevices(account(true));
  B.eng->SetDevices(account(true));
  auto ab = connect(A, B, "0000000000000001", lanPath());
  ASSERT_TRUE(await([&] { return announcedName(A, B) == "Bravo"; }));
  A.shutdown();
  ASSERT_TRUE(await([&] { return !B.eng->link(A.id()); }));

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
  auto ab2 = connect(A2, B, "0000000000000002", lanPath());
  EXPECT_EQ(linkID(A2, B), "0000000000000002");
  EXPECT_EQ(linkID(B, A), "0000000000000002");
  EXPECT_TRUE(await([&] { return announcedName(A2, B) == "Bravo"; }));
}

TEST_F(Engines, NothingIsLeftAfterStop) {
  listAll();
  auto ab = connect(A, B, "0000000000000001", lanPath());
  auto bc = connect(B, C, "0000000000000002", lanPath());
  auto ac = connect(A, C, "0000000000000003", relayPath(B.id()));
  ASSERT_TRUE(await([&] { return announcedName(C, A) == "Alpha"; }));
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

}  // namespace
}  // namespace qmr
