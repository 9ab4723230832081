/*
 * Checks the two pure functions on tables of cases, then drives a running engine, called A here,
 * from the far end of an in-memory link. The test plays device B: it opens streams towards A,
 * takes the control stream that A opens, and reads what comes back. A's handlers and its sender
 * work on their own threads, so effects are awaited, while time is a fake clock moved from the
 * test. Most timing cases therefore go in a fixed order: wait until the task in question is
 * registered on the clock with its exact deadline, advance, then look at the result. Seams
 * replacing parts of the engine must be set before the engine is started.
 */
#include "core/sync/control.h"

#include <gtest/gtest.h>

#include <future>

#include "core/base/context.h"
#include "core/base/make_dirs.h"
#include "core/base/state_file.h"
#include "core/sync/engine.h"
#include "core/sync/index_file.h"
#include "tests/support/await.h"
#include "tests/support/engine_rig.h"
#include "tests/support/fake_link.h"
#include "tests/support/log_capture.h"

namespace qmr {
namespace {

using namespace std::chrono_literals;

// The default label is not empty because validState drops an entry without one; with it, a case
// that varies just the ID is judged on the ID alone.
FolderInfo folder(std::string id, std::string label = "Docs", std::string rel = "",
                  int64_t gen = 1) {
  return FolderInfo{std::move(id), std::move(label), std::move(rel), gen};
}

// Fields other than the type keep their defaults, which is how a "state" message carrying no state
// is made further down.
Msg typed(std::string t) {
  Msg m;
  m.T = std::move(t);
  return m;
}

// `to` goes with the kind "relay" and `from` with "relayed"; the other kinds leave both empty.
Msg openMsg(std::string kind, std::string to = "", std::string from = "") {
  Msg m = typed("open");
  m.Kind = std::move(kind);
  m.To = std::move(to);
  m.From = std::move(from);
  return m;
}

Msg stateMsg(const PeerState& st) {
  Msg m = typed("state");
  m.State = st;
  return m;
}

PeerState named(std::string name) {
  PeerState s;
  s.Name = std::move(name);
  return s;
}

// Builds sizes exactly at or one past a limit. The folders get distinct IDs (f0, f1, ...) and the
// default label, so no entry filter interferes and only the counts and the name's length decide.
PeerState stateWith(size_t nameBytes, size_t folders, size_t reach) {
  PeerState s;
  s.Name = std::string(nameBytes, 'n');
  for (size_t i = 0; i < folders; i++) s.Folders.push_back(folder(fmt::format("f{}", i)));
  for (size_t i = 0; i < reach; i++) s.Reach.push_back(fmt::format("d{}", i));
  return s;
}

// Breaking a limit here rejects the whole state, unlike a bad folder entry, which is dropped by
// itself. The limits are inclusive: 64, 500 and 200 pass, while 65, 501 and 201 give none.
TEST(ValidState, Limits) {
  std::string twoByte;
  // Shows that the name is measured in bytes, not characters: "é" takes two bytes in UTF-8, so 32
  // of them make exactly 64 and pass, and a 33rd makes 66 and fails.
  for (int i = 0; i < 32; i++) twoByte += "é";  // 64 bytes, 32 characters
  PeerState wide;
  wide.Name = twoByte;
  PeerState wider;
  wider.Name = twoByte + "é";
  struct Case {
    const char* name;
    PeerState s;
    bool valid;
  };
  const Case cases[] = {
      {"all at the limits", stateWith(64, 500, 200), true},
      {"name of 65 bytes", stateWith(65, 0, 0), false},
      {"501 folders", stateWith(0, 501, 0), false},
      {"201 reach entries", stateWith(0, 0, 201), false},
      {"name of 64 bytes in 32 characters", wide, true},
      {"name of 66 bytes in 33 characters", wider, false},
      {"empty state", PeerState{}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(validState(c.s).has_value(), c.valid) << c.name;
}

// Runs each entry twice: alone, so that a failure names the entry, and then together with the
// others, where the bad ones must vanish without disturbing their neighbours. The ID "ok" is kept
// twice in the combined state, since validState does not look for duplicates.
TEST(ValidState, FolderEntryFilters) {
  struct Case {
    FolderInfo f;
    bool kept;
  };
  // The ID with a NUL inside is built with an explicit length of 3; from the bare literal the
  // string would end at the NUL, leaving the valid ID "a".
  const Case cases[] = {
      {folder(std::string(64, 'a')), true},
      {folder(std::string(65, 'a')), false},
      {folder(""), false},
      {folder("ok", ""), false},
      {folder("ok", std::string(200, 'l')), true},
      {folder("ok", std::string(201, 'l')), false},
      {folder("ok", "L", std::string(1000, 'r')), true},
      {folder("ok", "L", std::string(1001, 'r')), false},
      {folder("../x"), false},
      {folder(".."), false},
      {folder("."), false},
      {folder("a/b"), false},
      {folder("a\\b"), false},
      {folder(std::string("a\0b", 3)), false},
      {folder("a\nb"), false},
      {folder("a\x7f"), false},
      {folder("0123abcd0123abcd"), true},
      {folder("réunion"), true},
  };
  PeerState s;
  s.Name = "peer";
  s.Relay = true;
  s.Reach = {"x"};
  // Collected in the order of the table, so comparing the vectors checks the order as well as the
  // selection.
  std::vector<FolderInfo> want;
  for (const auto& c : cases) {
    s.Folders.push_back(c.f);
    if (c.kept) want.push_back(c.f);
    auto one = validState(PeerState{"p", {c.f}, {}, false});
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(one->Folders.size(), c.kept ? 1u : 0u) << "id " << c.f.ID << " label " << c.f.Label;
  }
  auto all = validState(s);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->Folders, want);  // the kept entries keep their order
  EXPECT_EQ(all->Name, "peer");
  EXPECT_EQ(all->Reach, std::vector<std::string>{"x"});
  EXPECT_TRUE(all->Relay);
}

// The same text is used as name and as label because the outcome differs once nothing is left: an
// empty name is still a valid state, but an entry with an empty label is dropped. The last case
// must come back byte for byte, so the cleaning may not simply strip whatever lies outside ASCII.
TEST(ValidState, NamesAndLabelsLoseHiddenCharacters) {
  struct Case {
    std::string in;
    std::string out;  // "" for a label: the entry is dropped
  };
  const Case cases[] = {
      {"Desk", "Desk"},
      {"Ann\xe2\x80\xaetxt.exe", "Anntxt.exe"},  // U+202E right-to-left override
      {"two\xe2\x80\xa8lines", "twolines"},      // U+2028 line separator
      {"tab\there", "tabhere"},
      {"c1\xc2\x85", "c1"},
      {"\xe2\x80\x8f", ""},  // U+200F right-to-left mark alone
      {"\xf0\x9f\xa7\x91\xe2\x80\x8d\xf0\x9f\x92\xbb",
       "\xf0\x9f\xa7\x91\xe2\x80\x8d\xf0\x9f\x92\xbb"},
  };
  for (const auto& c : cases) {
    auto st = validState(PeerState{c.in, {folder("f", c.in)}, {}, false});
    ASSERT_TRUE(st.has_value()) << c.in;
    EXPECT_EQ(st->Name, c.out) << c.in;
    if (c.out.empty()) {
      EXPECT_TRUE(st->Folders.empty()) << c.in;
    } else {
      ASSERT_EQ(st->Folders.size(), 1u) << c.in;
      EXPECT_EQ(st->Folders[0].Label, c.out) << c.in;
    }
  }
}

// Folders are looked up by ID, so swapping two of them is no change, whereas the reach lists are
// compared as vectors, so swapping two entries is one. With a new ID the number of folders stays
// 2, and the failed lookup of "c" has to reveal it.
TEST(StateChanged, Table) {
  PeerState base;
  base.Name = "desk";
  base.Folders = {folder("a", "A", "docs", 10), folder("b", "B", "", 20)};
  base.Reach = {"d1", "d2"};
  // Works on a copy of `base`, so each case differs from it by its own change and nothing else.
  auto with = [&](auto change) {
    PeerState s = base;
    change(s);
    return s;
  };
  struct Case {
    const char* name;
    PeerState now;
    bool changed;
  };
  const Case cases[] = {
      {"identical", base, false},
      {"generations only", with([](PeerState& s) { s.Folders[0].Gen = 99; }), false},
      {"relay flag only", with([](PeerState& s) { s.Relay = !s.Relay; }), false},
      {"folders reordered", with([](PeerState& s) { std::swap(s.Folders[0], s.Folders[1]); }),
       false},
      {"label", with([](PeerState& s) { s.Folders[1].Label = "B2"; }), true},
      {"relative path", with([](PeerState& s) { s.Folders[0].Rel = "other"; }), true},
      {"new folder ID", with([](PeerState& s) { s.Folders[1].ID = "c"; }), true},
      {"one folder more", with([](PeerState& s) { s.Folders.push_back(folder("c")); }), true},
      {"one folder less", with([](PeerState& s) { s.Folders.pop_back(); }), true},
      {"name", with([](PeerState& s) { s.Name = "laptop"; }), true},
      {"reach order", with([](PeerState& s) { std::swap(s.Reach[0], s.Reach[1]); }), true},
      {"reach entry", with([](PeerState& s) { s.Reach.pop_back(); }), true},
  };
  for (const auto& c : cases) EXPECT_EQ(stateChanged(&base, c.now), c.changed) << c.name;
  EXPECT_TRUE(stateChanged(nullptr, base));
}

// The engine is not started on construction: linkB, blockedSender or the test itself does it,
// which leaves room to fill in rig.opt.seams first. `near` is A's end of the link, so
// near->closed() tells whether the link itself was given up, as opposed to one stream.
class ControlTest : public testing::Test {
 protected:
  // Makes engine A (seams as set meanwhile), lists B and registers one link from B; `far` is
  // B's end, which the test drives.
  void linkB(const Path& p = lanPath()) {
    eng = &rig.start();
    eng->SetDevices({deviceOf(*b, "Bee")});
    auto [mine, theirs] = fakeLinkPair(clock, rig.id(), b->id, "0000000000000001", p);
    near = mine;
    far = theirs;
    // Taken just before the registration, with no advance in between, so the sender's deadlines
    // can be matched exactly as `linked` plus a limit.
    linked = clock.now();
    eng->addLink(mine);
    ASSERT_TRUE(eng->link(b->id));
  }
  // Opens a stream from B and sends the open message of `kind` (none when empty).
  std::unique_ptr<session> openFromB(const std::string& kind, const std::string& device = "") {
    auto ctx = Context::root(clock);
    auto c = far->open(*ctx);
    EXPECT_TRUE(c.has_value());
    auto s = std::make_unique<session>(*c, rig.id());
    if (!kind.empty()) {
      Msg open;
      open.T = "open";
      open.Kind = kind;
      // The device goes into a different field for each relay kind; for other kinds it is not
      // sent.
      if (kind == "relay") open.To = device;
      if (kind == "relayed") open.From = device;
      (void)s->send(open);  // A may have closed the stream already (over the handler cap)
    }
    return s;
  }
  // Takes A's control stream on B's end and reads its open message.
  std::unique_ptr<session> acceptCtl() {
    // Takes the next stream A opened, so it must be called before anything else that accepts on
    // B's end.
    auto ctx = Context::root(clock);
    auto c = far->accept(*ctx);
    EXPECT_TRUE(c.has_value());
    auto s = std::make_unique<session>(*c, rig.id());
    auto open = recvWithin(*s);
    EXPECT_TRUE(open.has_value());
    if (open) {
      EXPECT_EQ(open->T, "open");
      EXPECT_EQ(open->Kind, "ctl");
    }
    return s;
  }
  // Awaits a task of the engine waiting on the clock until `at`.
  bool awaitWaiter(Time at) {
    // Needed before an advance: a task that had not yet set its deadline would count it from the
    // advanced time, and the advance would no longer reach it. The match is exact, so a deadline
    // that is off by a millisecond fails too.
    return eventually([&] {
      auto d = clock.waiterDeadlines();
      return std::find(d.begin(), d.end(), at) != d.end();
    });
  }
  // Whether the stream was closed by A: a read ends (EOF) instead of waiting.
  bool endedByA(session& s) {
    // A message still unread makes this false and is consumed, so expected replies must be read
    // first. An error other than EOF, such as a timeout, does not count as closed either.
    auto m = recvWithin(s);
    return !m.has_value() && m.error().is(errEOF);
  }
  // Registers a link from B whose control stream B never reads, while A announces a state
  // too large for the stream's buffer: A's sender stays blocked in its first write, whose
  // 20-second deadline is then pending.
  void blockedSender() {
    eng = &rig.start();
    eng->SetDevices({deviceOf(*b, "Bee")});
    // 400 labels of 200 bytes give 80,000 bytes of label text, while the count stays under the 500
    // folders a state may have. The folders must exist before the link is added, because the first
    // state goes out on registration.
    for (int i = 0; i < 400; i++) {
      std::string id = fmt::format("f{:03}", i);
      eng->addFolderForTest(idleFolder(rig.dir.path(), clock, folder(id, std::string(200, 'l'))));
    }
    auto [mine, theirs] = fakeLinkPair(clock, rig.id(), b->id, "0000000000000001", lanPath());
    near = mine;
    far = theirs;
    linked = clock.now();
    eng->addLink(mine);
    ASSERT_TRUE(awaitWaiter(linked + kCtlWriteLimit));
  }
  // Whether the link still serves a ping.
  bool linkAnswers() {
    // Uses a stream of its own, so it works after the stream under test has been closed, but it
    // also needs a free handler slot on A.
    auto s = openFromB("ping");
    auto m = recvWithin(*s);
    return m && m->T == "pong";
  }

  // Must stay declared before `rig`, which is built from it: members are initialised in the order
  // of declaration and destroyed in reverse.
  FakeClock clock;
  EngineRig rig{clock, 1, "desk"};
  Engine* eng = nullptr;
  std::shared_ptr<const Identity> b = testIdentity(2), c = testIdentity(3);
  std::shared_ptr<FakeLink> near, far;
  Time linked{};  // when the link from B was registered
};

TEST_F(ControlTest, PingIsAnsweredWithPongAndClosed) {
  linkB();
  auto s = openFromB("ping");
  auto m = recvWithin(*s);
  ASSERT_TRUE(m.has_value());
  // Comparing the encoded text also shows that no other field was set in the reply.
  EXPECT_EQ(encodeMsg(*m), R"({"t":"pong"})");
  EXPECT_TRUE(endedByA(*s));
}

// Opens each stream without the usual open message, so the case itself decides what A reads first.
// Bad input costs the sender its stream, not the link.
TEST_F(ControlTest, StreamsThatAreNotServedAreClosedAndTheLinkStays) {
  linkB();
  struct Case {
    const char* name;
    std::function<void(session&)> send;
  };
  // The undecodable frame holds NUL bytes, hence the explicit length: 7 is four bytes of length,
  // saying 3, plus the three bytes "{x}", which are not JSON.
  const Case cases[] = {
      {"unknown kind", [](session& s) { (void)s.send(openMsg("bogus")); }},
      {"first message not open", [](session& s) { (void)s.send(typed("state")); }},
      {"undecodable first frame",
       [](session& s) { (void)s.conn().write(std::string_view("\0\0\0\x03{x}", 7)); }},
      {"sync ended by the peer's goodbye",
       [](session& s) {
         (void)s.send(openMsg("sync"));
         (void)s.send(typed("bye"));
       }},
      {"relay without a relay", [](session& s) { (void)s.send(openMsg("relay", "x")); }},
      {"relayed without an acceptor",
       [](session& s) { (void)s.send(openMsg("relayed", "", "x")); }},
  };
  for (const auto& k : cases) {
    auto s = openFromB("");
    k.send(*s);
    // Waiting for the end of the stream comes first: it shows that A has dealt with the input, so
    // the checks of the link after it are not made too early.
    EXPECT_TRUE(endedByA(*s)) << k.name;
    EXPECT_FALSE(near->closed()) << k.name;
    EXPECT_TRUE(linkAnswers()) << k.name;
  }
}

TEST_F(ControlTest, SilentStreamClosedAfterTwentySeconds) {
  linkB();
  ASSERT_TRUE(settleUntil(clock, linked + 30s, 1));
  // Read only after the sender has settled on its 30-second tick, so the 20 seconds
  // (kOpenReadLimit) count from the opening of this stream and not from the link's registration.
  Time start = clock.now();
  auto s = openFromB("");
  ASSERT_TRUE(awaitWaiter(start + 20s));
  clock.advance(20s);
  EXPECT_TRUE(endedByA(*s));
  EXPECT_TRUE(linkAnswers());
}

TEST_F(ControlTest, CtlStreamDeliversStatesAndEndsAlone) {
  linkB();
  auto s = openFromB("ctl");
  PeerState st;
  st.Name = "Bee's laptop";
  st.Folders = {folder("f1", "Photos", "Pictures", 7)};
  ASSERT_TRUE(s->send(stateMsg(st)).has_value());
  ASSERT_TRUE(eventually([&] {
    auto p = eng->peerInfo(b->id);
    return p && p->state && *p->state == st;
  }));
  // Other messages and a "state" without state are ignored; the stream stays.
  ASSERT_TRUE(s->send(typed("hello")).has_value());
  // These two need no wait of their own: messages on one stream are read in order, so once the
  // later "renamed" state shows up, both were read and the stream survived them.
  ASSERT_TRUE(s->send(typed("state")).has_value());
  PeerState st2 = st;
  st2.Name = "renamed";
  ASSERT_TRUE(s->send(stateMsg(st2)).has_value());
  ASSERT_TRUE(eventually([&] { return eng->peerInfo(b->id)->state->Name == "renamed"; }));
  // An undecodable frame ends this stream only.
  ASSERT_TRUE(s->conn().write(std::string_view("\0\0\0\x01[", 5)).has_value());
  EXPECT_TRUE(endedByA(*s));
  EXPECT_FALSE(near->closed());
  EXPECT_TRUE(linkAnswers());
}

TEST_F(ControlTest, CtlStreamClosedAfterNinetySilentSeconds) {
  linkB();
  ASSERT_TRUE(settleUntil(clock, linked + 30s, 1));
  auto s = openFromB("ctl");
  Time start = clock.now();
  ASSERT_TRUE(awaitWaiter(start + 90s));
  // The step also passes the sender's tick at `linked` + 30 s; the link must outlive both that and
  // the closing of the silent stream.
  clock.advance(90s);
  EXPECT_TRUE(endedByA(*s));
  EXPECT_FALSE(near->closed());
}

TEST_F(ControlTest, FailureInsideAHandlerClosesOnlyItsStream) {
  // Evaluating the peer is part of taking in a state, so this exception arises on the handler's
  // thread. Left uncaught there it would end the whole process; the handler has to turn it into
  // the end of its own stream.
  rig.opt.seams.evalPeer = [](Engine&, const std::string&) {
    (void)json::parse("[1]").at(0).get<std::string>();  // a type error, thrown
  };
  linkB();
  auto s = openFromB("ctl");
  ASSERT_TRUE(s->send(stateMsg(named("x"))).has_value());
  EXPECT_TRUE(endedByA(*s));
  EXPECT_FALSE(near->closed());
  EXPECT_TRUE(linkAnswers());
}

TEST_F(ControlTest, SyncStreamsGoToTheServer) {
  std::atomic<int> served{0};
  // A plain string written on the handler's thread. The test reads it only after the stream has
  // ended, which happens after the server returned.
  std::string peerSeen;
  rig.opt.seams.serveSync = [&](Engine&, session& s) {
    peerSeen = s.peer();
    auto m = s.recv();
    if (m && m->T == "index") {
      (void)s.send(typed("index"));
    }
    served++;
  };
  linkB();
  auto s = openFromB("sync");
  auto idx = s->getIndex("f1");
  ASSERT_TRUE(idx.has_value()) << idx.error().text();
  EXPECT_TRUE(idx->empty());
  EXPECT_TRUE(endedByA(*s));  // the handler closes the stream after the server returns
  EXPECT_EQ(served, 1);
  EXPECT_EQ(peerSeen, b->id);
}

TEST_F(ControlTest, RelayKindsGoToTheirHandlersWithTheOpenDeadlineStillSet) {
  struct Seen {
    std::string kind, device, peer;
    bool timedOut = false;
  };
  std::mutex m;
  std::vector<Seen> seen;
  std::atomic<int> entered{0};
  // `kind` is captured by value because it is a parameter gone once the factory returns; the
  // counters and the list belong to the test and are shared by reference. The handler gets the
  // session by value and closes it itself, unlike the sync server, whose stream is closed for it.
  auto handler = [&](std::string kind) {
    return [&, kind](const std::shared_ptr<Engine>&, const std::shared_ptr<linkInfo>& li, session s,
                     const std::string& device) {
      entered++;
      // The 20-second deadline of the open message still holds: this read ends on it.
      auto r = s.recv();
      std::lock_guard g(m);
      seen.push_back({kind, device, li->peer(), !r && r.error().is(errTimeout)});
      s.conn().close();
    };
  };
  rig.opt.seams.serveRelay = handler("relay");
  rig.opt.seams.acceptRelayed = handler("relayed");
  linkB();
  ASSERT_TRUE(settleUntil(clock, linked + 30s, 1));
  auto r1 = openFromB("relay", c->id);
  auto r2 = openFromB("relayed", "from-device");
  // Once both handlers run, both open messages were read (their deadline set at `start`).
  ASSERT_TRUE(eventually([&] { return entered == 2; }));
  // 19 s must leave both reads pending, and one more second reaches the 20 of kOpenReadLimit. Had
  // the dispatch cleared the deadline before handing over, the reads would not time out here.
  clock.advance(19s);
  {
    std::lock_guard g(m);
    EXPECT_TRUE(seen.empty());
  }
  clock.advance(1s);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard g(m);
    return seen.size() == 2;
  }));
  // The two handlers finish in either order, so the list is sorted; "relay" comes before "relayed"
  // as its prefix.
  std::sort(seen.begin(), seen.end(), [](auto& x, auto& y) { return x.kind < y.kind; });
  EXPECT_EQ(seen[0].kind, "relay");
  EXPECT_EQ(seen[0].device, c->id);
  EXPECT_EQ(seen[1].kind, "relayed");
  EXPECT_EQ(seen[1].device, "from-device");
  for (auto& x : seen) {
    // The peer is the device at the other end of the link, B in both cases, not the device named
    // in the open message.
    EXPECT_EQ(x.peer, b->id);
    EXPECT_TRUE(x.timedOut);
  }
  EXPECT_TRUE(linkAnswers());
}

