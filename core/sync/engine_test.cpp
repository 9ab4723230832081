/*
 * Checks an engine's life from option defaults through start, running and stop to its release from
 * memory, with fakes in place of the network. The fixture's seams and fake transports write to one
 * shared journal, so a test can compare the order of starts and closes as a plain list of strings.
 * Work that the engine does on other threads is awaited with a time limit, and time-driven work
 * moves only when a test advances the fake clock. Tests that check for something not happening
 * first stop the engine and wait for its tasks to go idle, where a late task could otherwise blur
 * the result.
 */
#include "core/sync/engine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "core/sync/folder_state.h"
#include "core/sync/index_file.h"
#include "tests/support/engine_rig.h"
#include "tests/support/fake_link.h"
#include "tests/support/log_capture.h"

namespace qmr {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Counts callback runs and lets a test await a count or hold the callback.
struct CallbackProbe {
  std::mutex m;
  std::condition_variable cv;
  int runs = 0;
  // Set before the engine starts or under m; while true, a callback that has already counted
  // itself stays blocked in fn's wait.
  bool hold = false;

  // The returned callable captures this, so the probe has to outlive the engine that calls it. The
  // run is counted before the wait, which lets awaitRuns see a callback that is still held; the
  // wait gives up m, so count and release work meanwhile.
  std::function<void()> fn() {
    return [this] {
      std::unique_lock l(m);
      runs++;
      cv.notify_all();
      cv.wait(l, [this] { return !hold; });
    };
  }
  // True as soon as at least n runs have begun, false after ten seconds. It cannot show that there
  // were no more than n; for that, tests read count after shutdown.
  bool awaitRuns(int n) {
    std::unique_lock l(m);
    return cv.wait_for(l, 10s, [&] { return runs >= n; });
  }
  int count() {
    std::lock_guard l(m);
    return runs;
  }
  void release() {
    std::lock_guard l(m);
    hold = false;
    cv.notify_all();
  }
};

// Only zero means "use the default": in the third case -5 and -2 come back unchanged while the
// beacon's 0 becomes 47780.
TEST(EngineOptions, PortDefaults) {
  struct Case {
    int lan, beacon, udp;
    int wantLan, wantBeacon, wantUdp;
  };
  const Case cases[] = {
      {0, 0, 0, 47781, 47780, 47782}, {-1, -1, -1, -1, -1, -1},
      {-5, 0, -2, -5, 47780, -2},     {1000, 2000, 3000, 1000, 2000, 3000},
      {0, -1, 0, 47781, -1, 47782},
  };
  for (const auto& c : cases) {
    Options o;
    o.LANPort = c.lan;
    o.BeaconPort = c.beacon;
    o.UDPPort = c.udp;
    Options got = withDefaults(o);
    EXPECT_EQ(got.LANPort, c.wantLan) << c.lan;
    EXPECT_EQ(got.BeaconPort, c.wantBeacon) << c.beacon;
    EXPECT_EQ(got.UDPPort, c.wantUdp) << c.udp;
  }
}

// An unset list gets three default servers, while a list that is set but empty stays empty, so a
// caller can ask for no servers at all.
TEST(EngineOptions, STUNServersAbsentVersusEmpty) {
  Options absent;
  auto got = withDefaults(absent).STUNServers;
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 3u);
  EXPECT_TRUE((*got)[0].ends_with(":3478"));
  EXPECT_TRUE((*got)[1].ends_with(":19302"));
  EXPECT_TRUE((*got)[2].ends_with(":19302"));

  Options empty;
  // Puts an empty vector into the optional, so has_value is true although there are no entries.
  empty.STUNServers.emplace();
  ASSERT_TRUE(withDefaults(empty).STUNServers.has_value());
  EXPECT_TRUE(withDefaults(empty).STUNServers->empty());

  Options given;
  given.STUNServers = std::vector<std::string>{"127.0.0.1:3478"};
  EXPECT_EQ(*withDefaults(given).STUNServers, std::vector<std::string>{"127.0.0.1:3478"});
}

// Records the order in which the engine starts and closes things.
struct Journal {
  std::mutex m;
  std::vector<std::string> events;
  void add(std::string e) {
    std::lock_guard g(m);
    events.push_back(std::move(e));
  }
  // Returns a copy made under the lock, so a test can examine it while engine threads go on adding
  // events.
  std::vector<std::string> get() {
    std::lock_guard g(m);
    return events;
  }
};

