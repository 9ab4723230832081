#include "core/sync/jobs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "core/base/context.h"
#include "core/base/log.h"
#include "core/base/utf8.h"
#include "core/link/session.h"
#include "core/sync/engine.h"
#include "core/sync/folder_errors.h"
#include "core/sync/folder_state.h"
#include "tests/support/await.h"
#include "tests/support/engine_rig.h"
#include "tests/support/fake_link.h"
#include "tests/support/log_capture.h"

namespace qmr {
namespace {

using namespace std::chrono_literals;

TEST(Backoff, DoublesUpToAFixedCeilingWithItsText) {
  struct Case {
    int fails;
    Duration backoff;
    const char* text;
  };
  const Case cases[] = {
      {1, 10s, "10s"},    {2, 20s, "20s"},    {3, 40s, "40s"},     {4, 80s, "1m20s"},
      {5, 160s, "2m40s"}, {6, 160s, "2m40s"}, {60, 160s, "2m40s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(backoffFor(c.fails), c.backoff) << c.fails;
    EXPECT_EQ(formatBackoff(backoffFor(c.fails)), c.text) << c.fails;
  }
  EXPECT_EQ(formatBackoff(120s), "2m0s");
  EXPECT_EQ(formatBackoff(59s + 999ms), "59s");
  EXPECT_EQ(jobKey(job{"PEER", "f1", 3}), "PEER|f1");
}

// A pull the test times: each call waits for the test to let it finish with a given result.
class FakePulls {
 public:
  Result<> pull(const std::string& folder) {
    std::unique_lock l(m);
    started.push_back(folder);
    cv.notify_all();
    cv.wait(l, [&] { return !results.empty(); });
    Result<> r = results.front();
    results.erase(results.begin());
    finished++;
    cv.notify_all();
    return r;
  }
  // Lets the next pull (running or to come) end with `r`.
  void finish(Result<> r = {}) {
    std::lock_guard g(m);
    results.push_back(std::move(r));
    cv.notify_all();
  }
  bool awaitStarted(size_t n) {
    std::unique_lock l(m);
    return cv.wait_for(l, 20s, [&] { return started.size() >= n; });
  }
  bool awaitFinished(size_t n) {
    std::unique_lock l(m);
    return cv.wait_for(l, 20s, [&] { return finished >= n; });
  }
  size_t count() {
    std::lock_guard g(m);
    return started.size();
  }
  std::vector<std::string> folders() {
    std::lock_guard g(m);
    return started;
  }

 private:
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> started;
  std::vector<Result<>> results;
  size_t finished = 0;
};

class JobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rig.opt.seams.pull = [this](FolderState& f, Link&, const std::string& name) {
      EXPECT_EQ(name, "Bee");
      return pulls.pull(f.ID());
    };
    eng = &rig.start();
    eng->SetDevices({deviceOf(*b, "Bee")});
    for (const char* id : {"f1", "f2"}) {
      eng->addFolderForTest(idleFolder(rig.dir.path(), clock, FolderInfo{id, "Docs", "", 1}));
    }
  }
  void TearDown() override {
    // Lets every pull still waiting end, so the workers finish.
    for (int i = 0; i < 16; i++) pulls.finish();
  }
  void linkB() {
    auto [mine, theirs] = fakeLinkPair(clock, rig.id(), b->id, "0000000000000001", lanPath());
    farLink = theirs;
    far = std::make_unique<PingResponder>(theirs);
    eng->addLink(mine);
    ASSERT_TRUE(eng->link(b->id));
    linked = clock.now();
    // Past the sender's first pause, so later moves of the clock are the test's own.
    ASSERT_TRUE(settleUntil(clock, linked + kCtlTick, 1));
  }
  static PeerState state(std::vector<std::pair<std::string, int64_t>> gens) {
    PeerState s;
    s.Name = "Bee";
    for (auto& [id, gen] : gens) s.Folders.push_back(FolderInfo{id, "Docs", "", gen});
    return s;
  }
  int64_t synced(const std::string& folder) {
    auto p = eng->peerInfo(b->id);
    if (!p) return -1;
    auto it = p->synced.find(folder);
    return it == p->synced.end() ? 0 : it->second;
  }
  // Moves the clock to `at` with no control-stream write under way (see settleUntil). Settling
  // may itself move the clock through a sender's short pause (a status change the failure
  // caused, noticed late on a loaded machine), so the target is a time, not a step.
  void advanceTo(Time at) {
    ASSERT_TRUE(settleUntil(clock, nextTick(), 1));
    ASSERT_LT(clock.now(), at);
    clock.advance(at - clock.now());
  }
  Time nextTick() const {
    Time t = linked + kCtlTick;
    while (t <= clock.now()) t += kCtlTick;
    return t;
  }