TEST_F(ControlTest, StreamsBeyondTheHandlerCapAreClosedAndTheLinkWorksOn) {
  linkB();
  std::vector<std::unique_ptr<session>> held;
  // Control streams serve as ballast because their handlers stay in a read for up to 90 silent
  // seconds, and the clock does not move here.
  for (int i = 0; i < kMaxStreamHandlers; i++) held.push_back(openFromB("ctl"));
  auto li = eng->link(b->id);
  // Without this wait the extra stream could arrive while a slot is still free and be served.
  ASSERT_TRUE(eventually([&] { return li->handlers == kMaxStreamHandlers; }));
  auto extra = openFromB("ping");
  EXPECT_TRUE(endedByA(*extra));
  EXPECT_FALSE(near->closed());
  held.back()->conn().close();
  held.pop_back();
  // The slot is free only once A's handler has noticed the close and returned; a ping sent earlier
  // could still be turned away.
  ASSERT_TRUE(eventually([&] { return li->handlers == kMaxStreamHandlers - 1; }));
  EXPECT_TRUE(linkAnswers());
  held.clear();
  EXPECT_TRUE(eventually([&] { return li->handlers == 0; }));
}

TEST_F(ControlTest, ControlSenderTiming) {
  linkB();
  // Base of the 30-second ticks: the first is due at t0 + 30 s, the next at t0 + 60 s.
  Time t0 = clock.now();
  auto s = acceptCtl();
  auto first = recvWithin(*s);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->T, "state");
  EXPECT_EQ(first->State->Name, "desk");
  EXPECT_EQ(first->State->Reach, std::vector<std::string>{b->id});
  EXPECT_TRUE(first->State->Relay);

  // The registration's own kick may still make a pass (which sends nothing new); then the
  // sender waits for a kick or the 30-second tick.
  ASSERT_TRUE(settleUntil(clock, t0 + 30s, 1));

  // A change and a kick: sent 150 ms later, not before.
  eng->withConfig([](Config& c) { c.name = "desk 2"; });
  Time t1 = clock.now();
  eng->kickAll();
  ASSERT_TRUE(awaitWaiter(t1 + 150ms));
  // Another change and kick during the pause: both go out in one message, then one more pass.
  eng->withConfig([](Config& c) { c.name = "desk 3"; });
  eng->kickAll();
  // 149 ms and then 1 ms reach the end of the pause exactly. The state is put together after the
  // pause, which is why "desk 2" is not sent and B's next message says "desk 3".
  clock.advance(149ms);
  ASSERT_TRUE(awaitWaiter(t1 + 150ms));  // still pausing: nothing was sent yet
  clock.advance(1ms);
  auto second = recvWithin(*s);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->State->Name, "desk 3");
  // The queued kick makes one more pass, which finds the same text and sends nothing.
  ASSERT_TRUE(awaitWaiter(t1 + 300ms));
  clock.advance(150ms);
  ASSERT_TRUE(awaitWaiter(t0 + 30s));

  // A change without a kick waits for the tick; had the extra pass sent a copy, it would
  // arrive first and still say "desk 3".
  eng->withConfig([](Config& c) { c.name = "desk 4"; });
  // Advances by whatever is left, since the pauses have already used up part of the 30 seconds.
  clock.advance(t0 + 30s - clock.now());
  auto third = recvWithin(*s);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->State->Name, "desk 4");
  // The tick forgets the last text: the same state goes out again 30 s later.
  ASSERT_TRUE(awaitWaiter(t0 + 60s));
  clock.advance(30s);
  auto fourth = recvWithin(*s);
  ASSERT_TRUE(fourth.has_value());
  // Equal texts prove the resend: between ticks an unchanged state is held back, as the extra pass
  // above showed.
  EXPECT_EQ(encodeMsg(*fourth), encodeMsg(*third));
}

