/*
 * Drives one punchSess at a time through connecting, answering, probing and the birthday phase on
 * a fake clock, and checks what it sent, when, and how it ended. Rig owns the clock, the fake
 * transport and the session; a main thread runs connect() or respond(), while the session's other
 * tasks run on threads of FakeIO. The test thread alone moves time, in 10 ms steps, and first
 * waits until the running tasks are all parked, which makes recorded times exact. FakeIO's records
 * are shared between threads, so tests take copies of them through read(). Where a signal or a
 * cancel wakes a task, a test polls for the effect before the clock moves again.
 */
#include "core/net/punch_sess.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/base/chan.h"
#include "core/base/log.h"
#include "tests/support/await.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"

namespace qmr {
namespace {

using namespace std::chrono_literals;

// The first four characters matter: deviceName() turns this id into "Peer peer", the name the
// expected log lines contain.
const std::string kPeer = "peerdevice000002";
// Written as text this is "0102030405060708", the form the signals carry.
const SessionID kSID = {1, 2, 3, 4, 5, 6, 7, 8};

// The parsed kind is dereferenced unchecked, so callers must pass a kind parseNatKind() knows;
// "easy", "hard" and "open" are used here. An empty port list or a public4 that is no IP address
// goes through untouched, which the hard-side cases rely on.
natInfo nat(std::string kind, std::string public4 = "203.0.113.9",
            std::vector<int> ports = {40000}) {
  return natInfo{*parseNatKind(kind), std::move(public4), std::move(ports), {}, {}};
}

// A signal the session tried to send; `at` counts from the start of the test, not from the clock's
// own zero.
struct Sent {
  sigMsg m;
  Duration at;
};
// Serves for probe packets and also for TCP dials and birthday targets; the latter two have no
// packet, so their kind is 0.
struct Written {
  std::string to;
  uint8_t kind;
  Duration at;
};

// The transport and engine as a session sees them, on a FakeClock; every task it spawns is
// counted so the test can tell when all of them wait on the clock.
class FakeIO final : public PunchIO {
 public:
  explicit FakeIO(FakeClock& clock) : clock(clock), t0(clock.now()) {}
  // Joins without holding mu, because an ending task needs mu to lower `active` and would
  // otherwise deadlock with the join. A task being joined may spawn another, so batches are taken
  // until a pass finds none.
  ~FakeIO() override {
    for (;;) {
      std::vector<std::thread> batch;
      {
        Lock l(mu);
        batch.swap(threads);
      }
      if (batch.empty()) break;
      for (auto& t : batch) t.join();
    }
  }

  Duration since() const { return clock.now() - t0; }

