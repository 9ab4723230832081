#include "core/bridge/app.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

namespace qmr {
namespace {

using namespace std::chrono_literals;

AppOptions quiet() {
  AppOptions o;
  o.Engine.LANPort = o.Engine.BeaconPort = o.Engine.UDPPort = -1;
  return o;
}

// Awaits `cond` in real time; the condition is what the test waits for, the limit only keeps a
// broken build from hanging.
template <class F>
bool await(F cond) {
  auto limit = std::chrono::steady_clock::now() + 10s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::yield();
  }
  return true;
}

class AppTest : public testing::Test {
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
      if (!await([&] { return done || clock.waiters() > 0; })) break;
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
  ASSERT_TRUE(await([&] { return clock.waiters() == 1; }));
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
  ASSERT_TRUE(await([&] { return clock.waiters() == 1; }));
  clock.advance(49ms);
  ASSERT_TRUE(await([&] { return clock.waiters() == 1; }));
  EXPECT_FALSE(done);
  clock.advance(1ms);
  EXPECT_TRUE(waiting.get());
}

TEST_F(AppTest, WaitTimesOutOnTheClock) {
  auto waiting = waitAsync(200ms);
  ASSERT_TRUE(await([&] { return clock.waiters() == 1; }));
  clock.advance(199ms);
  ASSERT_TRUE(await([&] { return clock.waiters() == 1; }));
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
  ASSERT_TRUE(await([&] { return clock.waiters() == 1; }));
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
  bool reported = false;
  auto limit = std::chrono::steady_clock::now() + 10s;
  while (!reported && std::chrono::steady_clock::now() < limit) {
    done = false;
    auto waiting = waitAsync(0ms);
    driveUntilDone(50ms);
    reported = waiting.get();
  }
  EXPECT_TRUE(reported);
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

}  // namespace
}  // namespace qmr