// Counts closes as well as logging them, so a test can tell a repeated close from a single one. It
// keeps a reference to the journal, which must outlive it.
struct FakeTransport : Transport {
  FakeTransport(Journal& j, std::string name) : j(j), name(std::move(name)) {}
  void close() override {
    closes++;
    j.add("close " + name);
  }
  int port() const override { return 4242; }
  Journal& j;
  std::string name;
  std::atomic<int> closes{0};
};

struct FakeHub : Hub {
  explicit FakeHub(Journal& j) : j(j) {}
  void close() override {
    closes++;
    j.add("close hub");
  }
  Result<> send(const std::string&, const std::string&) override { return {}; }
  Journal& j;
  std::atomic<int> closes{0};
};

// Gives each test three folders and an engine whose LAN, UDP and connector starts go through
// journalling seams. Tests change the options or set an error before rig.make or rig.start.
class LifecycleTest : public testing::Test {
 protected:
  void SetUp() override {
    rig.cfg->folders = {Folder{"fa", "A", rig.dir.file("a"), ""},
                        Folder{"fb", "B", rig.dir.file("b"), ""},
                        Folder{"fc", "C", rig.dir.file("c"), ""}};
    for (const auto& f : rig.cfg->folders) fs::create_directories(f.path);
    // Positive ports pass through withDefaults unchanged and let the seams be called; tests that
    // set -1 expect no call. The fakes bind nothing, so the numbers need not be free.
    rig.opt.LANPort = 1;
    rig.opt.UDPPort = 2;
    rig.opt.seams.startLAN =
        [this](const std::shared_ptr<Engine>& e) -> Result<std::shared_ptr<Transport>> {
      // The folders come first.
      std::string ids;
      // The ids go into the event itself, so "lan after fa fb fc" proves that the three folders
      // were registered by then, and in which order.
      for (auto& f : e->Folders()) ids += " " + f->ID();
      {
        std::lock_guard g(m);
        folders = e->Folders();
      }
      journal.add("lan after" + ids);
      // Checked after the event is added, so a failed start still shows in the journal.
      if (lanError) return *lanError;
      lan = std::make_shared<FakeTransport>(journal, "lan");
      return lan;
    };
    rig.opt.seams.startUDP =
        [this](const std::shared_ptr<Engine>&) -> Result<std::shared_ptr<Transport>> {
      journal.add("udp");
      if (udpError) return *udpError;
      udp = std::make_shared<FakeTransport>(journal, "udp");
      return udp;
    };
    rig.withConnector();
    // Copies the rig's own factory before the seam is replaced. Calling through rig.opt from
    // inside the new lambda would call that lambda again without end.
    auto make = rig.opt.seams.makeConnector;
    rig.opt.seams.makeConnector = [this, make](const std::shared_ptr<Engine>& e) {
      journal.add("connector");
      return make(e);
    };
  }
  // The folders registered when the LAN transport started.
  std::vector<std::shared_ptr<FolderState>> madeFolders() {
    std::lock_guard g(m);
    return folders;
  }

  // Everything the seams touch is declared before the rig, whose end stops the engine.
  FakeClock clock;
  Journal journal;
  std::optional<Error> lanError, udpError;
  std::shared_ptr<FakeTransport> lan, udp;
  std::mutex m;
  std::vector<std::shared_ptr<FolderState>> folders;
  EngineRig rig{clock, 1, "desk"};
};

TEST_F(LifecycleTest, StartsInOrder) {
  Engine& e = rig.start();
  EXPECT_EQ(journal.get(), (std::vector<std::string>{"lan after fa fb fc", "udp", "connector"}));
  for (auto& f : madeFolders()) EXPECT_TRUE(f->awaitScansForTest(1, 20s)) << f->ID();
  EXPECT_EQ(e.lan(), lan);
  EXPECT_EQ(e.udp(), udp);
  EXPECT_EQ(e.connector(), rig.fakeConn);
  // Awaited rather than read once, since the connector's run need not have begun when start
  // returns.
  EXPECT_TRUE(eventually([&] { return rig.fakeConn->runs == 1; }));
  EXPECT_EQ(e.myState().Folders.size(), 3u);
  // Called once: a second Start starts nothing more.
  ASSERT_TRUE(e.Start().has_value());
  EXPECT_EQ(journal.get().size(), 3u);
}

// With negative ports the LAN and UDP seams are never reached, so the journal holds the connector
// alone, while the folders are registered as usual.
TEST_F(LifecycleTest, NegativePortsOpenNothingAndTheRestRuns) {
  rig.opt.LANPort = rig.opt.BeaconPort = rig.opt.UDPPort = -1;
  Engine& e = rig.start();
  EXPECT_EQ(journal.get(), (std::vector<std::string>{"connector"}));
  EXPECT_EQ(e.Folders().size(), 3u);
  EXPECT_FALSE(e.lan());
  EXPECT_FALSE(e.udp());
  EXPECT_TRUE(eventually([&] { return rig.fakeConn->runs == 1; }));
}

