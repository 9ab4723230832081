/*
 * Tests the device record by itself, then what the engine does with a list of such records. The
 * record tests call the encoder, decoder and validity rule directly, with no engine. The others
 * share a fixture with a fake clock and a rig that builds the engine, feed lists through
 * SetDevices and look at names, trust, links, connector calls and saves. Where links matter, the
 * engine gets one end of a fake pair and the test keeps the other, which shows whether the engine
 * closed it. Effects that may come from another task are awaited with eventually.
 */
#include "core/sync/devices.h"

#include <gtest/gtest.h>

#include "core/sync/engine.h"
#include "tests/support/await.h"
#include "tests/support/engine_rig.h"
#include "tests/support/fake_link.h"
#include "tests/support/log_capture.h"

namespace qmr {
namespace {

using namespace std::chrono_literals;

TEST(Device, JsonFormKeepsOrderAndOmissions) {
  Device d;
  d.ID = "id1";
  d.Name = "Desk";
  d.Pub = "pk";
  EXPECT_EQ(dumpJson(encodeDevice(d)), R"({"id":"id1","name":"Desk","pub":"pk"})");
  d.Platform = "linux-laptop";
  d.Created = 5;
  // Too large for 32 bits, so the round trip below would also catch a narrowed time.
  d.LastSeen = 1767225600000;
  d.Online = true;
  d.SameNetwork = true;
  EXPECT_EQ(dumpJson(encodeDevice(d)),
            R"({"id":"id1","name":"Desk","pub":"pk","platform":"linux-laptop","created":5,)"
            R"("last_seen":1767225600000,"online":true,"same_network":true})");
  auto back = decodeDevice(json::parse(dumpJson(encodeDevice(d))));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, d);
}

// The rows cover null and unknown keys, one wrong type for string, bool and integer fields, and
// records that are not objects. 1.5 and "1" are both refused as integers: nothing is rounded or
// converted from text.
TEST(Device, DecodeTypes) {
  struct Case {
    const char* text;
    const char* err;  // "" for success
  };
  const Case cases[] = {
      {R"({"id":"a","name":null,"pub":"p","extra":[1,2]})", ""},
      {R"({"id":5})", "bad device record: id"},
      {R"({"online":"yes"})", "bad device record: online"},
      {R"({"created":1.5})", "bad device record: created"},
      {R"({"last_seen":"1"})", "bad device record: last_seen"},
      {R"([1])", "bad device record: not an object"},
      {R"(null)", ""},
  };
  for (const auto& c : cases) {
    auto d = decodeDevice(json::parse(c.text));
    if (*c.err == 0) {
      EXPECT_TRUE(d.has_value()) << c.text;
    } else {
      ASSERT_FALSE(d.has_value()) << c.text;
      EXPECT_EQ(d.error().code, Code::Invalid);
      EXPECT_EQ(d.error().message, c.err);
    }
  }
}

// Each refused record is a valid one with a single field spoiled, so a failing row points at one
// part of the rule.
TEST(Device, Validity) {
  auto a = testIdentity(1), b = testIdentity(2);
  struct Case {
    Device d;
    bool valid;
  };
  Device noKey = deviceOf(*a, "a");
  noKey.Pub = "";
  Device noID = deviceOf(*a, "a");
  noID.ID = "";
  // Both the ID and the key are well formed here; just the comparison between them can refuse the
  // record.
  Device wrongID = deviceOf(*a, "a");
  wrongID.ID = b->id;
  Device badKey = deviceOf(*a, "a");
  badKey.Pub = "not base64!";
  // Shows that the ID comparison respects letter case. The row depends on the ID containing at
  // least one lower-case letter, as otherwise the record would stay valid.
  Device upper = deviceOf(*a, "a");
  for (auto& ch : upper.ID) ch = char(std::toupper(ch));
  const Case cases[] = {
      {deviceOf(*a, "a"), true}, {noKey, false},  {noID, false},
      {wrongID, false},          {badKey, false}, {upper, false},
  };
  for (const auto& c : cases) EXPECT_EQ(validDevice(c.d), c.valid) << c.d.ID << " " << c.d.Pub;
}

// The engine under test runs as identity 1; b, c and d are other devices of the account. The clock
// is declared before the rig so that it is constructed first and destroyed last.
class DevicesTest : public testing::Test {
 protected:
  FakeClock clock;
  EngineRig rig{clock, 1, "self"};
  std::shared_ptr<const Identity> b = testIdentity(2), c = testIdentity(3), d = testIdentity(4);
};

// Of the four records, the mismatched one is dropped and the two for B collapse into the later,
// which leaves D and B. They come back sorted by lower-cased name, "d" before "second". C's name
// falls back to the default, so the dropped record left no trace under the ID it carried.
TEST_F(DevicesTest, SetDevicesKeepsValidRecordsAndLaterDuplicates) {
  Engine& e = rig.make();
  Device bad = deviceOf(*b, "B");
  bad.ID = c->id;  // C's ID with B's key
  e.SetDevices({deviceOf(*b, "first"), bad, deviceOf(*b, "second"), deviceOf(*d, "D")});
  auto list = e.Devices();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ID, d->id);
  EXPECT_EQ(list[1].ID, b->id);
  EXPECT_EQ(list[1].Name, "second");
  EXPECT_EQ(e.deviceName(c->id), "another device");
}

