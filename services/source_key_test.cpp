/*
 * Runs sourceKey over a table of addresses and expected keys. EXPECT_EQ lets later rows run after
 * a mismatch, and the streamed address names the row that failed.
 */
#include "services/source_key.h"

#include <gtest/gtest.h>

namespace qmr::svc {
namespace {

TEST(SourceKey, AddressesAndNetworks) {
  struct Case {
    const char* remote;
    const char* key;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::", "2001:db8:1:2::/64"},
      {"::1", "::/64"},
      {"", ""},
      {"not an address", "not an address"},
  };
  for (const auto& c : cases) EXPECT_EQ(sourceKey(c.remote), c.key) << c.remote;
}

}  // namespace
}  // namespace qmr::svc