TEST_F(LifecycleTest, FailingLANIsReturnedUnchangedAndNothingLaterStarts) {
  Error cause = sysError("listen tcp :1", EADDRINUSE);
  lanError = wrap("cannot open a network port", cause);
  Engine& e = rig.make();
  auto r = e.Start();
  ASSERT_FALSE(r.has_value());
  // Text, message and code are compared separately, so neither the wrapping message nor the cause
  // beneath it may be altered on the way out of Start.
  EXPECT_EQ(r.error().text(), lanError->text());
  EXPECT_EQ(r.error().message, "cannot open a network port");
  EXPECT_EQ(r.error().code, lanError->code);
  EXPECT_EQ(journal.get(), (std::vector<std::string>{"lan after fa fb fc"}));
  EXPECT_FALSE(e.connector());
  EXPECT_EQ(rig.tasks->count(), 1u);  // the update notifier only: no connector, no pruner
  // The folders started keep running until the caller stops the engine, which stops them
  // although Start failed.
  ASSERT_EQ(madeFolders().size(), 3u);
  for (auto& f : madeFolders()) EXPECT_FALSE(f->stopClosed());
  e.Stop();
  for (auto& f : madeFolders()) EXPECT_TRUE(f->stopClosed());
  EXPECT_TRUE(e.Folders().empty());
  // Stop writes the peer cache once even when Start failed.
  EXPECT_EQ(e.cacheWritesForTest(), 1);
  EXPECT_TRUE(rig.tasks->waitIdle(20s));
}

TEST_F(LifecycleTest, FailingUDPIsLoggedOnceAndTheEngineRunsOn) {
  LogCapture log;
  udpError = wrap("cannot bind UDP port 2", sysError("bind", EADDRINUSE));
  Engine& e = rig.start();
  // The first count allows one line with this prefix, and the second requires that line to carry
  // the error's text.
  EXPECT_EQ(log.count("direct connections unavailable: "), 1);
  EXPECT_EQ(log.count("direct connections unavailable: " + udpError->text()), 1);
  EXPECT_FALSE(e.udp());
  EXPECT_EQ(e.lan(), lan);
  EXPECT_EQ(journal.get().back(), "connector");
}

TEST_F(LifecycleTest, StopClosesInOrderAndOnlyOnce) {
  Engine& e = rig.start();
  auto hub = std::make_shared<FakeHub>(journal);
  e.setHub(hub);
  e.SetDevices({deviceOf(*testIdentity(2), "Bee")});
  auto [mine, theirs] =
      fakeLinkPair(clock, rig.id(), testIdentity(2)->id, "0000000000000001", lanPath());
  e.addLink(mine);
  auto stop = e.stopSignal();
  EXPECT_FALSE(stop->fired());

  e.Stop();
  EXPECT_TRUE(stop->fired());
  EXPECT_TRUE(e.isStopped());
  EXPECT_TRUE(mine->closed());
  for (auto& f : madeFolders()) EXPECT_TRUE(f->stopClosed());
  auto ev = journal.get();
  // The three start events come first in the journal, so only its tail is compared.
  std::vector<std::string> closes(ev.end() - 3, ev.end());
  EXPECT_EQ(closes, (std::vector<std::string>{"close lan", "close udp", "close hub"}));
  EXPECT_EQ(e.cacheWritesForTest(), 1);
  // A missing file and an empty one both give EOF here, so this checks that the cache was written
  // with some content.
  EXPECT_NE(std::ifstream(rig.dir.file("peers.json")).peek(), EOF);
  EXPECT_TRUE(eventually([&] { return !e.link(testIdentity(2)->id); }));

  e.Stop();  // returns at once: nothing closed or saved again
  EXPECT_EQ(lan->closes, 1);
  EXPECT_EQ(udp->closes, 1);
  EXPECT_EQ(hub->closes, 1);
  EXPECT_EQ(e.cacheWritesForTest(), 1);
  // Stopped for good: no new link, no new start.
  auto [m2, t2] = fakeLinkPair(clock, rig.id(), testIdentity(2)->id, "0000000000000000", lanPath());
  e.addLink(m2);
  EXPECT_TRUE(m2->closed());
  ASSERT_TRUE(e.Start().has_value());
  // ev was taken after the first Stop, so equal sizes mean that neither the second Stop nor this
  // Start added an event.
  EXPECT_EQ(journal.get().size(), ev.size());
  EXPECT_TRUE(rig.tasks->waitIdle(20s));
}

