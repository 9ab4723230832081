#include "core/net/relay.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "core/base/context.h"
#include "core/base/utf8.h"
#include "core/link/frame.h"
#include "core/link/secure_mux.h"
#include "core/sync/engine.h"
#include "tests/support/conn_pair.h"
#include "tests/support/engine_rig.h"
#include "tests/support/fails_with.h"
#include "tests/support/fake_link.h"
#include "tests/support/log_capture.h"

namespace qmr {
namespace {

using namespace std::chrono_literals;
using qmr::testing::FailsWith;

Msg typed(std::string t) {
  Msg m;
  m.T = std::move(t);
  return m;
}

Msg openMsg(std::string kind, std::string to = "", std::string from = "") {
  Msg m = typed("open");
  m.Kind = std::move(kind);
  m.To = std::move(to);
  m.From = std::move(from);
  return m;
}

std::string text(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

// The bytes of one framed message, as a session writes them.
std::string frameBytes(const Msg& m) {
  auto [w, r] = connPair();
  BufWriter bw(*w, 4096);
  EXPECT_TRUE(writeMsg(bw, m).has_value());
  w->close();
  std::string out;
  uint8_t buf[4096];
  while (auto n = r->read(buf)) out += text({buf, *n});
  return out;
}

// Reads what `c` yields until its end (errEOF), giving up after 20 s of real time.
std::string readToEnd(Conn& c) {
  auto f = std::async(std::launch::async, [&c] {
    std::string out;
    uint8_t buf[4096];
    while (auto n = c.read(buf)) out += text({buf, *n});
    return out;
  });
  if (f.wait_for(20s) != std::future_status::ready) c.close();
  return f.get();
}

// A Conn that counts its closes and otherwise forwards to the one it wraps.
class CountingConn final : public Conn {
 public:
  explicit CountingConn(std::shared_ptr<Conn> c) : c(std::move(c)) {}
  Result<size_t> read(std::span<uint8_t> buf) override { return c->read(buf); }
  Result<> write(std::span<const uint8_t> data) override { return c->write(data); }
  using Conn::write;
  void close() override {
    closes++;
    c->close();
  }
  void setReadDeadline(Time t) override { c->setReadDeadline(t); }
  void setWriteDeadline(Time t) override { c->setWriteDeadline(t); }
  Clock& clock() override { return c->clock(); }
  std::string localAddr() const override { return c->localAddr(); }
  std::string remoteAddr() const override { return c->remoteAddr(); }
  std::atomic<int> closes{0};

 private:
  std::shared_ptr<Conn> c;
};

// A registered link whose device has gone: it stays up, but opening a stream waits until the
// opener gives up.
class DeadLink final : public Link {
 public:
  explicit DeadLink(std::shared_ptr<Link> l) : l(std::move(l)) {}
  Result<std::shared_ptr<Conn>> accept(Context& ctx) override { return l->accept(ctx); }
  Result<> close() override { return l->close(); }
  Signal& done() override { return l->done(); }
  const std::string& id() const override { return l->id(); }
  const std::string& initiator() const override { return l->initiator(); }
  Result<std::shared_ptr<Conn>> open(Context& ctx) override {
    if (ctx.deadline() == ctx.clock().now() + kRelayOpenLimit) relayWaiting = true;
    uint64_t sub = l->done().subscribe([&ctx] { ctx.cancel(); });  // ends with the link
    ctx.wait();
    if (sub != 0) l->done().unsubscribe(sub);
    return *ctx.err();
  }
  const Path& path() const override { return l->path(); }
  const std::string& peer() const override { return l->peer(); }
  std::atomic<bool> relayWaiting{false};

 private:
  std::shared_ptr<Link> l;
};

TEST(BufConn, ReadsWhatTheSessionBufferedFirst) {
  auto [near, far] = connPair();
  ASSERT_TRUE(far->write(frameBytes(openMsg("relayed", "", "x")) + "tail").has_value());
  session s(near, "peer");
  auto open = s.recv();
  ASSERT_TRUE(open.has_value());
  EXPECT_EQ(open->From, "x");
  bufConn c(std::move(s));
  ASSERT_TRUE(far->write(std::string_view("more")).has_value());
  far->close();
  EXPECT_EQ(readToEnd(c), "tailmore");
}

TEST(Splice, CopiesBothWaysAndClosesBothOnce) {
  auto [a1, a2] = connPair();
  auto [b1, b2] = connPair();
  auto ca = std::make_shared<CountingConn>(a2);
  auto cb = std::make_shared<CountingConn>(b1);
  std::thread relay([ca, cb] { splice(ca, cb); });

  ASSERT_TRUE(a1->write(std::string_view("hello")).has_value());
  uint8_t buf[16];
  auto n = b2->read(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(text({buf, *n}), "hello");
  ASSERT_TRUE(b2->write(std::string_view("back")).has_value());
  n = a1->read(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(text({buf, *n}), "back");

  a1->close();  // one side leaves: the copy toward b ends, and closing wakes the other copy
  EXPECT_EQ(readToEnd(*b2), "");
  relay.join();
  EXPECT_EQ(ca->closes, 1);
  EXPECT_EQ(cb->closes, 1);
}

// One side keeps its stream open but stops reading: the copy toward it stalls in its write,
// and after a minute without progress the splice ends and frees both streams.
TEST(Splice, AWriteStalledForAMinuteEndsTheSplice) {
  FakeClock clock;
  auto [a1, a2] = connPair(clock, 64 * 1024);
  auto [b1, b2] = connPair(clock, 64 * 1024);
  std::atomic<bool> ended{false};
  std::thread relay([&, a = a2, b = b1] {
    splice(a, b);
    ended = true;
  });
  std::thread sender([a = a1] {
    std::string chunk(64 * 1024, 'x');
    while (a->write(chunk)) {
    }
  });
  Time stall = clock.now() + kSpliceStallLimit;
  ASSERT_TRUE(eventually([&] {
    auto d = clock.waiterDeadlines();
    return std::find(d.begin(), d.end(), stall) != d.end();
  }));
  clock.advance(kSpliceStallLimit - 1s);
  EXPECT_FALSE(ended);
  clock.advance(1s);
  ASSERT_TRUE(eventually([&] { return ended.load(); }));
  relay.join();
  sender.join();  // its writes fail once the splice closed its stream
  uint8_t buf[16];
  auto n = a1->read(buf);
  EXPECT_THAT(n, FailsWith(Code::Io, "EOF"));
  std::string got = readToEnd(*b2);  // what reached b before the stall, then the end
  EXPECT_GT(got.size(), 0u);
}

class RelayTest : public ::testing::Test {
 protected:
  RelayTest() {
    for (EngineRig* x : {&a, &r, &c}) {
      x->opt.seams.serveRelay = serveRelay;
      x->opt.seams.acceptRelayed = acceptRelayed;
    }
  }

  std::vector<Device> devices() {
    std::vector<Device> out{a.device("Alpha", true), r.device("Beta", true),
                            c.device("Charlie", true)};
    for (auto& x : extra) out.push_back(deviceOf(*x.first, x.second, true));
    return out;
  }
  void start(EngineRig& x) {
    x.start();
    x.eng->SetDevices(devices());
  }
  // A further device of the account (seed `n`), listed at every engine started after.
  std::shared_ptr<const Identity> another(uint8_t n, std::string name) {
    extra.emplace_back(testIdentity(n), std::move(name));
    return extra.back().first;
  }

  std::string nextID() { return fmt::format("{:016x}", ++linkSeq); }
  // Joins two started engines with a fake link.
  void join(EngineRig& x, EngineRig& y, const Path& p = lanPath()) {
    auto [xe, ye] = fakeLinkPair(clock, x.id(), y.id(), nextID(), p);
    x.eng->addLink(xe);
    y.eng->addLink(ye);
    ASSERT_TRUE(x.eng->link(y.id()));
    ASSERT_TRUE(y.eng->link(x.id()));
  }
  // Registers a link to device `peer` at `x`; the test holds the far end.
  std::shared_ptr<FakeLink> linkFrom(EngineRig& x, const std::string& peer,
                                     const Path& p = lanPath()) {
    auto [mine, theirs] = fakeLinkPair(clock, x.id(), peer, nextID(), p);
    x.eng->addLink(mine);
    EXPECT_TRUE(x.eng->link(peer));
    return theirs;
  }
  // Opens a stream on `far` and sends `open` (which may fail when the stream is refused at
  // once).
  std::unique_ptr<session> openOn(FakeLink& far, const Msg& open) {
    auto ctx = Context::root(clock);
    auto s = far.open(*ctx);
    EXPECT_TRUE(s.has_value());
    auto ss = std::make_unique<session>(*s, far.peer());
    (void)ss->send(open);
    return ss;
  }

  // Accepts streams on `far` up to the one that asks for a relay, whose session it returns
  // with the ask read; the others (the control stream) are kept open.
  std::unique_ptr<session> acceptAsk(FakeLink& far, Msg& ask) {
    auto ctx = Context::root(clock);
    for (;;) {
      auto st = far.accept(*ctx);
      EXPECT_TRUE(st.has_value());
      if (!st) return nullptr;
      auto s = std::make_unique<session>(*st, far.peer());
      auto open = recvWithin(*s);
      EXPECT_TRUE(open.has_value());
      if (!open) return nullptr;
      if (open->Kind == "relay") {
        ask = *open;
        return s;
      }
      others.push_back(std::move(s));
    }
  }

  FakeClock clock;
  std::vector<std::unique_ptr<session>> others;
  EngineRig a{clock, 1, "Alpha"};
  EngineRig r{clock, 2, "Beta"};
  EngineRig c{clock, 3, "Charlie"};
  std::vector<std::pair<std::shared_ptr<const Identity>, std::string>> extra;
  int linkSeq = 0;
};

TEST_F(RelayTest, CandidatesAreDirectLinksWhoseStateOffersTheTarget) {
  const std::string target = c.id();
  PeerState offers;
  offers.Relay = true;
  offers.Reach = {target};
  PeerState noRelay = offers;
  noRelay.Relay = false;
  PeerState elsewhere = offers;
  elsewhere.Reach = {a.id()};
  struct Case {
    const char* name;
    uint8_t seed;
    Path path;
    std::optional<PeerState> state;
    bool candidate;
  };
  const Case cases[] = {
      {"lan link offering the target", 4, lanPath(), offers, true},
      {"direct link offering the target", 5, pathFor("quic", "203.0.113.5:47782"), offers, true},
      {"relay flag false", 6, lanPath(), noRelay, false},
      {"target not in reach", 7, lanPath(), elsewhere, false},
      {"no state announced", 8, lanPath(), std::nullopt, false},
      {"a relayed link", 9, relayPath(r.id()), offers, false},
  };
  for (const auto& k : cases) another(k.seed, k.name);
  start(a);
  std::vector<std::shared_ptr<FakeLink>> held;
  std::set<std::string> want;
  for (const auto& k : cases) {
    auto id = testIdentity(k.seed)->id;
    held.push_back(linkFrom(a, id, k.path));
    if (k.state) a.eng->onPeerState(id, *k.state);
    if (k.candidate) want.insert(id);
  }
  held.push_back(linkFrom(a, target));  // the target itself offering itself: never
  a.eng->onPeerState(target, offers);

  std::set<std::string> got;
  for (auto& li : a.eng->relayCandidates(target)) got.insert(li->peer());
  EXPECT_EQ(got, want);
  for (const auto& k : cases) {
    EXPECT_EQ(got.count(testIdentity(k.seed)->id), k.candidate ? 1u : 0u) << k.name;
  }
}

TEST_F(RelayTest, RefusalsAnswerTheReasonAndCloseTheStream) {
  auto stranger = testIdentity(20)->id;
  auto viaRelay = another(21, "Delta");  // linked to the relay only through another relay
  auto unlinked = another(22, "Echo");   // on the account, no link here
  auto relayOnly = another(23, "Fox");   // linked to the relay only by a relayed link
  auto gone = another(24, "Golf");       // its link is registered, but opening it hangs
  start(r);
  auto fromA = linkFrom(r, a.id());
  auto toC = linkFrom(r, c.id());
  auto fromD = linkFrom(r, viaRelay->id, relayPath(a.id()));
  auto toF = linkFrom(r, relayOnly->id, relayPath(c.id()));
  auto [mine, theirs] = fakeLinkPair(clock, r.id(), gone->id, nextID(), lanPath());
  auto dead = std::make_shared<DeadLink>(mine);
  r.eng->addLink(dead);

  struct Case {
    const char* name;
    FakeLink* requester;
    std::string to;
    const char* reply;
  };
  const Case cases[] = {
      {"no target", fromA.get(), "", kCannotRelay},
      {"a 65-byte target", fromA.get(), std::string(65, 'a'), kCannotRelay},
      {"not on the account", fromA.get(), stranger, kCannotRelay},
      {"the relay itself", fromA.get(), r.id(), kCannotRelay},
      {"the requester itself", fromA.get(), a.id(), kCannotRelay},
      {"asked over a relayed link", fromD.get(), c.id(), kCannotRelay},
      {"target not linked", fromA.get(), unlinked->id, kNotReachable},
      {"target linked only by relay", fromA.get(), relayOnly->id, kNotReachable},
  };
  for (const auto& k : cases) {
    auto s = openOn(*k.requester, openMsg("relay", k.to));
    auto reply = recvWithin(*s);
    ASSERT_TRUE(reply.has_value()) << k.name;
    EXPECT_EQ(reply->T, "err") << k.name;
    EXPECT_EQ(reply->Err, k.reply) << k.name;
    EXPECT_THAT(s->recv(), FailsWith(Code::Io, "EOF")) << k.name;
  }

  // The dead link: the open is given up after 15 s.
  auto s = openOn(*fromA, openMsg("relay", gone->id));
  ASSERT_TRUE(eventually([&] { return dead->relayWaiting.load(); }));
  clock.advance(kRelayOpenLimit);
  auto reply = recvWithin(*s);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->T, "err");
  EXPECT_EQ(reply->Err, kNotReachable);
  EXPECT_TRUE(r.eng->link(gone->id));  // still registered: only this request failed
}

TEST_F(RelayTest, TheRequesterGetsTheRefusalAsOneShortLine) {
  start(a);
  auto far = linkFrom(a, r.id());
  auto li = a.eng->link(r.id());
  struct Case {
    const char* name;
    std::string err;
    std::string want;
  };
  std::string huge = "first line\r\nsecond line\n" + std::string(4 << 20, 'e');
  const Case cases[] = {
      {"plain", kNotReachable, kNotReachable},
      {"absent", "", ""},
      {"megabytes over several lines", huge,
       shortenUtf8("first line  second line " + std::string(4 << 20, 'e'), kRelayErrTextMax)},
  };
  for (const auto& k : cases) {
    auto dial = std::async(std::launch::async, [&] { return dialViaRelay(a.eng, li, c.id()); });
    Msg ask;
    auto s = acceptAsk(*far, ask);
    ASSERT_TRUE(s);
    EXPECT_EQ(ask.To, c.id());
    Msg no = typed("err");
    no.Err = k.err;
    ASSERT_TRUE(s->send(no).has_value());
    auto got = dial.get();
    EXPECT_THAT(got, FailsWith(Code::Unavailable, k.want)) << k.name;
    EXPECT_LE(got.error().message.size(), kRelayErrTextMax);
    EXPECT_EQ(got.error().message.find('\n'), std::string::npos);
  }
}

TEST_F(RelayTest, ARelayThatNeverAnswersIsGivenUpAfter20Seconds) {
  start(a);
  auto far = linkFrom(a, r.id());
  auto dial = std::async(std::launch::async,
                         [&, li = a.eng->link(r.id())] { return dialViaRelay(a.eng, li, c.id()); });
  Msg ask;
  auto s = acceptAsk(*far, ask);
  ASSERT_TRUE(s);
  Time limit = clock.now() + kRelayReplyLimit;
  ASSERT_TRUE(eventually([&] {
    auto d = clock.waiterDeadlines();
    return std::find(d.begin(), d.end(), limit) != d.end();
  }));
  clock.advance(kRelayReplyLimit - 1ms);
  EXPECT_EQ(dial.wait_for(50ms), std::future_status::timeout);
  clock.advance(1ms);
  EXPECT_THAT(dial.get(), FailsWith(Code::Timeout, "i/o timeout"));
  EXPECT_THAT(s->recv(), FailsWith(Code::Io, "EOF"));  // the requester closed its stream
}

TEST_F(RelayTest, ALinkThroughTheRelayEndsWithTheRequestersClose) {
  LogCapture log;
  start(a);
  start(r);
  start(c);
  join(a, r);
  join(r, c);
  auto rToA = r.eng->link(a.id());
  const int before = 1;  // A's control stream
  ASSERT_TRUE(eventually([&] { return rToA->handlers == before; }));

  ASSERT_TRUE(dialViaRelay(a.eng, a.eng->link(r.id()), c.id()).has_value());
  ASSERT_TRUE(eventually([&] { return c.eng->link(a.id()) != nullptr; }));
  auto atA = a.eng->link(c.id());
  auto atC = c.eng->link(a.id());
  ASSERT_TRUE(atA);
  EXPECT_EQ(String(atA->path()), "relay via " + r.id());
  EXPECT_EQ(String(atC->path()), "relay via " + r.id());
  EXPECT_EQ(atA->id(), atC->id());
  EXPECT_EQ(log.count("relaying between Alpha and Charlie"), 1);
  EXPECT_EQ(rToA->handlers, before + 1);  // the splice runs on the relay stream's handler
  EXPECT_TRUE(pingLink(*atA, 5s, clock).has_value());  // streams cross both relay streams

  // A relayed link carries no further relay request.
  EXPECT_TRUE(a.eng->relayCandidates(r.id()).empty());

  (void)atA->close();
  ASSERT_TRUE(eventually([&] { return c.eng->link(a.id()) == nullptr; }));
  ASSERT_TRUE(eventually([&] { return rToA->handlers == before; }));  // splice over
  EXPECT_TRUE(r.eng->link(a.id()));                                   // the relay's own links stay
  EXPECT_TRUE(r.eng->link(c.id()));
}

// Both ends ask the relay for each other at once: two relayed links form, and both ends keep
// the same one (the smaller link ID), closing the other.
TEST_F(RelayTest, BothEndsDiallingAtOnceKeepOneLink) {
  start(a);
  start(r);
  start(c);
  join(a, r);
  join(r, c);
  auto fromA = std::async(std::launch::async, [&, li = a.eng->link(r.id())] {
    return dialViaRelay(a.eng, li, c.id());
  });
  auto fromC = std::async(std::launch::async, [&, li = c.eng->link(r.id())] {
    return dialViaRelay(c.eng, li, a.id());
  });
  auto ra = fromA.get();
  auto rc = fromC.get();
  EXPECT_TRUE(ra.has_value() || rc.has_value());
  ASSERT_TRUE(eventually([&] {
    auto x = a.eng->link(c.id());
    auto y = c.eng->link(a.id());
    return x && y && x->id() == y->id();
  }));
  EXPECT_EQ(String(a.eng->link(c.id())->path()), "relay via " + r.id());
  EXPECT_EQ(String(c.eng->link(a.id())->path()), "relay via " + r.id());
  // The link not kept ends, and with it its splice at the relay: one relay stream stays.
  auto rToA = r.eng->link(a.id());
  auto rToC = r.eng->link(c.id());
  EXPECT_TRUE(eventually([&] { return rToA->handlers + rToC->handlers == 3; }))
      << rToA->handlers << " " << rToC->handlers;  // two control streams and one splice
}

// The "relayed" open and the requester's TLS client hello arrive in one write: the bytes behind
// the open message, already in the session's reader, still reach the target's TLS server.
TEST_F(RelayTest, TheFirstTlsBytesMayShareTheOpenMessagesWrite) {
  start(c);
  auto fromR = linkFrom(c, r.id());
  auto [x, y] = connPair(clock);
  std::promise<Result<std::shared_ptr<muxLink>>> dialled;
  std::thread client([&, x = x] {
    dialled.set_value(secureMux(a.ident, trustEveryone(), x, true, c.id(), relayPath(r.id())));
  });
  uint8_t hello[16384];
  auto n = y->read(hello);
  ASSERT_TRUE(n.has_value());

  auto ctx = Context::root(clock);
  auto stream = fromR->open(*ctx);
  ASSERT_TRUE(stream.has_value());
  ASSERT_TRUE(
      (*stream)->write(frameBytes(openMsg("relayed", "", a.id())) + text({hello, *n})).has_value());
  std::thread pump([y = y, s = *stream] { splice(y, s); });

  auto link = dialled.get_future().get();
  client.join();
  ASSERT_TRUE(link.has_value()) << link.error().text();
  ASSERT_TRUE(eventually([&] { return c.eng->link(a.id()) != nullptr; }));
  EXPECT_EQ(String(c.eng->link(a.id())->path()), "relay via " + r.id());
  EXPECT_EQ(c.eng->link(a.id())->id(), (*link)->id());
  (void)(*link)->close();
  pump.join();
  EXPECT_TRUE(eventually([&] { return c.eng->link(a.id()) == nullptr; }));
}

TEST_F(RelayTest, ARelayedStreamFromADeviceNotOnTheAccountIsRefusedAndLogged) {
  struct Case {
    const char* name;
    std::shared_ptr<const Identity> requester;  // whose certificate the TLS client shows
    std::string from;                           // whom the open message names
    std::string logged;
  };
  start(c);
  auto stranger = testIdentity(30);
  const Case cases[] = {
      {"not on the account", stranger, stranger->id,
       "relayed connection from another device via Beta: device is not on this account"},
      {"this device", a.ident, c.id(),
       fmt::format("relayed connection from Charlie via Beta: expected device {}, got {}", c.id(),
                   a.id())},
  };
  auto fromR = linkFrom(c, r.id());
  for (const auto& k : cases) {
    LogCapture log;
    auto [x, y] = connPair(clock);
    auto ctx = Context::root(clock);
    auto stream = fromR->open(*ctx);
    ASSERT_TRUE(stream.has_value());
    session s(*stream, c.id());
    ASSERT_TRUE(s.send(openMsg("relayed", "", k.from)).has_value());
    std::thread pump([y = y, st = *stream] { splice(y, st); });
    auto link = secureMux(k.requester, trustEveryone(), x, true, c.id(), relayPath(r.id()));
    EXPECT_FALSE(link.has_value()) << k.name;
    pump.join();
    ASSERT_TRUE(eventually([&] { return log.count("relayed connection from") == 1; })) << k.name;
    EXPECT_EQ(log.messages().back(), k.logged);
    EXPECT_FALSE(c.eng->link(k.requester->id)) << k.name;
    EXPECT_FALSE(c.eng->link(k.from)) << k.name;
  }
}

TEST_F(RelayTest, ARelayedStreamOverARelayedLinkIsClosedSilently) {
  LogCapture log;
  start(c);
  auto overRelay = linkFrom(c, r.id(), relayPath(a.id()));
  auto s = openOn(*overRelay, openMsg("relayed", "", a.id()));
  EXPECT_THAT(recvWithin(*s), FailsWith(Code::Io, "EOF"));
  EXPECT_EQ(log.count("relayed connection"), 0);
  EXPECT_FALSE(c.eng->link(a.id()));
}

// A device that floods its relay with requests holds at most the link's stream-handler cap;
// the stream past it is closed at once, and the link works on.
TEST_F(RelayTest, RelayRequestsStopAtTheStreamHandlerCap) {
  start(r);
  auto fromA = linkFrom(r, a.id());
  auto toC = linkFrom(r, c.id());  // nobody reads there: every splice stays up
  std::vector<std::unique_ptr<session>> held;
  for (int i = 0; i < kMaxStreamHandlers; i++) {
    held.push_back(openOn(*fromA, openMsg("relay", c.id())));
    auto ok = recvWithin(*held.back());
    ASSERT_TRUE(ok.has_value());
    ASSERT_EQ(ok->T, "ok");
  }
  auto li = r.eng->link(a.id());
  EXPECT_EQ(li->handlers, kMaxStreamHandlers);
  auto extra = openOn(*fromA, openMsg("relay", c.id()));
  EXPECT_THAT(recvWithin(*extra), FailsWith(Code::Io, "EOF"));
  for (auto& s : held) s->conn().close();  // each splice ends
  held.clear();
  ASSERT_TRUE(eventually([&] { return li->handlers == 0; }));
  EXPECT_TRUE(r.eng->link(a.id()));
  EXPECT_TRUE(pingLink(*fromA, 5s, clock).has_value());
}

// A device of the account asks relays for many connections to this device and stays silent:
// it holds at most kMaxRelayedHandshakes handshakes here, the streams past them are closed at
// once (logged once), and another requester's connection still gets its handshake.
TEST_F(RelayTest, RelayedHandshakesPerRequesterAreCapped) {
  // The refusal line is logged once a minute per requester for the whole process: a requester
  // of its own for each run of this test (repeated runs in one process).
  static uint8_t seed = 100;
  auto eve = another(seed++, "Eve");
  auto dora = another(24, "Dora");
  start(c);
  auto fromR = linkFrom(c, r.id());
  auto li = c.eng->link(r.id());
  LogCapture log;
  std::vector<std::unique_ptr<session>> held;
  for (int i = 0; i < kMaxRelayedHandshakes; i++) {
    held.push_back(openOn(*fromR, openMsg("relayed", "", eve->id)));
  }
  // In their handshakes, past the gate (a handler starts before it reads the open message).
  ASSERT_TRUE(eventually(
      [&] { return relayedHandshakesForTest(*c.eng, eve->id) == kMaxRelayedHandshakes; }));
  for (int i = 0; i < 3; i++) {
    auto extra = openOn(*fromR, openMsg("relayed", "", eve->id));
    EXPECT_THAT(recvWithin(*extra), FailsWith(Code::Io, "EOF")) << i;
  }
  EXPECT_TRUE(eventually([&] { return li->handlers == kMaxRelayedHandshakes; }));
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{"relayed connection from Eve via Beta: too many at once"});

  held.push_back(openOn(*fromR, openMsg("relayed", "", dora->id)));
  ASSERT_TRUE(eventually([&] { return relayedHandshakesForTest(*c.eng, dora->id) == 1; }));
  EXPECT_EQ(li->handlers, kMaxRelayedHandshakes + 1);

  // Handshakes that end give their places back.
  for (auto& h : held) h->conn().close();
  held.clear();
  ASSERT_TRUE(eventually([&] { return li->handlers == 0; }));
  EXPECT_EQ(relayedHandshakesForTest(*c.eng, eve->id), 0);
  held.push_back(openOn(*fromR, openMsg("relayed", "", eve->id)));
  ASSERT_TRUE(eventually([&] { return relayedHandshakesForTest(*c.eng, eve->id) == 1; }));
  held.clear();
}

TEST_F(RelayTest, StopEndsADialAndASplicePromptly) {
  start(a);
  start(r);
  start(c);
  join(a, r);
  join(r, c);
  ASSERT_TRUE(dialViaRelay(a.eng, a.eng->link(r.id()), c.id()).has_value());
  ASSERT_TRUE(eventually([&] { return c.eng->link(a.id()) != nullptr; }));
  // The relay stops: its links close, the splice ends, and the relayed link goes at both ends.
  r.shutdown();
  EXPECT_TRUE(eventually([&] { return !a.eng->link(c.id()) && !c.eng->link(a.id()); }));

  // A dial whose relay stays silent ends when the requester stops.
  ASSERT_TRUE(eventually([&] { return !a.eng->link(r.id()); }));
  auto far = linkFrom(a, testIdentity(2)->id);
  auto dial = std::async(std::launch::async,
                         [&, li = a.eng->link(r.id())] { return dialViaRelay(a.eng, li, c.id()); });
  Msg ask;
  ASSERT_TRUE(acceptAsk(*far, ask));
  a.eng->Stop();
  ASSERT_EQ(dial.wait_for(20s), std::future_status::ready);
  // The stop signal closes the stream while Stop closes the link under it: either end is seen.
  auto got = dial.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().is(errClosed) || got.error().is(errEOF)) << got.error().text();
}

}  // namespace
}  // namespace qmr