  const std::string& selfID() override { return self; }
  std::string deviceName(const std::string& id) override { return "Peer " + id.substr(0, 4); }
  // Records the signal before it decides to fail, so a refused send still shows up in `sent`.
  Result<> sendSignal(const std::string& to, const sigMsg& m) override {
    EXPECT_EQ(to, kPeer);
    Lock l(mu);
    sent.push_back({m, since()});
    if (failSend) return fail(Code::Unavailable, "not connected to the service");
    return {};
  }
  std::pair<std::vector<Cand>, natInfo> gather(const std::shared_ptr<Context>& ctx) override {
    if (slowGather) {
      // Raised before the wait, so a test that sees it knows the session is inside gather() and
      // can end it there.
      gathering = true;
      ctx->wait();  // a NAT probe that ends only with its context
    }
    return {{{"192.0.2.1:47782", "host"}}, myNat};
  }
  std::optional<SockAddr> synth64(const SockAddr&) override { return std::nullopt; }
  void writeTo(const SockAddr& to, std::span<const uint8_t> d) override {
    Lock l(mu);
    // Byte 4 of a probe is its kind, which tests compare with kProbePing and kProbePong; a packet
    // too short to have one is stored as 0.
    writes.push_back({to.str(), d.size() > 4 ? d[4] : uint8_t(0), since()});
  }
  Result<> prime(const std::vector<SockAddr>& targets, std::span<const uint8_t>) override {
    Lock l(mu);
    primes.push_back(since());
    // Keeps the target count of the latest call only, while `primes` gets one entry per call.
    primeTargets = targets.size();
    return {};
  }
  // Blocks on dialResults in real time, not on the fake clock, so a test decides when a dial ends
  // by sending one result for it. While it waits it counts as blocked, or settle() would expect a
  // clock waiter that never comes.
  Result<> dialQUIC(const SockAddr& to, const std::string& peer) override {
    EXPECT_EQ(peer, kPeer);
    {
      Lock l(mu);
      // Stored under the same lock as the raised counter, so whoever sees blocked == 1 also finds
      // the address.
      quicDials.push_back(to.str());
      blocked++;
    }
    auto r = dialResults.recv();
    {
      Lock l(mu);
      blocked--;
    }
    return r ? *r : Result<>(fail(Code::Cancelled, "closed"));
  }
  // Refuses at once unless holdTCP is set; then it hangs until `stop` ends and returns that
  // context's error. Each attempt is recorded either way.
  Result<> dialTCP(const std::string& address, const std::string& peer, Duration limit,
                   const std::shared_ptr<Context>& stop) override {
    EXPECT_EQ(peer, kPeer);
    EXPECT_EQ(limit, 3s);
    {
      Lock l(mu);
      tcpDials.push_back({address, 0, since()});
      // Leaves before the counters go up, so a refused dial has nothing to take back.
      if (!holdTCP) return fail(Code::Io, "refused");
      blocked++;
      tcpNow++;
      tcpMost = std::max(tcpMost, tcpNow);
    }
    // Waits with mu released, since other dials and the test need it meanwhile. The error is
    // dereferenced only afterwards, when the context has ended and has one.
    stop->wait();  // a dial that hangs until its session ends
    Error why = *stop->err();
    Lock l(mu);
    blocked--;
    tcpNow--;
    return why;
  }
  WaitSlots& tcpDialSlots() override { return dialSlots; }
  bool linked(const std::string&) override { return isLinked; }
  void spawn(std::function<void()> task) override {
    Lock l(mu);
    // Counted here and not in the new thread, so a task that is spawned but has not yet run is
    // already busy and settle() can't overlook it.
    active++;
    threads.emplace_back([this, task = std::move(task)]() mutable {
      task();
      task = nullptr;  // what the task holds goes back before it counts as ended
      Lock l(mu);
      active--;
    });
  }
  Result<> startBirthday(const std::shared_ptr<punchSess>&, const SockAddr& target) override {
    Lock l(mu);
    // The target is kept even if the start then fails, so the "no sockets" case can check where
    // the session aimed. No sockets are opened here.
    bdayTargets.push_back({target.str(), 0, since()});
    if (failBirthday) return errNoSockets;
    return {};
  }
  // Counted instead of flagged, so tests can check that a session finished twice is dropped once.
  void dropSess(punchSess&) override { dropped++; }

  // Spawned tasks that are neither finished nor blocked in a dial.
  int busy() {
    // Both counters are read under one lock; read apart, a dial starting in between could give a
    // wrong difference.
    Lock l(mu);
    return active - blocked;
  }
  template <class T>
  T read(T FakeIO::*field) {
    // Returns a copy, so the caller can go through it while tasks keep appending to the original.
    Lock l(mu);
    return this->*field;
  }

  // Must stay above t0, whose initial value is read from it.
  FakeClock& clock;
  const Time t0;
  std::string self = "selfdevice000001";
  natInfo myNat = nat("easy", "198.51.100.1");
  // Atomic because the test thread sets them without mu while session threads are reading.
  std::atomic<bool> failSend{false}, failBirthday{false}, isLinked{false};
  std::atomic<bool> slowGather{false}, gathering{false};
  std::atomic<bool> holdTCP{false};  // TCP dials hang until their context ends
  WaitSlots dialSlots{clock, 1000};  // the transport's places: more than any session takes
  std::atomic<int> dropped{0};
  Chan<Result<>> dialResults{16};

  Mutex mu{"leaf"};
  std::vector<Sent> sent;
  std::vector<Written> writes, tcpDials, bdayTargets;
  std::vector<Duration> primes;
  size_t primeTargets = 0;
  std::vector<std::string> quicDials;
  int active = 0, blocked = 0;
  int tcpNow = 0, tcpMost = 0;  // TCP dials hanging now, and at most at once
  std::vector<std::thread> threads;
};

// Member order matters on teardown: the session goes before `io`, whose destructor joins the
// remaining tasks, and `clock` goes last because the others refer to it.
struct Rig {
  FakeClock clock;
  FakeIO io{clock};
  std::shared_ptr<Context> ctx = Context::root(clock);
  std::shared_ptr<punchSess> s;
  std::atomic<bool> mainRunning{false};
  std::optional<Result<>> result;
  Duration endedAt{};
  std::thread main;

  explicit Rig(bool initiator) {
    // The key, 24 bytes of 9, must match the one in probeFrom(), which builds the peer's probes.
    s = punchSess::make(io, clock, kPeer, kSID, std::vector<uint8_t>(24, 9), initiator);
  }
  ~Rig() {
    // Ends the session before joining: nobody moves the clock any more, so a main thread still
    // waiting on it would never return. This also covers tests that leave early through a failed
    // ASSERT.
    s->finish();
    if (main.joinable()) main.join();
  }

