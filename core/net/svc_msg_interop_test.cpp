// The coordination-service message as the core's client and qmr-service each write and read it:
// one codec (core/base/svc_msg.h), read with the client's handling of "devices" (the records,
// core/sync/devices.h) on one side and the service's (its device lists, services/device_list.h)
// on the other.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/account/identity.h"
#include "core/base/svc_msg.h"
#include "core/sync/devices.h"
#include "services/device_list.h"
#include "tests/support/link_pair.h"

namespace qmr {
namespace {

Device deviceOf(const Identity& who, std::string name) {
  Device d;
  d.ID = who.id;
  d.Name = std::move(name);
  d.Pub = PubText(who.pub);
  return d;
}

// What the client makes of a message the service sent: its devices as records.
std::vector<Device> clientDevices(const std::string& text) {
  auto m = decodeSvcMsg(text, SvcDevices::List);
  EXPECT_TRUE(m) << m.error().text();
  return m ? decodeDeviceList(m->devices) : std::vector<Device>{};
}

TEST(SvcMsgTest, ClientKeepsTheDeviceRecordsThatDecode) {
  auto a = testIdentity(1);
  Device want = deviceOf(*a, "A");
  want.Online = true;
  EXPECT_EQ(clientDevices(R"({"t":"ready","devices":[{"id":")" + a->id + R"(","name":"A","pub":")" +
                          PubText(a->pub) + R"(","online":true,"extra":{"x":1}}],"unknown":[1]})"),
            std::vector<Device>{want});

  EXPECT_TRUE(clientDevices(R"({"t":"devices","devices":null})").empty());
  EXPECT_TRUE(clientDevices(R"({"t":"devices","devices":[]})").empty());
  EXPECT_EQ(clientDevices(R"({"t":"devices","devices":[7,{"id":1},null,"x",{"id":")" + a->id +
                          R"(","name":"A","pub":")" + PubText(a->pub) + R"("},[]]})"),
            std::vector<Device>{deviceOf(*a, "A")});

  // Both ways: a list the client writes reads back the same.
  svcMsg m;
  m.t = "reply";
  m.rid = "1";
  m.ok = true;
  m.devices = dumpJson(ordered_json::array({encodeDevice(deviceOf(*a, "A"))}));
  EXPECT_EQ(clientDevices(encodeSvcMsg(m)), std::vector<Device>{deviceOf(*a, "A")});
}

// Every field, one message each, from the service to the client and from the client to the
// service: the key on the wire is the one both sides name, and the value arrives as sent.
TEST(SvcMsgInteropTest, EveryFieldTravelsBothWays) {
  struct Case {
    std::string key;
    std::function<void(svcMsg&)> set;
    std::string wire;  // the member as written
  };
  const Case cases[] = {
      {"nonce", [](svcMsg& m) { m.nonce = "bm9uY2U"; }, R"("nonce":"bm9uY2U")"},
      {"sig", [](svcMsg& m) { m.sig = "c2ln"; }, R"("sig":"c2ln")"},
      {"to", [](svcMsg& m) { m.to = "to-device"; }, R"("to":"to-device")"},
      {"from", [](svcMsg& m) { m.from = "from-device"; }, R"("from":"from-device")"},
      {"data", [](svcMsg& m) { m.data = R"({"k": [1, 2.50]})"; }, R"("data":{"k": [1, 2.50]})"},
      {"id", [](svcMsg& m) { m.id = "named-device"; }, R"("id":"named-device")"},
      {"name", [](svcMsg& m) { m.name = "Studio \"A\""; }, R"("name":"Studio \"A\"")"},
      {"rid", [](svcMsg& m) { m.rid = "42"; }, R"("rid":"42")"},
      {"ok", [](svcMsg& m) { m.ok = true; }, R"("ok":true)"},
      {"err", [](svcMsg& m) { m.err = "refused"; }, R"("err":"refused")"},
      {"account", [](svcMsg& m) { m.account = "acct-1"; }, R"("account":"acct-1")"},
      {"devices", [](svcMsg& m) { m.devices = "[]"; }, R"("devices":[])"},
      {"token", [](svcMsg& m) { m.token = "tok"; }, R"("token":"tok")"},
  };
  for (const auto& c : cases) {
    svcMsg sent;
    sent.t = "x";
    c.set(sent);
    const std::string text = encodeSvcMsg(sent);
    EXPECT_EQ(text, R"({"t":"x",)" + c.wire + "}") << c.key;
    // Service to client: the client reads every field.
    auto atClient = decodeSvcMsg(text, SvcDevices::List);
    ASSERT_TRUE(atClient) << c.key << ": " << atClient.error().text();
    EXPECT_EQ(*atClient, sent) << c.key;
    // Client to service: the service reads every field but the device list, which it never
    // takes from a device.
    auto atService = decodeSvcMsg(text, SvcDevices::Skip);
    ASSERT_TRUE(atService) << c.key << ": " << atService.error().text();
    svcMsg want = sent;
    want.devices.clear();
    EXPECT_EQ(*atService, want) << c.key;
  }

  // "t" on its own, and every field in one message.
  svcMsg all;
  all.t = "reply";
  for (const auto& c : cases) c.set(all);
  auto back = decodeSvcMsg(encodeSvcMsg(all), SvcDevices::List);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, all);

  // The device records: every key of the service's list as the client reads it.
  auto a = testIdentity(2);
  svc::DeviceRecord rec{a->id, "Laptop", PubText(a->pub), "linux-laptop", 1000, 2000, true, true};
  svcMsg devices;
  devices.t = "devices";
  devices.devices = svc::encodeDevices({rec, svc::DeviceRecord{a->id, "", PubText(a->pub)}});
  Device full{a->id, "Laptop", PubText(a->pub), "linux-laptop", 1000, 2000, true, true};
  Device bare{a->id, "", PubText(a->pub)};
  EXPECT_EQ(clientDevices(encodeSvcMsg(devices)), (std::vector<Device>{full, bare}));
  // And the client's own writing of those records is the service's, byte for byte.
  EXPECT_EQ(dumpJson(ordered_json::array({encodeDevice(full), encodeDevice(bare)})),
            devices.devices);
}

}  // namespace
}  // namespace qmr