// Without lower-casing, "Zed" would come first, since "Z" is 0x5A and "a" is 0x61.
TEST_F(DevicesTest, DevicesSortedByLowerCasedName) {
  Engine& e = rig.make();
  e.SetDevices({deviceOf(*b, "Zed"), deviceOf(*c, "alpha"), deviceOf(*d, "Émile")});
  auto list = e.Devices();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].Name, "alpha");
  EXPECT_EQ(list[1].Name, "Zed");
  EXPECT_EQ(list[2].Name, "Émile");  // "é" sorts after ASCII in byte order
}

// B is listed with an empty name, which counts as having none: the default shows until B announces
// a name of its own. C keeps its listed name without announcing anything.
TEST_F(DevicesTest, DeviceNameFallsBackToAnnouncedName) {
  Engine& e = rig.make();
  e.SetDevices({deviceOf(*b, ""), deviceOf(*c, "Cee")});
  EXPECT_EQ(e.deviceName(b->id), "another device");
  PeerState st;
  st.Name = "Bee's laptop";
  e.onPeerState(b->id, st);
  EXPECT_EQ(e.deviceName(b->id), "Bee's laptop");
  EXPECT_EQ(e.deviceName(c->id), "Cee");
  EXPECT_EQ(e.deviceName("nobody"), "another device");
}

TEST_F(DevicesTest, Trust) {
  Engine& e = rig.make();
  auto self = testIdentity(1);
  // This device is put on the list on purpose, so that the refusal of its own ID cannot come from
  // its being absent.
  e.SetDevices({deviceOf(*self, "me"), deviceOf(*b, "B"), deviceOf(*c, "C")});
  struct Case {
    const char* name;
    std::string id;
    PubKey pub;
    bool removed;
    bool want;
  };
  const Case cases[] = {
      {"listed device", b->id, b->pub, false, true},
      {"own ID, though listed", self->id, self->pub, false, false},
      {"unknown device", d->id, d->pub, false, false},
      {"listed ID with another key", b->id, c->pub, false, false},
      {"removed refuses a listed device", b->id, b->pub, true, false},
      {"removed refuses every device", c->id, c->pub, true, false},
  };
  // Taken once, before the rows change the removed mark, so it has to consult the engine's current
  // state at each call to agree with trust.
  auto fn = e.trustFunc();
  for (const auto& k : cases) {
    e.withConfig([&](Config& cf) { cf.removed = k.removed; });
    EXPECT_EQ(e.trust(k.id, k.pub), k.want) << k.name;
    EXPECT_EQ(fn(k.id, k.pub), k.want) << k.name;
  }
  rig.shutdown();
  EXPECT_FALSE(fn(b->id, b->pub));  // the engine is gone
}