  void connect() {
    // Set before the thread exists, so settle() counts the main thread from the start. It is
    // cleared last, after endedAt and result are written, so a test that reads false may read
    // both.
    mainRunning = true;
    main = std::thread([this] {
      auto r = s->connect(ctx);
      endedAt = io.since();
      result = r;
      mainRunning = false;
    });
  }
  void respond(sigMsg offer) {
    mainRunning = true;
    // Captures the offer by value, because the parameter is gone once this method returns while
    // the thread still uses it.
    main = std::thread([this, offer] {
      s->respond(offer, ctx);
      endedAt = io.since();
      mainRunning = false;
    });
  }

  // Every task of the session waits on the clock (or is done, or blocked in a dial).
  void settle() {
    // Compares the waiters on the clock with the tasks that should be there. With the main thread
    // and one pinger waiting, that is 2 waiters against busy() 1 plus 1; a task still working
    // makes the two sides differ, and the check is repeated.
    ASSERT_TRUE(eventually(
        [&] { return int(clock.waiterDeadlines().size()) == io.busy() + (mainRunning ? 1 : 0); }));
  }
  // Moves the clock to `at` after the start, 10 ms at a time, letting every task catch up.
  void runTo(Duration at) {
    // Settles before the first step too, or time could pass before a fresh task has set its timer,
    // shifting everything it does later. The small steps let timers due at different moments fire
    // one after another, each at its own time.
    settle();
    while (io.since() < at) {
      clock.advance(10ms);
      settle();
    }
  }
  // Runs until the attempt ends (at most `limit` after the start).
  void runToEnd(Duration limit = 120s) {
    settle();
    while (mainRunning && io.since() < limit) {
      clock.advance(10ms);
      settle();
    }
    // On failure this returns without joining, and the destructor then finishes the session and
    // joins.
    ASSERT_FALSE(mainRunning);
    main.join();
  }
  // Hands the answer over and waits until the attempt has taken it (it primes at once): a
  // task woken by a signal rather than by the clock still counts as waiting until it runs.
  void deliverAnswer(natInfo n) {
    ASSERT_TRUE(s->deliver(answer(std::move(n))));
    // Waits for exactly one prime, so this can be called only once per Rig.
    ASSERT_TRUE(eventually([&] { return io.read(&FakeIO::primes).size() == 1; }));
  }
  std::vector<Written> pings() {
    std::vector<Written> out;
    for (auto& w : io.read(&FakeIO::writes))
      if (w.kind == kProbePing) out.push_back(w);
    return out;
  }
  // Gives one candidate of each sort: an address to prime and ping, a TCP address to dial, and a
  // host name that is skipped. Hence the single prime target and single TCP dial expected below.
  sigMsg answer(natInfo n) {
    return {"answer",
            sidText(kSID),
            "",
            {{"10.0.0.2:5000", "host"}, {"10.0.0.2:5001", "tcp"}, {"peer.example:5002", "srflx"}},
            std::move(n)};
  }
};

ParsedProbe probeFrom(const std::string& from, uint8_t kind) {
  // Builds a probe and parses it straight back. With the session's own id and key this has to
  // succeed, so the result is dereferenced unchecked.
  return *parseProbe(makeProbe(kind, kSID, from, std::vector<uint8_t>(24, 9)));
}

TEST(PunchSess, NoAnswerAt8Seconds) {
  Rig r(true);
  r.connect();
  r.runToEnd();
  ASSERT_TRUE(r.result && !*r.result);
  EXPECT_TRUE(r.result->error().is(errNoAnswer));
  EXPECT_EQ(r.result->error().text(), "no answer");
  EXPECT_EQ(r.endedAt, 8s);
  auto sent = r.io.read(&FakeIO::sent);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].m.T, "offer");
  EXPECT_EQ(sent[0].m.SID, "0102030405060708");
  // 24 key bytes take 32 characters in base64.
  EXPECT_EQ(sent[0].m.Key.size(), 32u);
  EXPECT_EQ(sent[0].m.C, (std::vector<Cand>{{"192.0.2.1:47782", "host"}}));
  EXPECT_EQ(sent[0].m.NAT, r.io.myNat);
  EXPECT_TRUE(r.io.read(&FakeIO::primes).empty());
  EXPECT_EQ(r.io.dropped, 1);
  // An answer arriving afterwards is refused by the ended session.
  EXPECT_FALSE(r.s->deliver(r.answer(nat("easy"))));
}

