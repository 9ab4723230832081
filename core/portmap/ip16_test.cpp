/*
 * Checks which addresses count as usable external ones, and that the text and 16-byte forms
 * convert both ways.
 */
#include "core/portmap/ip16.h"

#include <gtest/gtest.h>

namespace qmr {
namespace {

TEST(UsableExternal, Table) {
  struct Case {
    const char* ip;
    bool usable;
  };
  const Case cases[] = {
      {"203.0.113.5", true},
      {"198.51.100.7", true},
      {"100.128.0.1", true},
      {"100.63.255.255", true},
      {"172.32.0.1", true},
      {"2001:db8::1", true},
      {"0.0.0.0", false},
      {"127.0.0.1", false},
      {"10.0.0.2", false},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"192.168.1.1", false},
      {"169.254.1.1", false},
      {"100.64.0.1", false},
      {"100.127.255.255", false},
      {"::", false},
      {"::1", false},
      {"fc00::1", false},
      {"fd12::1", false},
      {"fe80::1", false},
      {"febf::1", false},
  };
  for (const auto& c : cases) {
    auto ip = parseIP(c.ip);
    ASSERT_TRUE(ip) << c.ip;
    EXPECT_EQ(usableExternal(ip), c.usable) << c.ip;
  }
  EXPECT_FALSE(usableExternal(std::nullopt));
}

TEST(IP16, TextForms) {
  EXPECT_EQ(ipText(*parseIP("192.0.2.1")), "192.0.2.1");
  EXPECT_EQ(ipText(*parseIP("::ffff:192.0.2.1")), "192.0.2.1");
  // The mapped text goes through the IPv6 parser and the dotted text through the IPv4 one, yet
  // both must give the same 16 bytes.
  EXPECT_EQ(*parseIP("::ffff:192.0.2.1"), *parseIP("192.0.2.1"));
  EXPECT_EQ(hostPort(*parseIP("192.0.2.1"), 443), "192.0.2.1:443");
  EXPECT_EQ(hostPort(*parseIP("2001:db8::1"), 443), "[2001:db8::1]:443");
  EXPECT_FALSE(parseIP("router.local"));
  EXPECT_FALSE(parseIP(""));
  // inet_pton wants all four parts and does not accept shortened forms.
  EXPECT_FALSE(parseIP("1.2.3"));
}

}  // namespace
}  // namespace qmr