// Does not use linkB because the backlog must be full before the engine learns of the link and
// opens its control stream. The clock is not advanced, so the link has to end on the failed open
// itself and not on a time limit.
TEST_F(ControlTest, SenderEndsTheLinkWhenItsStreamCannotBeOpened) {
  eng = &rig.start();
  eng->SetDevices({deviceOf(*b, "Bee")});
  auto [mine, theirs] = fakeLinkPair(clock, rig.id(), b->id, "0000000000000001", lanPath());
  // Fill the far end's backlog so that opening the control stream fails.
  auto ctx = Context::root(clock);
  // Keeps the opened streams alive for the whole test, so that they go on occupying the backlog.
  std::vector<std::shared_ptr<Conn>> filler;
  for (size_t i = 0; i < kFakeBacklog; i++) filler.push_back(*mine->open(*ctx));
  eng->addLink(mine);
  EXPECT_TRUE(eventually([&] { return mine->closed(); }));
  EXPECT_TRUE(eventually([&] { return !eng->link(b->id); }));
}

// Nothing may happen at 19 s; at 20 s the write deadline (kCtlWriteLimit) passes and the sender
// gives up the link, which then also leaves the engine's table.
TEST_F(ControlTest, PeerThatStopsReadingLosesTheLinkAfterTwentySeconds) {
  blockedSender();
  clock.advance(19s);
  EXPECT_FALSE(near->closed());
  clock.advance(1s);
  EXPECT_TRUE(eventually([&] { return near->closed(); }));
  EXPECT_TRUE(eventually([&] { return !eng->link(b->id); }));
}