// Unlike trust, listed looks at the ID alone and accepts this device's own ID when it is on the
// list.
TEST_F(DevicesTest, Listed) {
  Engine& e = rig.make();
  auto self = testIdentity(1);
  e.SetDevices({deviceOf(*self, "me"), deviceOf(*b, "B")});
  struct Case {
    const char* name;
    std::string id;
    bool want;
  };
  const Case cases[] = {
      {"listed device", b->id, true},
      {"own ID when listed", self->id, true},
      {"unknown device", c->id, false},
      {"empty ID", "", false},
  };
  for (const auto& k : cases) EXPECT_EQ(e.listed(k.id), k.want) << k.name;
  // A new list replaces the old one and is not merged into it, so B is gone.
  e.SetDevices({deviceOf(*c, "C")});
  EXPECT_FALSE(e.listed(b->id));
  EXPECT_TRUE(e.listed(c->id));
}

TEST_F(DevicesTest, SetDevicesClosesLinksItNoLongerCovers) {
  LogCapture log;
  Engine& e = rig.make();
  auto e2 = testIdentity(5);
  e.SetDevices({deviceOf(*b, "B"), deviceOf(*c, "C"), deviceOf(*d, "D"), deviceOf(*e2, "E")});
  std::map<std::string, std::shared_ptr<FakeLink>> far;
  int n = 0;
  for (auto& dev : {b, c, d, e2}) {
    // The fourth argument is a different 16-digit hex text for each pair, from 0000000000000001 to
    // 0000000000000004.
    auto [mine, theirs] =
        fakeLinkPair(clock, rig.id(), dev->id, fmt::format("{:016x}", ++n), lanPath());
    e.addLink(mine);
    far[dev->id] = theirs;
  }
  // addLink may refuse a link and close it, so a registered link is confirmed before its removal
  // is tested.
  ASSERT_TRUE(e.link(d->id));

  // B stays; C changes its key text (D's key: the record is then invalid and dropped);
  // D is listed with an ID that does not match its key (dropped); E leaves.
  Device cMoved = deviceOf(*c, "C");
  // The record now has C's ID with D's key, so it fails validDevice and C counts as having left
  // the list.
  cMoved.Pub = PubText(d->pub);
  Device dWrong = deviceOf(*d, "D");
  // This record saves neither link: it is refused as an entry for E because the key is D's, and
  // nothing else in the list names D.
  dWrong.ID = e2->id;
  e.SetDevices({deviceOf(*b, "B"), cMoved, dWrong});

  EXPECT_FALSE(far[b->id]->closed());
  // The far end closing and the engine dropping its registration are awaited one after the other,
  // as neither has to be visible when SetDevices returns. The log must hold exactly one line for
  // each device.
  for (auto& dev : {c, d, e2}) {
    EXPECT_TRUE(eventually([&] { return far[dev->id]->closed(); })) << dev->id;
    EXPECT_TRUE(eventually([&] { return !e.link(dev->id); }));
    EXPECT_EQ(log.count("closing link to " + dev->id + ": no longer on the account"), 1);
  }
  EXPECT_EQ(e.Devices().size(), 1u);
}

// A link depends on the device's ID and key, not on its name, so a rename leaves it open. An empty
// list covers no device and closes it.
TEST_F(DevicesTest, RenameKeepsTheLinkLeavingClosesIt) {
  // (A record whose key text changed no longer matches its ID and is dropped: covered above.)
  Engine& e = rig.make();
  e.SetDevices({deviceOf(*b, "B")});
  auto [mine, theirs] = fakeLinkPair(clock, rig.id(), b->id, "0000000000000001", lanPath());
  e.addLink(mine);
  ASSERT_TRUE(e.link(b->id));
  e.SetDevices({deviceOf(*b, "B renamed")});
  EXPECT_FALSE(theirs->closed());
  e.SetDevices({});
  EXPECT_TRUE(eventually([&] { return theirs->closed(); }));
}