TEST(PunchSess, OfferSendErrorEndsTheAttempt) {
  Rig r(true);
  r.io.failSend = true;
  r.connect();
  r.runToEnd();
  ASSERT_TRUE(r.result && !*r.result);
  EXPECT_EQ(r.result->error().text(), "not connected to the service");
  // The clock never moved: the attempt ends on the failed send instead of waiting out the 8 s for
  // an answer.
  EXPECT_EQ(r.endedAt, 0s);
  EXPECT_EQ(r.io.dropped, 1);
}

TEST(PunchSess, InitiatorPrimesSendsGoAndLinksInTheFirstPhase) {
  Rig r(true);
  r.connect();
  r.runTo(1s);
  r.deliverAnswer(nat("easy"));
  r.runTo(3s);
  // Sets a flag and wakes nobody, so the session notices at its next look; the bound of 100 ms
  // below allows for that.
  r.io.isLinked = true;
  r.runToEnd();
  ASSERT_TRUE(r.result && *r.result) << r.result->error().text();
  EXPECT_LE(r.endedAt, 3s + 100ms);

  EXPECT_EQ(r.io.read(&FakeIO::primes), std::vector<Duration>{1s});
  EXPECT_EQ(r.io.read(&FakeIO::primeTargets), 1u);  // the host candidate; names and tcp skipped
  auto sent = r.io.read(&FakeIO::sent);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].m, (sigMsg{"go", "0102030405060708", "", {}, {}}));
  EXPECT_EQ(sent[1].at, 1s);
  auto pings = r.pings();
  ASSERT_FALSE(pings.empty());
  // The first ping comes 150 ms after the answer and the next 200 ms later, at 1.15 s and 1.35 s.
  EXPECT_EQ(pings[0].at, 1s + 150ms);
  EXPECT_EQ(pings[1].at, 1s + 350ms);
  for (auto& p : pings) EXPECT_EQ(p.to, "10.0.0.2:5000");
  auto tcp = r.io.read(&FakeIO::tcpDials);
  // The dial was refused at once, and still there is just one: it is not repeated during the
  // phase.
  ASSERT_EQ(tcp.size(), 1u);
  EXPECT_EQ(tcp[0].to, "10.0.0.2:5001");
  EXPECT_EQ(tcp[0].at, 1s + 150ms);
}

TEST(PunchSess, NoRoleEndsRightAfterTheFirstPhase) {
  Rig r(true);
  r.connect();
  r.deliverAnswer(nat("easy"));
  r.runToEnd();
  ASSERT_TRUE(r.result && !*r.result);
  EXPECT_TRUE(r.result->error().is(errNoPath));
  EXPECT_EQ(r.result->error().text(), "no direct path");
  // With both sides easy there is no birthday role, so the end comes at 9.15 s, when the first
  // phase is over.
  EXPECT_EQ(r.endedAt, 150ms + 9s);
  EXPECT_EQ(r.io.read(&FakeIO::primes), std::vector<Duration>{0s});
  EXPECT_EQ(r.pings().size(), 45u);  // every 200 ms for 9 s
  // The 45th ping follows the first by 44 steps of 200 ms, that is 8.8 s.
  EXPECT_EQ(r.pings().back().at, 150ms + 8800ms);
}

// The responder answers and primes at 0 s, but its 9 s phase begins only with "go", or at 3 s
// without one. So it ends at 10 s or at 12 s.
TEST(PunchSess, ResponderStartsOnGoOrAfter3Seconds) {
  for (bool go : {false, true}) {
    SCOPED_TRACE(go ? "go at 1 s" : "no go");
    Rig r(false);
    r.io.isLinked = false;
    sigMsg offer{"offer", sidText(kSID), "key", {{"10.0.0.2:5000", "host"}}, nat("easy")};
    r.respond(offer);
    r.runTo(1s);
    if (go) {
      ASSERT_TRUE(r.s->deliver({"go", sidText(kSID), "", {}, {}}));
      // Holds the clock at 1 s until the "go" has taken effect; moving on sooner could make the
      // first ping later than 1 s.
      ASSERT_TRUE(eventually([&] { return !r.pings().empty(); }));
    }
    r.runToEnd();
    auto sent = r.io.read(&FakeIO::sent);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].m.T, "answer");
    EXPECT_EQ(sent[0].m.Key, "");
    EXPECT_EQ(r.io.read(&FakeIO::primes), std::vector<Duration>{0s});
    Duration start = go ? 1s : 3s;
    EXPECT_EQ(r.pings().front().at, start);
    EXPECT_EQ(r.endedAt, start + 9s);  // easy against easy: no birthday phase
    EXPECT_EQ(r.io.dropped, 1);
  }
}