TEST_F(ControlTest, StopDoesNotWaitForABlockedSender) {
  blockedSender();
  // The clock stands still, so the pending write deadline cannot release the sender; closing the
  // link has to. That close is checked without waiting, so it must be done by the time Stop
  // returns.
  eng->Stop();
  EXPECT_TRUE(near->closed());
  EXPECT_TRUE(rig.tasks->waitIdle(20s));
}

TEST_F(ControlTest, MyStateListsFoldersAndDirectLinks) {
  linkB();
  // The folder's generation comes from its index file.
  ASSERT_TRUE(makeDirs(rig.dir.file("index")));
  ASSERT_TRUE(writeStateFile(rig.dir.file("index/f1.json"), encodeIndexFile(42, {})));
  // Created with generation 1, the helper's default, so the 42 expected below can only come from
  // the index file, which has to be written first.
  auto f = idleFolder(rig.dir.path(), clock, folder("f1", "Photos", "Pictures"));
  eng->addFolderForTest(f);
  // C is linked too, but by way of B, so it must be missing from the reach list, which names just
  // the devices linked directly.
  auto [m2, t2] = fakeLinkPair(clock, rig.id(), c->id, "0000000000000002", relayPath(b->id));
  eng->SetDevices({deviceOf(*b, "Bee"), deviceOf(*c, "Cee")});
  eng->addLink(m2);
  auto st = eng->myState();
  EXPECT_EQ(st.Name, "desk");
  EXPECT_EQ(st.Folders, std::vector<FolderInfo>{folder("f1", "Photos", "Pictures", 42)});
  EXPECT_EQ(st.Reach, std::vector<std::string>{b->id});
  EXPECT_TRUE(st.Relay);
}