TEST_F(DevicesTest, EmptyListForgetsEverything) {
  LogCapture log;
  Engine& e = rig.make();
  e.SetDevices({deviceOf(*b, "B"), deviceOf(*c, "C")});
  std::vector<std::shared_ptr<FakeLink>> far;
  for (auto& dev : {b, c}) {
    auto [mine, theirs] =
        fakeLinkPair(clock, rig.id(), dev->id, "00000000000000" + dev->id.substr(0, 2), lanPath());
    e.addLink(mine);
    far.push_back(theirs);
  }
  PeerState st;
  st.Name = "B";
  e.onPeerState(b->id, st);
  // Confirms that there is bookkeeping to forget; without it the check after the empty list would
  // prove nothing for B.
  ASSERT_TRUE(e.peerInfo(b->id).has_value());
  e.SetDevices({});
  // The text stops before the device ID, so it matches the lines of both links. It is counted
  // without waiting, which requires SetDevices to log before it returns.
  EXPECT_EQ(log.count("closing link to "), 2);
  for (auto& f : far) EXPECT_TRUE(eventually([&] { return f->closed(); }));
  EXPECT_TRUE(eventually([&] { return !e.link(b->id) && !e.link(c->id); }));
  EXPECT_FALSE(e.peerInfo(b->id).has_value());
  EXPECT_FALSE(e.peerInfo(c->id).has_value());
  EXPECT_TRUE(e.Devices().empty());
}

// Each step is judged against the list of the step before, so the steps cannot be reordered or run
// alone. A reset is due when a device comes online, or when one already online comes onto the same
// network. C is on the same network but offline while listed, and never causes one.
TEST_F(DevicesTest, OnlineTransitionsResetTheConnector) {
  // Comes before the start because Engine::Start is what creates the connector.
  rig.withConnector();
  Engine& e = rig.start();
  // The name is the same in each record, so steps differ only in which devices are listed and in
  // the two flags.
  auto dev = [](const std::shared_ptr<const Identity>& id, bool online, bool same) {
    Device d = deviceOf(*id, "x", online);
    d.SameNetwork = same;
    return d;
  };
  struct Step {
    const char* name;
    std::vector<Device> list;
    std::vector<std::string> resets;
  };
  const Step steps[] = {
      {"offline devices reset nothing", {dev(b, false, false), dev(c, false, true)}, {}},
      {"offline to online resets", {dev(b, true, false), dev(c, false, true)}, {b->id}},
      {"staying online resets nothing", {dev(b, true, false), dev(c, false, true)}, {}},
      {"online, now on the same network, resets",
       {dev(b, true, true), dev(c, false, true)},
       {b->id}},
      {"online and same network stays: nothing", {dev(b, true, true), dev(c, false, true)}, {}},
      {"new device online resets",
       {dev(b, true, true), dev(c, false, true), dev(d, true, false)},
       {d->id}},
      {"going offline resets nothing", {dev(b, false, true)}, {}},
      {"online again resets", {dev(b, true, true)}, {b->id}},
  };
  int pokes = 0;
  for (const auto& s : steps) {
    // The fake connector's reset list keeps growing, so its length before the call marks where
    // this step's resets begin.
    size_t before = rig.fakeConn->resetList().size();
    pokes = rig.fakeConn->pokes;
    e.SetDevices(s.list);
    auto all = rig.fakeConn->resetList();
    std::vector<std::string> got(all.begin() + long(before), all.end());
    EXPECT_EQ(got, s.resets) << s.name;
    // Each SetDevices pokes the connector exactly once, whether or not it reset a device.
    EXPECT_EQ(rig.fakeConn->pokes, pokes + 1) << s.name;
  }
}

TEST_F(DevicesTest, SetDevicesSchedulesOneSaveAndSignals) {
  // The engine must be started here, since update callbacks are delivered by a task that Start
  // launches.
  Engine& e = rig.start();
  int before = *rig.updates;
  e.SetDevices({deviceOf(*b, "B")});
  EXPECT_TRUE(eventually([&] { return *rig.updates > before; }));
  // The save is due 2 seconds later on the fake clock, which stands still until the test advances
  // it, so no write can have happened yet.
  EXPECT_EQ(e.cacheWritesForTest(), 0);
  clock.advance(2s);
  // The clock moves by exactly the save's delay. The write is awaited because it need not be
  // finished when advance returns.
  EXPECT_TRUE(eventually([&] { return e.cacheWritesForTest() == 1; }));
}

}  // namespace
}  // namespace qmr