TEST(PunchSess, ResponderNeverDialsInTheFirstPhase) {
  Rig r(false);
  r.respond({"offer", sidText(kSID), "key", {{"10.0.0.2:5000", "host"}}, nat("easy")});
  // Past the 3 s wait for "go", so the probes arrive within the first phase.
  r.runTo(4s);
  auto from = *parseSockAddr("10.0.0.2:6000");
  r.s->onProbe(probeFrom(kPeer, kProbePing), from);
  r.s->onProbe(probeFrom(kPeer, kProbePong), from);
  r.runTo(5s);
  auto pongs = r.io.read(&FakeIO::writes);
  size_t n = 0;
  // The session's own pings are among the writes too, so only pongs are counted.
  for (auto& w : pongs)
    if (w.kind == kProbePong) {
      n++;
      EXPECT_EQ(w.to, "10.0.0.2:6000");
    }
  EXPECT_EQ(n, 1u);  // the ping is answered, the pong is not
  EXPECT_TRUE(r.io.read(&FakeIO::quicDials).empty());
}

// Follows the initiator's single QUIC dial: a second probe during a dial starts no other, and once
// the dial has failed the next probe may start one to its own address.
TEST(PunchSess, TwoProbesOneDialAndAFailedDialAllowsTheNext) {
  LogCapture log;
  Rig r(true);
  r.connect();
  r.deliverAnswer(nat("easy"));
  r.runTo(1s);
  auto from = *parseSockAddr("198.51.100.20:7000");
  r.s->onProbe(probeFrom(kPeer, kProbePing), from);
  r.s->onProbe(probeFrom(kPeer, kProbePong), *parseSockAddr("198.51.100.20:7001"));
  ASSERT_TRUE(eventually([&] { return r.io.read(&FakeIO::blocked) == 1; }));
  // Another second passes with the dial still hanging, to show that the second probe was not
  // merely slow to start one.
  r.runTo(2s);
  EXPECT_EQ(r.io.read(&FakeIO::quicDials), std::vector<std::string>{"198.51.100.20:7000"});

  ASSERT_TRUE(r.io.dialResults.send(fail(Code::Io, "handshake failed")));
  ASSERT_TRUE(eventually([&] { return r.io.read(&FakeIO::active) == 1; }));  // the pinger alone
  EXPECT_EQ(log.count("punch Peer peer: QUIC to 198.51.100.20:7000: handshake failed"), 1);

  r.s->onProbe(probeFrom(kPeer, kProbePong), *parseSockAddr("198.51.100.20:7002"));
  ASSERT_TRUE(eventually([&] { return r.io.read(&FakeIO::quicDials).size() == 2; }));
  EXPECT_EQ(r.io.read(&FakeIO::quicDials)[1], "198.51.100.20:7002");
  // Set before the dial is let go, so the link is already there when the session sees the dial
  // succeed.
  r.io.isLinked = true;
  ASSERT_TRUE(r.io.dialResults.send(Result<>{}));
  r.runToEnd();
  ASSERT_TRUE(r.result && *r.result);
}

TEST(PunchSess, EasySideWaits6SecondsForBday) {
  LogCapture log;
  Rig r(true);
  r.io.myNat = nat("easy", "198.51.100.1");
  r.connect();
  r.deliverAnswer(nat("hard", "203.0.113.9", {40000, 40007}));
  r.runToEnd();
  ASSERT_TRUE(r.result && !*r.result);
  EXPECT_EQ(r.result->error().text(), "no direct path");
  // The first phase ends at 9.15 s and the wait for "bday" lasts 6 s more, to 15.15 s.
  EXPECT_EQ(r.endedAt, 150ms + 9s + 6s);
  EXPECT_EQ(log.count("punch Peer peer: trying the birthday method as the easy side"), 1);
}

