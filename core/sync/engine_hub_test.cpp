/*
 * Exercises the engine's end of the service connection with fake hubs and links: signals filtered
 * by the device list, removal from the account, the loss of a hub and the start of a connection.
 * Seams go into rig.opt, and the config path into rig.cfg, before the rig builds the engine. The
 * tests then call the engine directly and check what the seams, the log and the saved config
 * recorded. A second, bare rig covers the empty seam.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <mutex>

#include "core/base/state_file.h"
#include "core/sync/engine.h"
#include "core/sync/link_registry.h"
#include "tests/support/await.h"
#include "tests/support/engine_rig.h"
#include "tests/support/fake_link.h"
#include "tests/support/log_capture.h"

namespace qmr {
namespace {

// Counts its closes, so a test can tell a hub the engine merely let go of from one it closed.
struct NullHub : Hub {
  void close() override { closes++; }
  Result<> send(const std::string&, const std::string&) override { return {}; }
  std::atomic<int> closes{0};
};

TEST(EngineHubTest, SignalsReachTheHandlerOnlyFromListedDevices) {
  FakeClock clock;
  EngineRig rig(clock, 1, "One");
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> got;
  rig.opt.seams.onSignal = [&](Engine&, const std::string& from, const std::string& payload) {
    std::lock_guard g(m);
    got.emplace_back(from, payload);
  };
  Engine& e = rig.make();
  auto listed = testIdentity(2);
  e.SetDevices({rig.device("One"), deviceOf(*listed, "Two")});
  struct Case {
    std::string from, payload;
    bool delivered;
  };
  // The unlisted sender and the empty one are dropped before the handler runs. The space inside
  // the first payload would be lost if the text were parsed and written again, so it proves the
  // payload passes unchanged.
  const Case cases[] = {
      {listed->id, R"({"a" : 1})", true},
      {testIdentity(3)->id, "1", false},
      {"", "1", false},
      {rig.id(), "[]", true},  // this device is on the list too; the handler decides
  };
  for (const auto& c : cases) e.onSignal(c.from, c.payload);
  std::vector<std::pair<std::string, std::string>> want;
  for (const auto& c : cases) {
    if (c.delivered) want.emplace_back(c.from, c.payload);
  }
  // Expects two entries, the first and last cases, in the order they were sent.
  EXPECT_EQ(got, want);

  // Without a handler every signal is dropped.
  FakeClock clock2;
  EngineRig bare(clock2, 1, "One");
  Engine& e2 = bare.make();
  e2.SetDevices({deviceOf(*listed, "Two")});
  e2.onSignal(listed->id, "{}");  // nothing to see, nothing to crash
}

TEST(EngineHubTest, MarkRemovedSavesClosesAndLogsOnce) {
  FakeClock clock;
  EngineRig rig(clock, 1, "One");
  rig.cfg->path = rig.dir.file("config.json");
  Engine& e = rig.start();
  auto peer = testIdentity(2);
  // Has to come before addLink, which closes a link to a device that is not listed.
  e.SetDevices({rig.device("One"), deviceOf(*peer, "Two")});
  auto [mine, theirs] = fakeLinkPair(clock, rig.id(), peer->id, "0000000000000001", lanPath());
  e.addLink(mine);
  ASSERT_NE(e.link(peer->id), nullptr);
  auto updatesBefore = rig.updates->load();

  LogCapture log;
  e.markRemoved();
  EXPECT_TRUE(mine->closed());
  EXPECT_TRUE(e.withConfig([](Config& c) { return c.removed; }));
  auto text = readRegularFile(rig.cfg->path);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"removed\": true"), std::string::npos) << *text;
  EXPECT_TRUE(eventually([&] { return rig.updates->load() > updatesBefore; }));
  EXPECT_FALSE(e.trust(peer->id, peer->pub));  // removed: nobody is trusted

  // With the file gone, a second save would show as a new file.
  ASSERT_EQ(::unlink(rig.cfg->path.c_str()), 0);
  e.markRemoved();
  EXPECT_FALSE(readRegularFile(rig.cfg->path));  // not saved again
  EXPECT_EQ(log.count("this device was removed from the account"), 1);
}

TEST(EngineHubTest, OnlyTheCurrentHubIsCleared) {
  FakeClock clock;
  EngineRig rig(clock, 1, "One");
  Engine& e = rig.make();
  auto peer = testIdentity(2);
  e.SetDevices({rig.device("One", true), deviceOf(*peer, "Two", true)});
  auto older = std::make_shared<NullHub>();
  auto newer = std::make_shared<NullHub>();
  e.setHub(newer);
  e.hubLost(older.get());  // an older connection's end leaves the newer one in place
  EXPECT_EQ(e.getHub(), newer);
  // The devices go offline even though the hub that ended was not the current one.
  for (const auto& d : e.Devices()) EXPECT_FALSE(d.Online) << d.Name;
  e.hubLost(newer.get());
  EXPECT_EQ(e.getHub(), nullptr);
  EXPECT_EQ(older->closes + newer->closes, 0);  // clearing is not closing
}

TEST(EngineHubTest, StartServiceGoesThroughTheSeam) {
  FakeClock clock;
  EngineRig rig(clock, 1, "One");
  std::vector<std::string> asked;
  auto made = std::make_shared<NullHub>();
  rig.opt.seams.startService = [&](const std::shared_ptr<Engine>& eng,
                                   const std::string& address) -> std::shared_ptr<Hub> {
    EXPECT_EQ(eng->ID(), rig.id());
    asked.push_back(address);
    return made;
  };
  Engine& e = rig.make();
  EXPECT_EQ(e.StartService("https://svc.example"), made);
  // An empty address still reaches the seam, as it is.
  EXPECT_EQ(e.StartService(""), made);
  EXPECT_EQ(asked, (std::vector<std::string>{"https://svc.example", ""}));
  e.Stop();
  EXPECT_EQ(e.StartService("x"), nullptr);  // stopped: nothing starts
  // Still two: the stopped engine returned before calling the seam.
  EXPECT_EQ(asked.size(), 2u);

  FakeClock clock2;
  EngineRig bare(clock2, 1, "One");
  EXPECT_EQ(bare.make().StartService(""), nullptr);  // no seam, no connection
}

}  // namespace
}  // namespace qmr
