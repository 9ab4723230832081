#include "core/bridge/app.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include "core/net/lan_net.h"
#include "tests/support/await.h"
#include "tests/support/fails_with.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

namespace qmr {
namespace {

using namespace std::chrono_literals;
using qmr::testing::FailsWith;

AppOptions quiet() {
  AppOptions o;
  o.Engine.LANPort = o.Engine.BeaconPort = o.Engine.UDPPort = -1;
  return o;
}

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto a = OpenApp(tmp.path(), quiet(), clock);
    ASSERT_TRUE(a.has_value()) << a.error().text();
    app = *a;
  }
  void TearDown() override {
    if (!app) return;
    // The engine's tasks run on the fake clock: they must end before it goes.
    auto tasks = app->engine().tasks();
    app->Stop();
    app.reset();
    EXPECT_TRUE(tasks->waitIdle(std::chrono::seconds(20)));
  }

  // Runs WaitChanged on a thread of its own; `done` turns true when it has returned.
  std::future<bool> waitAsync(std::chrono::milliseconds timeout) {
    return std::async(std::launch::async, [this, timeout] {
      bool r = app->WaitChanged(timeout);
      done = true;
      return r;
    });
  }

  // Advances the fake clock in steps of `step`, each once the waiter is blocked on the clock,
  // until it returns. Returns how far the clock moved.
  std::chrono::milliseconds driveUntilDone(std::chrono::milliseconds step) {
    std::chrono::milliseconds moved{0};
    while (!done) {
      if (!eventually([&] { return done || clock.waiters() > 0; }, 10s)) break;
      if (done) break;
      clock.advance(step);
      moved += step;
    }
    return moved;
  }

  TempDir tmp;
  FakeClock clock;
  std::shared_ptr<App> app;
  std::atomic<bool> done{false};
};

TEST_F(AppTest, BurstOfChangesIsOneReport) {
  auto waiting = waitAsync(1000ms);
  ASSERT_TRUE(eventually([&] { return clock.waiters() == 1; }, 10s));
  // Three changes within 10 ms.
  app->notify();
  clock.advance(5ms);
  app->notify();
  clock.advance(5ms);
  app->notify();
  auto moved = driveUntilDone(10ms);
  EXPECT_TRUE(waiting.get());
  EXPECT_GE(moved, 40ms);  // the 50 ms pause ran on the clock (10 ms of it went by above)
  // Every change came before the pause ended, so nothing is left for the next wait.
  done = false;
  EXPECT_FALSE(app->WaitChanged(0ms));
}

TEST_F(AppTest, PendingChangeWinsAfterThePause) {
  app->notify();  // nobody waits: the change stays pending
  auto waiting = waitAsync(0ms);
  ASSERT_TRUE(eventually([&] { return clock.waiters() == 1; }, 10s));
  clock.advance(49ms);
  ASSERT_TRUE(eventually([&] { return clock.waiters() == 1; }, 10s));
  EXPECT_FALSE(done);
  clock.advance(1ms);
  EXPECT_TRUE(waiting.get());
}

TEST_F(AppTest, WaitTimesOutOnTheClock) {
  auto waiting = waitAsync(200ms);
  ASSERT_TRUE(eventually([&] { return clock.waiters() == 1; }, 10s));
  clock.advance(199ms);
  ASSERT_TRUE(eventually([&] { return clock.waiters() == 1; }, 10s));
  EXPECT_FALSE(done);
  clock.advance(1ms);
  EXPECT_FALSE(waiting.get());
}

TEST_F(AppTest, ZeroAndNegativeTimeoutsReturnAtOnce) {
  EXPECT_FALSE(app->WaitChanged(0ms));
  EXPECT_FALSE(app->WaitChanged(-5ms));
}

TEST_F(AppTest, ChangeAfterThePauseIsTheNextReport) {
  app->notify();
  auto first = waitAsync(0ms);
  ASSERT_TRUE(eventually([&] { return clock.waiters() == 1; }, 10s));
  clock.advance(50ms);
  EXPECT_TRUE(first.get());
  app->notify();
  done = false;
  auto second = waitAsync(0ms);
  driveUntilDone(50ms);
  EXPECT_TRUE(second.get());
}