// Calls onPeerState directly, without a link, and tells apart what follows from storing a state
// (the peer is evaluated) and from a change in it (the connector is poked, an update is published,
// the peer cache is saved).
TEST_F(ControlTest, OnPeerStateEffects) {
  std::atomic<int> evals{0};
  rig.opt.seams.evalPeer = [&](Engine&, const std::string& dev) {
    EXPECT_EQ(dev, b->id);
    evals++;
  };
  rig.withConnector();
  eng = &rig.start();
  eng->SetDevices({deviceOf(*b, "Bee")});
  // Lets that save finish first, so each round below starts with no timer pending and the count of
  // writes starts from 1.
  clock.advance(2s);  // the device list's own save
  ASSERT_TRUE(eventually([&] { return eng->cacheWritesForTest() == 1; }));

  PeerState base;
  base.Name = "Bee";
  base.Folders = {folder("f1", "Docs", "", 1)};
  struct Case {
    const char* name;
    PeerState st;
    bool changed;
    bool stored;
  };
  // Each state builds on the one before, because a state is compared with the last one stored;
  // that way each valid step differs from it in a single respect.
  PeerState gen = base;
  gen.Folders[0].Gen = 2;
  PeerState relay = gen;
  relay.Relay = true;
  PeerState label = relay;
  label.Folders[0].Label = "Documents";
  PeerState tooLong = label;
  tooLong.Name = std::string(65, 'x');
  const Case cases[] = {
      {"first state", base, true, true},     {"same again", base, false, true},
      {"generation only", gen, false, true}, {"relay flag only", relay, false, true},
      {"label", label, true, true},          {"over the limits: ignored", tooLong, false, false},
  };
  // Grows only on a change: the first state makes it 2 and the new label 3, while the other rounds
  // leave it alone.
  int writes = 1;
  for (const auto& k : cases) {
    // Pokes and evaluations are compared right after the call, so both must happen within it;
    // updates are awaited because they may arrive later.
    int pokes = rig.fakeConn->pokes, ev = evals;
    int ups = *rig.updates;
    eng->onPeerState(b->id, k.st);
    EXPECT_EQ(rig.fakeConn->pokes, pokes + (k.changed ? 1 : 0)) << k.name;
    EXPECT_EQ(evals, ev + (k.stored ? 1 : 0)) << k.name;
    if (k.stored) {
      EXPECT_EQ(*eng->peerInfo(b->id)->state, k.st) << k.name;
    }
    if (k.changed) {
      EXPECT_TRUE(eventually([&] { return *rig.updates > ups; })) << k.name;
      writes++;
    }
    // The pending timer is the delayed cache save, and the 2 seconds that follow make it fire.
    EXPECT_EQ(clock.pendingTimers(), k.changed ? 1u : 0u) << k.name;
    clock.advance(2s);
    EXPECT_TRUE(eventually([&] { return eng->cacheWritesForTest() == writes; })) << k.name;
  }
  // The rejected state, with a name of 65 bytes, came last and must have left the stored one in
  // place.
  EXPECT_EQ(eng->peerInfo(b->id)->state->Folders[0].Label, "Documents");
}

}  // namespace
}  // namespace qmr
