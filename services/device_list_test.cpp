/*
 * Pins the exact text of encoded device lists, so member order and left-out members are both
 * checked.
 */
#include "services/device_list.h"

#include <gtest/gtest.h>

namespace qmr::svc {
namespace {

TEST(MessageTest, DeviceListsLeaveOutEmptyMembers) {
  DeviceRecord full{"id1", "Laptop", "pub1", "linux-laptop", 1000, 2000, true, true};
  DeviceRecord bare;
  bare.id = "id2";
  bare.pub = "pub2";
  EXPECT_EQ(encodeDevices({}), "[]");
  // An empty name still appears, while empty platform, zero times and false flags vanish; raw
  // values follow the records.
  EXPECT_EQ(encodeDevices({full, bare}, {R"({"id":"bogus"})", "7"}),
            R"([{"id":"id1","name":"Laptop","pub":"pub1","platform":"linux-laptop",)"
            R"("created":1000,"last_seen":2000,"online":true,"same_network":true},)"
            R"({"id":"id2","name":"","pub":"pub2"},{"id":"bogus"},7])");
  EXPECT_EQ(encodeDevices({}, {"null"}), "[null]");
}

}  // namespace
}  // namespace qmr::svc