TEST_F(AppTest, EngineUpdatesReachTheWaiter) {
  ASSERT_TRUE(app->Start().has_value());
  app->engine().update();
  // The engine delivers on its own thread, so poll with time-out 0 until the change is there.
  EXPECT_TRUE(eventually(
      [&] {
        done = false;
        auto waiting = waitAsync(0ms);
        driveUntilDone(50ms);
        return waiting.get();
      },
      10s));
}

TEST_F(AppTest, ServiceNeedsSignIn) {
  auto svc = app->service();
  ASSERT_FALSE(svc.has_value());
  EXPECT_EQ(svc.error().text(), "Not signed in.");
  EXPECT_EQ(svc.error().code, Code::Unavailable);
}

TEST_F(AppTest, StartAndStop) {
  ASSERT_TRUE(app->Start().has_value());
  EXPECT_FALSE(app->engine().isStopped());
  app->Stop();
  EXPECT_TRUE(app->engine().isStopped());
  app->Stop();
}

TEST_F(AppTest, EngineSharesTheConfigurationAndIdentity) {
  EXPECT_EQ(app->engine().ID(), app->identity().id);
  EXPECT_EQ(app->engine().withConfig([](Config& c) { return c.deviceID; }), app->identity().id);
  EXPECT_EQ(app->engine().dataDir(), tmp.path());
  EXPECT_EQ(app->engine().options().LANPort, -1);
  EXPECT_EQ(app->engine().options().UDPPort, -1);
  EXPECT_EQ(app->engine().options().BeaconPort, -1);
}

TEST(OpenApp, IdentityErrorIsReturnedUnchanged) {
  TempDir tmp;
  {
    std::FILE* f = std::fopen(tmp.file("device.key").c_str(), "w");
    std::fputs("PLAIN1:nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=", f);
    std::fclose(f);
  }
  auto a = OpenApp(tmp.path(), quiet());
  ASSERT_FALSE(a.has_value());
  EXPECT_TRUE(a.error().text().starts_with("the device key could not be read: "))
      << a.error().text();
}

TEST(AppLan, SnapshotShowsTheLANPortAndAMissingPortFailsTheStart) {
  struct Case {
    std::string name;
    std::string host;
    std::string wantError;  // "" = starts
  };
  const Case cases[] = {
      {"loopback", "127.0.0.1", ""},
      {"no address of this machine", "192.0.2.1",
       "cannot open a network port: listen tcp 192.0.2.1:0: Cannot assign requested address"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    AppOptions o = quiet();
    o.Engine.LANPort = 1;  // on, with the test's ephemeral port and no beacons
    LanTestOptions t;
    t.tcpPort = 0;
    t.listenHost = c.host;
    o.Engine.seams.startLAN = startLANForTest(t);
    auto a = OpenApp(tmp.path(), o);
    ASSERT_TRUE(a.has_value()) << a.error().text();
    auto r = (*a)->Start();
    if (c.wantError.empty()) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().text();
      auto lan = (*a)->engine().lan();
      ASSERT_TRUE(lan) << c.name;
      EXPECT_GT(lan->port(), 0) << c.name;
      EXPECT_EQ((*a)->Snapshot().network.tcpPort, lan->port()) << c.name;
      std::string doc = dumpJson(encodeSnapshot((*a)->Snapshot()));
      EXPECT_NE(doc.find("\"tcp_port\":" + std::to_string(lan->port()) + "}"), std::string::npos)
          << doc;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_THAT(r, FailsWith(Code::Io, c.wantError)) << c.name;
      EXPECT_FALSE((*a)->engine().lan()) << c.name;
    }
    auto tasks = (*a)->engine().tasks();
    (*a)->Stop();
    EXPECT_TRUE(tasks->waitIdle(std::chrono::seconds(20))) << c.name;
  }
}

}  // namespace
}  // namespace qmr