TEST(PunchSess, EasySideSpraysOnBdayThenWaits28Seconds) {
  Rig r(true);
  r.connect();
  r.deliverAnswer(nat("hard", "203.0.113.9", {40000, 40007}));
  // Lies inside the wait from 9.15 s to 15.15 s, so the "bday" is still expected.
  r.runTo(12s);
  // The first phase is over and its pings are all counted here, so whatever comes after this index
  // belongs to the spray.
  size_t before = r.pings().size();
  ASSERT_TRUE(r.s->deliver({"bday", sidText(kSID), "", {}, {}}));
  // The first spray ping must go out before the clock moves, or the times checked below would be
  // off.
  ASSERT_TRUE(eventually([&] { return r.pings().size() > before; }));
  r.runToEnd();
  ASSERT_TRUE(r.result && !*r.result);
  EXPECT_EQ(r.result->error().text(), "no direct path");
  // The 28 s run from the arrival of "bday", not from the start of the phase: 40 s in all.
  EXPECT_EQ(r.endedAt, 12s + 28s);
  auto pings = r.pings();
  std::vector<Written> spray(pings.begin() + before, pings.end());
  ASSERT_EQ(spray.size(), kSprayPings);
  std::set<std::string> seen;
  for (size_t i = 0; i < spray.size(); i++) {
    auto a = parseSockAddr(spray[i].to);
    ASSERT_TRUE(a);
    EXPECT_TRUE(spray[i].to.starts_with("203.0.113.9:"));
    EXPECT_GE(a->port(), kSprayLow);
    EXPECT_LE(a->port(), kSprayHigh);
    // One ping per 10 ms, the same as the clock's step, so ping number i falls exactly on 12 s
    // plus i steps.
    EXPECT_EQ(spray[i].at, 12s + 10ms * i);
    seen.insert(spray[i].to);
  }
  // As many different addresses as pings, so no port was tried twice.
  EXPECT_EQ(seen.size(), kSprayPings);
}

