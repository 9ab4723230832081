#include "core/sync/engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qmr {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<const Identity> testIdentity() {
  auto id = std::make_shared<Identity>();
  id->id = "eh7ddx5bksrgcytl";
  return id;
}

// Counts callback runs and lets a test await a count or hold the callback.
struct CallbackProbe {
  std::mutex m;
  std::condition_variable cv;
  int runs = 0;
  bool hold = false;

  std::function<void()> fn() {
    return [this] {
      std::unique_lock l(m);
      runs++;
      cv.notify_all();
      cv.wait(l, [this] { return !hold; });
    };
  }
  bool awaitRuns(int n) {
    std::unique_lock l(m);
    return cv.wait_for(l, 10s, [&] { return runs >= n; });
  }
  void release() {
    std::lock_guard l(m);
    hold = false;
    cv.notify_all();
  }
};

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

TEST(EngineOptions, STUNServersAbsentVersusEmpty) {
  Options absent;
  auto got = withDefaults(absent).STUNServers;
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 3u);
  EXPECT_TRUE((*got)[0].ends_with(":3478"));
  EXPECT_TRUE((*got)[1].ends_with(":19302"));
  EXPECT_TRUE((*got)[2].ends_with(":19302"));

  Options empty;
  empty.STUNServers.emplace();
  ASSERT_TRUE(withDefaults(empty).STUNServers.has_value());
  EXPECT_TRUE(withDefaults(empty).STUNServers->empty());

  Options given;
  given.STUNServers = std::vector<std::string>{"127.0.0.1:3478"};
  EXPECT_EQ(*withDefaults(given).STUNServers, std::vector<std::string>{"127.0.0.1:3478"});
}

TEST(Engine, NewEngineKeepsOptionsAndSharesConfig) {
  auto cfg = std::make_shared<Config>();
  cfg->deviceID = "eh7ddx5bksrgcytl";
  Options o;
  o.DataDir = "/tmp/nowhere";
  o.Identity = testIdentity();
  o.Config = cfg;
  auto eng = NewEngine(o);
  EXPECT_EQ(eng->ID(), "eh7ddx5bksrgcytl");
  EXPECT_EQ(eng->dataDir(), "/tmp/nowhere");
  EXPECT_EQ(eng->options().LANPort, 47781);
  EXPECT_FALSE(eng->isStopped());
  eng->withConfig([](Config& c) { c.name = "desk"; });
  EXPECT_EQ(cfg->name, "desk");  // the same record, not a copy
}

TEST(Engine, StopIsFinalAndIdempotent) {
  Options o;
  o.Identity = testIdentity();
  o.Config = std::make_shared<Config>();
  auto eng = NewEngine(o);
  ASSERT_TRUE(eng->Start().has_value());
  eng->Stop();
  EXPECT_TRUE(eng->isStopped());
  eng->Stop();
  EXPECT_TRUE(eng->isStopped());
}

TEST(Engine, StopWithoutStart) {
  Options o;
  o.Identity = testIdentity();
  o.Config = std::make_shared<Config>();
  auto eng = NewEngine(o);
  eng->Stop();
  EXPECT_TRUE(eng->isStopped());
}

TEST(Engine, UpdateNeverWaitsForTheCallback) {
  CallbackProbe probe;
  probe.hold = true;
  Options o;
  o.Identity = testIdentity();
  o.Config = std::make_shared<Config>();
  o.OnUpdate = probe.fn();
  auto eng = NewEngine(o);
  ASSERT_TRUE(eng->Start().has_value());
  eng->update();
  ASSERT_TRUE(probe.awaitRuns(1));
  // The callback is blocked; further signals still return at once and are merged.
  eng->update();
  eng->update();
  probe.release();
  ASSERT_TRUE(probe.awaitRuns(2));
  eng->Stop();
}

TEST(Engine, UpdateBeforeStartIsDeliveredByStart) {
  CallbackProbe probe;
  Options o;
  o.Identity = testIdentity();
  o.Config = std::make_shared<Config>();
  o.OnUpdate = probe.fn();
  auto eng = NewEngine(o);
  eng->update();
  ASSERT_TRUE(eng->Start().has_value());
  EXPECT_TRUE(probe.awaitRuns(1));
  eng->Stop();
}

TEST(Engine, DestroyedWithoutStopJoinsItsThread) {
  CallbackProbe probe;
  Options o;
  o.Identity = testIdentity();
  o.Config = std::make_shared<Config>();
  o.OnUpdate = probe.fn();
  auto eng = NewEngine(o);
  ASSERT_TRUE(eng->Start().has_value());
  eng->update();
  ASSERT_TRUE(probe.awaitRuns(1));
  eng.reset();
  SUCCEED();
}

}  // namespace
}  // namespace qmr