TEST_F(LifecycleTest, StopWithoutStart) {
  Engine& e = rig.make();
  e.Stop();
  EXPECT_TRUE(e.isStopped());
  EXPECT_TRUE(journal.get().empty());
  EXPECT_EQ(e.cacheWritesForTest(), 1);
  ASSERT_TRUE(e.Start().has_value());  // after Stop: starts nothing
  EXPECT_TRUE(journal.get().empty());
  EXPECT_EQ(rig.tasks->count(), 0u);
}

TEST_F(LifecycleTest, StopWaitsForTheFoldersAndSavesWhatTheyHaveNotSaved) {
  rig.opt.LANPort = rig.opt.UDPPort = -1;
  Engine& e = rig.start();
  auto f = e.folder("fb");
  ASSERT_TRUE(f);
  // Lets the first scan finish before the index is changed by hand, so that scan cannot overlap
  // the change.
  ASSERT_TRUE(f->awaitScansForTest(1, 20s));
  int64_t gen = 0;
  {
    // A change made as an apply operation makes it: recorded, not yet saved.
    Lock l(f->mutex());
    Entry en;
    en.Size = 7;
    en.MTime = 1234;
    en.Origin = *intern("0123456789abcdef");
    // Only the index gets this entry; no such file is created in the folder. Finding it in the
    // saved file therefore shows that the in-memory state was written.
    f->filesLocked().insert_or_assign("new.txt", en);
    f->bumpLocked();
  }
  gen = f->Gen();
  // Nothing has been saved so far, so the file read below must come from Stop.
  EXPECT_FALSE(fs::exists(rig.dir.file("index/fb.json")));
  e.Stop();
  EXPECT_TRUE(f->stopClosed());
  std::ifstream in(rig.dir.file("index/fb.json"));
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto got = decodeIndexFile(text);
  ASSERT_TRUE(got.has_value()) << text;
  EXPECT_EQ(got->gen, gen);
  ASSERT_EQ(got->files.size(), 1u);
  EXPECT_EQ(got->files.begin()->first, "new.txt");
  EXPECT_EQ(got->files.begin()->second.Size, 7);
}