  FakeClock clock;
  LogCapture log;
  FakePulls pulls;  // before the rig: its workers are gone before the pulls
  EngineRig rig{clock, 31, "desk"};
  std::shared_ptr<const Identity> b = testIdentity(32);
  Engine* eng = nullptr;
  std::shared_ptr<Link> farLink;  // B's end of the link
  std::unique_ptr<PingResponder> far;
  Time linked{};
};

TEST_F(JobsTest, NoJobWithoutACause) {
  struct Case {
    const char* name;
    bool link;
    PeerState st;
  };
  const Case cases[] = {
      {"generation 0, never synced", true, state({{"f1", 0}})},
      {"a folder not synced here", true, state({{"other", 5}})},
      {"no link", false, state({{"f1", 5}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.link && !far) linkB();
    if (!c.link && far) {
      far.reset();  // its end closes: the link goes
      ASSERT_TRUE(eventually([&] { return !eng->link(b->id); }));
    }
    eng->onPeerState(b->id, c.st);
    eng->evalAll();
    EXPECT_EQ(eng->workersStartedForTest(), 0u);
  }
  EXPECT_EQ(eng->workersStartedForTest(), 0u);
}

TEST_F(JobsTest, SuccessRecordsTheGenerationAndLaterStatesQueueOnePullWithTheNewest) {
  linkB();
  eng->onPeerState(b->id, state({{"f1", 1}}));
  ASSERT_TRUE(pulls.awaitStarted(1));
  // Three announcements while the pull runs: one more pull follows, with the newest.
  for (int64_t gen : {2, 3, 4}) eng->onPeerState(b->id, state({{"f1", gen}}));
  pulls.finish();
  ASSERT_TRUE(pulls.awaitStarted(2));
  pulls.finish();
  ASSERT_TRUE(pulls.awaitFinished(2));
  ASSERT_TRUE(eventually([&] { return synced("f1") == 4; }));
  EXPECT_EQ(pulls.count(), 2u);
  EXPECT_EQ(eng->peerInfo(b->id)->fails, 0);
  // The same generation again: nothing to do.
  eng->onPeerState(b->id, state({{"f1", 4}}));
  EXPECT_EQ(pulls.count(), 2u);
  // Two folders of one peer pull in parallel.
  eng->onPeerState(b->id, state({{"f1", 5}, {"f2", 5}}));
  ASSERT_TRUE(pulls.awaitStarted(4));
  pulls.finish();
  pulls.finish();
  ASSERT_TRUE(eventually([&] { return synced("f1") == 5 && synced("f2") == 5; }));
}

TEST_F(JobsTest, FailuresBackOffWithOneTimerPerPeer) {
  linkB();
  struct Step {
    const char* text;
    Duration backoff;
  };
  const Step steps[] = {{"10s", 10s},   {"20s", 20s},    {"40s", 40s},
                        {"1m20s", 80s}, {"2m40s", 160s}, {"2m40s", 160s}};
  eng->onPeerState(b->id, state({{"f1", 7}}));
  size_t n = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.text);
    ASSERT_TRUE(pulls.awaitStarted(++n));
    pulls.finish(fail(Code::Unavailable, "f/x: cannot read file"));
    ASSERT_TRUE(eventually([&] { return eng->peerInfo(b->id)->retry.pending(); }));
    const Time failed = clock.now();  // the test alone moves the clock: the timer's base
    EXPECT_EQ(eng->Status("f1"), "Problem syncing with Bee: f/x: cannot read file");
    EXPECT_EQ(log.count(std::string("[Docs] sync with Bee failed: f/x: cannot read file "
                                    "(retry in ") +
                        s.text + ")"),
              s.backoff == 160s && n == 6 ? 2 : 1);
    // States arriving during the back-off make no job and no second timer.
    size_t timers = clock.pendingTimers();
    eng->onPeerState(b->id, state({{"f1", 7}}));
    eng->evalAll();
    EXPECT_EQ(clock.pendingTimers(), timers);
    // The timer fires 50 ms after the back-off.
    advanceTo(failed + s.backoff);
    EXPECT_EQ(pulls.count(), n);
    clock.advance(kRetrySlack);
  }
  ASSERT_TRUE(pulls.awaitStarted(++n));
  pulls.finish();
  ASSERT_TRUE(eventually([&] { return synced("f1") == 7; }));
  EXPECT_EQ(eng->peerInfo(b->id)->fails, 0);
  ASSERT_TRUE(eventually([&] { return eng->Status("f1") == "Up to date"; }));
  // A success resets the back-off: the next failure waits 10 s again.
  eng->onPeerState(b->id, state({{"f1", 8}}));
  ASSERT_TRUE(pulls.awaitStarted(++n));
  pulls.finish(fail(Code::Unavailable, "boom"));
  ASSERT_TRUE(eventually([&] { return eng->peerInfo(b->id)->fails == 1; }));
  EXPECT_EQ(log.count("[Docs] sync with Bee failed: boom (retry in 10s)"), 1);
}

// A pull whose only failure is a file still being written on the peer backs nothing off: the
// peer's next generation, which it announces once its scan has recorded the quiet file, is
// pulled at once; the same generation again makes no job; and without a new one a fallback
// pulls again, later with each such pull in a row. Any other failure backs off as before.
TEST_F(JobsTest, AFileStillChangingThereWaitsForItsNextGenerationNotABackOff) {
  linkB();
  eng->onPeerState(b->id, state({{"f1", 7}}));
  ASSERT_TRUE(pulls.awaitStarted(1));
  pulls.finish(wrap("f/x", errFileChanging));
  const std::string problem = "Problem syncing with Bee: f/x: file changed, try again";
  ASSERT_TRUE(eventually([&] { return eng->peerInfo(b->id)->changingRetry.pending(); }));
  auto p = eng->peerInfo(b->id);
  EXPECT_EQ(p->fails, 0);
  EXPECT_EQ(p->failUntil, Time{});
  EXPECT_FALSE(p->retry.pending());
  EXPECT_EQ(eng->Status("f1"), problem);
  EXPECT_EQ(log.count("[Docs] sync with Bee failed: f/x: file changed, try again (retry once it "
                      "is quiet there, at the latest in 10s)"),
            1);

  // The control stream repeats the same generation: no job.
  eng->onPeerState(b->id, state({{"f1", 7}}));
  eng->evalAll();
  EXPECT_EQ(pulls.count(), 1u);
  // The peer recorded the quiet file: its next generation is pulled at once.
  const Time now = clock.now();
  eng->onPeerState(b->id, state({{"f1", 8}}));
  ASSERT_TRUE(pulls.awaitStarted(2));
  EXPECT_EQ(clock.now(), now);

  // Still being written there: the fallback now waits 20 s, and pulls the same generation.
  pulls.finish(wrap("f/y", errFileChanging));
  ASSERT_TRUE(eventually([&] {
    return log.count(
               "[Docs] sync with Bee failed: f/y: file changed, try again (retry once it "
               "is quiet there, at the latest in 20s)") == 1;
  }));
  const Time failed = clock.now();
  advanceTo(failed + 20s - 1ms);
  EXPECT_EQ(pulls.count(), 2u);
  clock.advance(1ms);
  ASSERT_TRUE(pulls.awaitStarted(3));
  pulls.finish();
  ASSERT_TRUE(eventually([&] { return synced("f1") == 8; }));
  p = eng->peerInfo(b->id);
  EXPECT_EQ(p->fails, 0);
  EXPECT_EQ(p->changingPulls, 0);
  EXPECT_TRUE(p->changing.empty());
  ASSERT_TRUE(eventually([&] { return eng->Status("f1") == "Up to date"; }));

  // A failure of another kind backs off, also when a changing file failed too (the puller names
  // the other one).
  eng->onPeerState(b->id, state({{"f1", 9}}));
  ASSERT_TRUE(pulls.awaitStarted(4));
  pulls.finish(fail(Code::Unavailable, "f/z: cannot read file"));
  ASSERT_TRUE(eventually([&] { return eng->peerInfo(b->id)->fails == 1; }));
  EXPECT_EQ(log.count("[Docs] sync with Bee failed: f/z: cannot read file (retry in 10s)"), 1);
}

// A failure naming a path of 10 KB: the status and the log line lose the middle of the path,
// never the cause at the end.
TEST_F(JobsTest, ALongFailureIsCutInTheStatusAndTheLog) {
  linkB();
  eng->onPeerState(b->id, state({{"f1", 1}}));
  ASSERT_TRUE(pulls.awaitStarted(1));
  std::string path = "/";  // past PATH_MAX, a two-byte character in every four bytes
  while (path.size() < 10240) path += "d\xC3\xA9/";
  const std::string cause = ": File name too long";
  pulls.finish(fail(Code::Io, path + cause));
  ASSERT_TRUE(eventually([&] { return eng->peerInfo(b->id)->retry.pending(); }));
  const std::string prefix = "Problem syncing with Bee: ";
  const std::string mark = "\xE2\x80\xA6";
  // 497 bytes beside the mark: 248 before it (the path's 223rd byte would split a character,
  // so 222 of it), and after it the path's last 229 bytes, whole characters, and the cause.
  ASSERT_EQ(path.substr(222, 2), "\xC3\xA9");
  EXPECT_EQ(eng->Status("f1"),
            prefix + path.substr(0, 222) + mark + path.substr(path.size() - 229) + cause);
  auto lines = log.messages();
  auto line = std::find_if(lines.begin(), lines.end(), [](const std::string& m) {
    return m.starts_with("[Docs] sync with Bee failed: /d");
  });
  ASSERT_NE(line, lines.end());
  EXPECT_LE(27 + line->size() + 1, kMaxLogLine);
  EXPECT_TRUE(line->ends_with("\xC3\xA9/" + cause + " (retry in 10s)")) << *line;
  EXPECT_NE(line->find(mark), std::string::npos);
  EXPECT_TRUE(validUtf8(*line));
}

TEST_F(JobsTest, ANewLinkEndsTheBackOff) {
  linkB();
  eng->onPeerState(b->id, state({{"f1", 3}}));
  ASSERT_TRUE(pulls.awaitStarted(1));
  pulls.finish(fail(Code::Unavailable, "boom"));
  ASSERT_TRUE(eventually([&] { return eng->peerInfo(b->id)->retry.pending(); }));
  EXPECT_EQ(eng->peerInfo(b->id)->fails, 1);
  EXPECT_EQ(eng->peerInfo(b->id)->failUntil, clock.now() + 10s);
  // Still backing off: an evaluation makes no job.
  eng->evalPeer(b->id);
  EXPECT_EQ(pulls.count(), 1u);

  // A better link to the same device (same rank, smaller ID) registers: the back-off is over.
  auto [mine, theirs] = fakeLinkPair(clock, rig.id(), b->id, "0000000000000000", lanPath());
  eng->addLink(mine);
  ASSERT_EQ(eng->link(b->id)->inner(), mine);
  auto p = eng->peerInfo(b->id);
  EXPECT_EQ(p->fails, 0);
  EXPECT_EQ(p->failUntil, Time{});
  // The next evaluation pulls at once, with the clock where it was.
  Time now = clock.now();
  eng->evalPeer(b->id);
  ASSERT_TRUE(pulls.awaitStarted(2));
  EXPECT_EQ(clock.now(), now);
  pulls.finish();
  ASSERT_TRUE(eventually([&] { return synced("f1") == 3; }));
}

// Two devices that dial each other at once: the second link replaces the first while a pull
// runs on it, and that pull fails when its link is closed. No back-off follows: the job runs
// again at once over the new link. A pull failing on a link that is still registered backs off
// as before.
TEST_F(JobsTest, APullEndedByTheReplacementOfItsLinkDoesNotBackOff) {
  linkB();
  eng->onPeerState(b->id, state({{"f1", 3}}));
  ASSERT_TRUE(pulls.awaitStarted(1));
  auto [mine, theirs] = fakeLinkPair(clock, rig.id(), b->id, "0000000000000000", lanPath());
  PingResponder answers(theirs);
  eng->addLink(mine);
  ASSERT_EQ(eng->link(b->id)->inner(), mine);
  const Time now = clock.now();
  pulls.finish(fail(Code::Unavailable, "session shutdown: use of closed network connection"));
  ASSERT_TRUE(pulls.awaitStarted(2));
  EXPECT_EQ(clock.now(), now);
  auto p = eng->peerInfo(b->id);
  EXPECT_EQ(p->fails, 0);
  EXPECT_EQ(p->failUntil, Time{});
  EXPECT_FALSE(p->retry.pending());
  EXPECT_EQ(log.count("[Docs] sync with Bee failed: session shutdown: use of closed network "
                      "connection (retry in 10s)"),
            0);
  // The pull over the new link fails on its own: that one counts.
  pulls.finish(fail(Code::Unavailable, "boom"));
  ASSERT_TRUE(eventually([&] { return eng->peerInfo(b->id)->fails == 1; }));
  EXPECT_EQ(eng->Status("f1"), "Problem syncing with Bee: boom");
  EXPECT_EQ(log.count("[Docs] sync with Bee failed: boom (retry in 10s)"), 1);
  EXPECT_EQ(pulls.count(), 2u);
}

TEST_F(JobsTest, OneBackOffForEveryFolderOfThePeer) {
  linkB();
  eng->onPeerState(b->id, state({{"f1", 3}}));
  ASSERT_TRUE(pulls.awaitStarted(1));
  pulls.finish(fail(Code::Unavailable, "boom"));
  ASSERT_TRUE(eventually([&] { return eng->peerInfo(b->id)->retry.pending(); }));
  const Time failed = clock.now();
  // Another folder of the same peer waits too, and is pulled with the retry.
  eng->onPeerState(b->id, state({{"f1", 3}, {"f2", 4}}));
  advanceTo(failed + 10s);
  EXPECT_EQ(pulls.count(), 1u) << ::testing::PrintToString(pulls.folders());
  clock.advance(kRetrySlack);
  ASSERT_TRUE(pulls.awaitStarted(3));
  auto f = pulls.folders();
  std::sort(f.begin() + 1, f.end());
  EXPECT_EQ(f, (std::vector<std::string>{"f1", "f1", "f2"}));
}

TEST_F(JobsTest, AFolderThePeerPullsFromHereWaitsForThatPullToEnd) {
  struct Case {
    const char* name;
    bool askedAfterTheWait;  // B asks for a file once its new generation was held back
    size_t pullsAtTheEnd;    // pulls started when B's serving ends, before B announces again
  };
  const Case cases[] = {
      // B's pull goes on after the wait and announces once it has applied something.
      {"a file asked for after the wait", true, 0},
      // Nothing asked since: B may announce nothing more, so the end evaluates B again.
      {"nothing asked for after the wait", false, 1},
  };
  linkB();
  int64_t gen = 1;
  size_t pullsBefore = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = farLink->open(*Context::root(clock));
    ASSERT_TRUE(opened.has_value());
    session s(*opened, rig.id());
    Msg open;
    open.T = "open";
    open.Kind = "sync";
    ASSERT_TRUE(s.send(open));
    ASSERT_TRUE(s.getIndex("f1"));  // B is pulling f1 from here now
    eng->onPeerState(b->id, state({{"f1", ++gen}}));
    // Another folder of B is pulled at once.
    eng->onPeerState(b->id, state({{"f1", gen}, {"f2", gen}}));
    ASSERT_TRUE(pulls.awaitStarted(pullsBefore + 1));
    pulls.finish();
    ASSERT_TRUE(eventually([&] { return synced("f2") == gen; }));
    EXPECT_EQ(pulls.folders().back(), "f2");
    if (c.askedAfterTheWait) {
      ASSERT_TRUE(s.askFile("f1", "x"));
      auto got = s.takeFile([](const Entry&, Reader&) -> Result<> { return {}; });
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), "no such file");
    }
    Msg bye;
    bye.T = "bye";
    ASSERT_TRUE(s.send(bye));
    auto end = s.recv();  // this side ends its serving, then closes the stream
    ASSERT_FALSE(end);
    EXPECT_TRUE(end.error().is(errEOF)) << end.error().text();
    if (c.pullsAtTheEnd > 0) {
      ASSERT_TRUE(pulls.awaitStarted(pullsBefore + 2));
    }
    EXPECT_EQ(pulls.count(), pullsBefore + 1 + c.pullsAtTheEnd);
    if (c.pullsAtTheEnd == 0) {
      // B's announcement after its pull makes the job as always.
      eng->onPeerState(b->id, state({{"f1", gen}, {"f2", gen}}));
      ASSERT_TRUE(pulls.awaitStarted(pullsBefore + 2));
    }
    pulls.finish();
    ASSERT_TRUE(eventually([&] { return synced("f1") == gen; }));
    EXPECT_EQ(pulls.count(), pullsBefore + 2);
    pullsBefore = pulls.count();
  }
}

TEST_F(JobsTest, RemovedFolders) {
  rig.cfg->path = rig.dir.file("config.json");
  linkB();
  eng->onPeerState(b->id, state({{"f1", 1}}));
  ASSERT_TRUE(pulls.awaitStarted(1));
  eng->onPeerState(b->id, state({{"f1", 2}}));  // waits behind the running pull
  eng->RemoveFolder("f1");
  // The running pull meets the removal: it fails, the peer backs off, no status is left.
  pulls.finish(errUnsynced);
  ASSERT_TRUE(eventually([&] { return eng->peerInfo(b->id)->fails == 1; }));
  // The waiting job finds no folder: nothing runs, nothing is recorded.
  ASSERT_TRUE(eventually([&] { return eng->workersRunningForTest() == 0; }));
  EXPECT_EQ(pulls.count(), 1u);
  EXPECT_EQ(synced("f1"), 0);
  EXPECT_EQ(eng->Status("f1"), "Up to date");
  EXPECT_EQ(log.count("[Docs] sync with Bee failed: the folder is no longer synced (retry in 10s)"),
            1);
}

}  // namespace
}  // namespace qmr