// The hard side aims at the peer's public address and first port, and sends "bday" only once the
// start has succeeded. It then waits 28 s, ending at 37.15 s; where there is no usable target or
// the start fails, it ends with the first phase at 9.15 s.
TEST(PunchSess, HardSideOpensSocketsThenSendsBday) {
  struct Case {
    const char* name;
    natInfo peer;
    bool failOpen;
    // The targets startBirthday() was asked for; empty means the session never got as far as
    // asking.
    std::vector<std::string> targets;
    std::string want;
    Duration endedAt;
    bool bday;
  };
  std::vector<Case> cases = {
      {"aims at the first port",
       nat("open", "203.0.113.9", {40000, 40001}),
       false,
       {"203.0.113.9:40000"},
       "no direct path",
       150ms + 9s + 28s,
       true},
      {"no sockets",
       nat("easy", "203.0.113.9", {40000, 40000}),
       true,
       {"203.0.113.9:40000"},
       "cannot open sockets",
       150ms + 9s,
       false},
      {"no usable first port",
       nat("easy", "203.0.113.9", {}),
       false,
       {},
       "no direct path",
       150ms + 9s,
       false},
      {"first port 70000",
       nat("easy", "203.0.113.9", {70000}),
       false,
       {},
       "no direct path",
       150ms + 9s,
       false},
      {"public4 not an IP",
       nat("easy", "router.example", {40000}),
       false,
       {},
       "no direct path",
       150ms + 9s,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r(true);
    r.io.myNat = nat("hard", "198.51.100.1", {1000, 1003});
    r.io.failBirthday = c.failOpen;
    r.connect();
    r.deliverAnswer(c.peer);
    r.runToEnd();
    ASSERT_TRUE(r.result && !*r.result);
    EXPECT_EQ(r.result->error().text(), c.want);
    EXPECT_EQ(r.endedAt, c.endedAt);
    std::vector<std::string> targets;
    for (auto& t : r.io.read(&FakeIO::bdayTargets)) targets.push_back(t.to);
    EXPECT_EQ(targets, c.targets);
    auto sent = r.io.read(&FakeIO::sent);
    // Without a "bday" the last signal is the "go" sent after the answer.
    EXPECT_EQ(sent.back().m.T == "bday", c.bday);
  }
}

TEST(PunchSess, CancelledContextEndsTheAttemptPromptly) {
  Rig r(false);
  r.respond({"offer", sidText(kSID), "key", {{"10.0.0.2:5000", "host"}}, nat("easy")});
  r.runTo(5s);
  r.ctx->cancel();
  // Polls instead of moving the clock, so ending at 5 s proves that the cancel itself woke the
  // session and not a timer.
  ASSERT_TRUE(eventually([&] { return !r.mainRunning && r.io.busy() == 0; }));
  EXPECT_EQ(r.endedAt, 5s);
  EXPECT_TRUE(r.s->ended());
  EXPECT_EQ(r.io.dropped, 1);
}

// A runner over `n` fresh sockets that is never started: enough to claim and stop.
std::shared_ptr<BirthdayRunner> runnerOf(BirthdayGate& gate, size_t n, Clock& clock) {
  // The sockets come with the hold on the gate: tryHold() fails while the runner has them and
  // succeeds again once they are let go.
  auto s = openBirthdaySockets(gate, n);
  EXPECT_TRUE(s);
  return BirthdayRunner::make(std::move(*s), clock);
}

TEST(PunchSess, FinishedFromOutsideSkipsTheBirthdayPhase) {
  LogCapture log;
  Rig r(true);
  r.io.myNat = nat("easy", "198.51.100.1");
  r.connect();
  r.deliverAnswer(nat("hard", "203.0.113.9", {40000, 40007}));
  r.runTo(2s);
  r.s->finish();
  ASSERT_TRUE(eventually([&] { return !r.mainRunning && r.io.busy() == 0; }));
  ASSERT_TRUE(r.result && !*r.result);
  // An attempt ended by finish() reports cancellation, not "no direct path", and doesn't log the
  // birthday line.
  EXPECT_TRUE(r.result->error().is(errCanceled));
  EXPECT_EQ(r.endedAt, 2s);
  EXPECT_EQ(log.count("punch "), 0);
}

TEST(PunchSess, AResponderFinishedWhileGatheringEndsThereWithoutAnswering) {
  Rig r(false);
  r.io.slowGather = true;
  r.respond(sigMsg{"offer", sidText(kSID), "key", {{"192.0.2.9:47782", "host"}}, {}});
  // Makes sure finish() lands in the middle of gathering. The wait in gather() then has to end
  // through a context of the session's own, since the one passed to respond() stays open.
  ASSERT_TRUE(eventually([&] { return r.io.gathering.load(); }));
  r.s->finish();  // a newer offer from the same peer replaced it
  ASSERT_TRUE(eventually([&] { return !r.mainRunning; }));
  EXPECT_EQ(r.endedAt, 0s);
  EXPECT_TRUE(r.io.read(&FakeIO::sent).empty());
  EXPECT_TRUE(r.io.read(&FakeIO::primes).empty());
  EXPECT_FALSE(r.ctx->done());  // the transport's context is not the session's to end
}

TEST(PunchSess, ClaimTakesOneSocketAndLetsTheOthersGo) {
  Rig r(true);
  BirthdayGate gate;
  auto runner = runnerOf(gate, 3, r.clock);
  r.s->setExtra(runner);
  EXPECT_FALSE(gate.tryHold());
  // A socket the runner doesn't know is refused and costs it nothing: it still has its 3 sockets
  // and the gate.
  EXPECT_FALSE(r.s->claim(std::make_shared<Fd>()));  // not one of its sockets
  EXPECT_EQ(runner->socketsForTest().size(), 3u);
  r.s->finish();
  EXPECT_EQ(runner->socketsForTest().size(), 0u);
  EXPECT_TRUE(gate.tryHold());
  EXPECT_EQ(r.io.dropped, 1);
}

// Sends real UDP over loopback, as the pongs leave from the birthday sockets themselves and not
// through FakeIO. The fake clock plays no part in the waiting here.
TEST(PunchSess, BirthdaySocketsAnswerPingsButOneIsClaimed) {
  LogCapture log;
  Rig r(true);
  BirthdayGate gate;
  auto runner = runnerOf(gate, 2, r.clock);
  r.s->setExtra(runner);
  // Holds shared pointers to both sockets, so they stay open and their ports can still be read
  // after the runner has let them go.
  auto socks = runner->socketsForTest();
  ASSERT_EQ(socks.size(), 2u);

  Fd peer(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // Port 0 lets the kernel choose a free one; getsockname() then tells which.
  auto loop = *parseSockAddr("127.0.0.1:0");
  ASSERT_EQ(bind(peer.get(), loop.get(), loop.len), 0);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(peer.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  SockAddr peerAddr = sockAddrFrom(reinterpret_cast<sockaddr*>(&ss), len);
  auto localPort = [](const Fd& fd) {
    sockaddr_storage a{};
    socklen_t n = sizeof a;
    getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &n);
    return sockAddrFrom(reinterpret_cast<sockaddr*>(&a), n).port();
  };
  // Yields the kind and source port of the next packet, or {0, 0} after 5 s of real time or on a
  // packet too short to have a kind, so a missing pong fails the comparison instead of hanging the
  // test.
  auto nextPong = [&]() -> std::pair<uint8_t, uint16_t> {
    pollfd p{peer.get(), POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return {0, 0};
    uint8_t buf[128];
    sockaddr_storage from{};
    socklen_t n = sizeof from;
    ssize_t got = recvfrom(peer.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &n);
    if (got < 5) return {0, 0};
    return {buf[4], sockAddrFrom(reinterpret_cast<sockaddr*>(&from), n).port()};
  };

  auto first = r.s->onBirthdayProbe(probeFrom(kPeer, kProbePing), peerAddr, socks[1]);
  // Comes after the claim, so it returns nothing, yet the ping is still answered from the socket
  // it came in on.
  auto second = r.s->onBirthdayProbe(probeFrom(kPeer, kProbePing), peerAddr, socks[0]);
  EXPECT_EQ(first, socks[1]);
  EXPECT_FALSE(second);
  EXPECT_EQ(nextPong(), std::make_pair(kProbePong, localPort(*socks[1])));
  EXPECT_EQ(nextPong(), std::make_pair(kProbePong, localPort(*socks[0])));
  int ttl = 0;
  len = sizeof ttl;
  ASSERT_EQ(getsockopt(socks[1]->get(), IPPROTO_IP, IP_TTL, &ttl, &len), 0);
  // The claimed socket must end up with a TTL of 64.
  EXPECT_EQ(ttl, 64);
  // After the claim the runner has neither the claimed socket nor the other one, and the gate is
  // free again.
  EXPECT_EQ(runner->socketsForTest().size(), 0u);
  EXPECT_TRUE(gate.tryHold());
  EXPECT_EQ(log.messages(), std::vector<std::string>{fmt::format(
                                "punch Peer peer: birthday socket 0.0.0.0:{} got through from {}",
                                localPort(*socks[1]), peerAddr.str())});
}

TEST(PunchSess, RunnerHandedOverAfterTheEndIsStopped) {
  Rig r(true);
  r.s->finish();
  r.s->finish();
  EXPECT_EQ(r.io.dropped, 1);
  BirthdayGate gate;
  auto runner = runnerOf(gate, 2, r.clock);
  // The session has ended and won't finish again, so it must stop a late runner on the spot;
  // otherwise the runner would keep its sockets and the gate.
  r.s->setExtra(runner);
  EXPECT_EQ(runner->socketsForTest().size(), 0u);
  EXPECT_TRUE(gate.tryHold());
}

// An offer naming 64 TCP candidates, this computer's own addresses among them: at most 8
// dials at once, none to a loopback, unspecified or multicast address, and every one ends when
// the session does instead of living on with the transport.
TEST(PunchSess, TCPDialsAreBoundedAndEndWithTheSession) {
  Rig r(false);
  r.io.holdTCP = true;
  // The 8 unusable addresses come first, so a session that didn't skip them would spend its places
  // on them and the set of dialled addresses would differ.
  std::vector<Cand> cands = {
      {"127.0.0.1:47781", "tcp"},          {"127.3.4.5:47781", "tcpmap"}, {"[::1]:47781", "tcp"},
      {"[::ffff:127.0.0.1]:47781", "tcp"}, {"0.0.0.0:47781", "tcp"},      {"[::]:47781", "tcp"},
      {"224.0.0.1:47781", "tcp"},          {"[ff02::1]:47781", "tcpmap"},
  };
  std::vector<std::string> good;
  for (int i = 1; cands.size() < 64; i++) {
    good.push_back(fmt::format("198.51.100.{}:47781", i));
    cands.push_back({good.back(), "tcp"});
  }
  r.respond({"offer", sidText(kSID), "key", cands, nat("easy")});
  ASSERT_TRUE(eventually([&] { return r.io.read(&FakeIO::sent).size() == 1; }));
  ASSERT_TRUE(r.s->deliver({"go", sidText(kSID), "", {}, {}}));
  ASSERT_TRUE(eventually([&] { return r.io.read(&FakeIO::tcpNow) == kMaxSessionTCPDials; }));
  // The first 8 usable candidates, in any order (each dial is a task of its own).
  std::set<std::string> dialled;
  for (auto& d : r.io.read(&FakeIO::tcpDials)) dialled.insert(d.to);
  EXPECT_EQ(dialled, std::set<std::string>(good.begin(), good.begin() + kMaxSessionTCPDials));

  r.s->finish();
  ASSERT_TRUE(eventually([&] { return r.io.read(&FakeIO::active) == 0 && !r.mainRunning; }));
  EXPECT_EQ(r.io.read(&FakeIO::tcpNow), 0);
  // The count hasn't grown since the end: places freed by finish() are not passed on to the
  // candidates still queued.
  EXPECT_EQ(r.io.read(&FakeIO::tcpDials).size(), size_t(kMaxSessionTCPDials));
  EXPECT_EQ(r.io.read(&FakeIO::tcpMost), kMaxSessionTCPDials);
  // The dials gave back their places in the slots shared across the transport. With 1000 of those,
  // it was the session's own limit that held the dials at 8.
  EXPECT_EQ(r.io.dialSlots.held(), 0);
}

}  // namespace
}  // namespace qmr