// Sets a file's modification time to `t`.
void setMTime(const std::string& path, WallTime t) {
  // Splits the time into whole seconds and the remainder: 1500000000 ns becomes 1 s and 500000000
  // ns. Times before the epoch would give a negative remainder, which utimensat does not accept. A
  // failed ASSERT leaves only this helper, not the calling test.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = ns / 1000000000;
  ts[0].tv_nsec = ts[1].tv_nsec = ns % 1000000000;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

// The files' ages straddle a limit of 30 days. At the start y is 29 days 21 hours old and stays;
// six hours later it is 30 days 3 hours old and goes, while z, then 29 days 21 hours old, stays.
TEST_F(LifecycleTest, PrunerRunsAtStartEverySixHoursAndNotAfterStop) {
  rig.opt.LANPort = rig.opt.UDPPort = -1;
  std::string trash = rig.dir.file("trash/fa");
  fs::create_directories(trash);
  WallTime now = clock.wallNow();
  const std::pair<std::string, WallTime> files[] = {
      {"x.txt", now - 24h * 31},       // old at start
      {"y.txt", now - 24h * 30 + 3h},  // old after six hours
      {"z.txt", now - 24h * 30 + 9h},  // old after twelve hours
  };
  for (const auto& [name, t] : files) {
    // The temporary stream closes at the end of the statement, before the time is set, so no late
    // write can replace it.
    std::ofstream(trash + "/" + name) << "x";
    setMTime(trash + "/" + name, t);
  }
  Time t0 = clock.now();
  rig.start();
  EXPECT_TRUE(eventually([&] { return !fs::exists(trash + "/x.txt"); }));
  // Waits until something sleeps on the fake clock until exactly `at`. Advancing earlier could
  // move the time before the pruner has set its next deadline, and that deadline would then be
  // counted from the later time.
  auto waiting = [&](Time at) {
    return eventually([&] {
      auto d = clock.waiterDeadlines();
      return std::find(d.begin(), d.end(), at) != d.end();
    });
  };
  ASSERT_TRUE(waiting(t0 + 6h));
  EXPECT_TRUE(fs::exists(trash + "/y.txt"));
  clock.advance(6h);
  EXPECT_TRUE(eventually([&] { return !fs::exists(trash + "/y.txt"); }));
  ASSERT_TRUE(waiting(t0 + 12h));
  EXPECT_TRUE(fs::exists(trash + "/z.txt"));
  rig.eng->Stop();
  ASSERT_TRUE(rig.tasks->waitIdle(20s));
  // At twelve hours z is 30 days 3 hours old and would be due, so its survival shows that no pass
  // ran after Stop.
  clock.advance(6h);
  EXPECT_TRUE(fs::exists(trash + "/z.txt"));
}

TEST(EngineUpdate, CallbackOncePerCallAndCallerNeverWaits) {
  FakeClock clock;
  CallbackProbe probe;
  probe.hold = true;
  EngineRig rig(clock, 1, "desk");
  rig.opt.OnUpdate = probe.fn();
  Engine& e = rig.start();
  e.update();
  ASSERT_TRUE(probe.awaitRuns(1));
  // The callback is blocked; further signals still return at once, and each runs it once.
  e.update();
  // Two signals arrive while run 1 is held; the wait for 3 runs below fails if they are merged
  // into one.
  e.update();
  probe.release();
  ASSERT_TRUE(probe.awaitRuns(3));
  e.update();
  ASSERT_TRUE(probe.awaitRuns(4));
  rig.shutdown();
  // Read after shutdown, so an extra run would show here where awaitRuns would let it pass.
  EXPECT_EQ(probe.count(), 4);
}

TEST(EngineUpdate, BeforeStartDeliveredByStartAfterStopDropped) {
  FakeClock clock;
  CallbackProbe probe;
  EngineRig rig(clock, 1, "desk");
  rig.opt.OnUpdate = probe.fn();
  Engine& e = rig.make();
  e.update();
  e.update();
  rig.start();
  EXPECT_TRUE(probe.awaitRuns(2));
  e.Stop();
  e.update();
  // Keeps the task set at hand for the count after the rig has shut down.
  auto tasks = rig.tasks;
  rig.shutdown();
  EXPECT_EQ(tasks->count(), 0u);
  EXPECT_EQ(probe.count(), 2);
}

// Weak pointers watch the engine and its link while the rig's references are dropped. Any cycle
// between the engine, its links and its tasks would keep them from expiring.
TEST(EngineLifetime, StoppedEngineAndItsLinksAreFreed) {
  FakeClock clock;
  std::weak_ptr<Engine> weakEngine;
  std::weak_ptr<linkInfo> weakLink;
  std::shared_ptr<TaskSet> tasks;
  std::shared_ptr<FakeLink> far;
  {
    EngineRig rig(clock, 1, "desk");
    rig.withConnector();
    Engine& e = rig.start();
    e.SetDevices({deviceOf(*testIdentity(2), "Bee")});
    auto [mine, theirs] =
        fakeLinkPair(clock, rig.id(), testIdentity(2)->id, "0000000000000001", lanPath());
    // Held outside the scope, so the far end can still be asked whether it was closed after the
    // rig is gone.
    far = theirs;
    e.addLink(mine);
    weakLink = e.link(testIdentity(2)->id);
    ASSERT_FALSE(weakLink.expired());
    weakEngine = rig.eng;
    tasks = rig.tasks;
    e.Stop();
    rig.eng.reset();
    rig.fakeConn.reset();
    EXPECT_TRUE(tasks->waitIdle(20s));
  }
  EXPECT_TRUE(weakEngine.expired());
  EXPECT_TRUE(weakLink.expired());
  EXPECT_EQ(tasks->count(), 0u);
  EXPECT_TRUE(far->closed());
}

TEST(EngineLifetime, EngineDroppedWithoutStopEndsItsTasks) {
  FakeClock clock;
  std::shared_ptr<TaskSet> tasks;
  std::shared_ptr<FakeLink> far;
  {
    EngineRig rig(clock, 1, "desk");
    Engine& e = rig.start();
    e.SetDevices({deviceOf(*testIdentity(2), "Bee")});
    auto [mine, theirs] =
        fakeLinkPair(clock, rig.id(), testIdentity(2)->id, "0000000000000001", lanPath());
    far = theirs;
    e.addLink(mine);
    tasks = rig.tasks;
    std::weak_ptr<Engine> w = rig.eng;
    rig.eng.reset();  // no Stop
    // Polled, since a task may hold the engine for a moment while it works. The local `mine` is
    // still in scope, so a live link must not keep the engine alive either.
    EXPECT_TRUE(eventually([&] { return w.expired(); }));
  }
  EXPECT_TRUE(tasks->waitIdle(20s));
  EXPECT_TRUE(far->closed());
}

}  // namespace
}  // namespace qmr
