/*
 * Checks path classification, address splitting and JSON encoding through tables of inputs and
 * expected results. Each table loop traces its current input, so a failure names the row. The
 * tests share no state and open no connection; addresses are only parsed as text.
 */
#include "core/link/path.h"

#include <gtest/gtest.h>

namespace qmr {
namespace {

// Compares whole Path values, so the address must also come back verbatim, zone and brackets
// included, even where no IP can be read from it.
TEST(PathTest, PathFor) {
  struct Case {
    const char* net;
    const char* addr;
    Path want;
  };
  const Case cases[] = {
      {"tcp", "192.168.1.20:47781", {"lan", "", "192.168.1.20:47781", "tcp"}},
      {"tcp", "100.64.1.1:47781", {"direct", "", "100.64.1.1:47781", "tcp"}},
      {"quic", "[fe80::1]:47780", {"lan", "", "[fe80::1]:47780", "quic"}},
      {"quic", "[fe80::1%eth0]:47780", {"lan", "", "[fe80::1%eth0]:47780", "quic"}},
      {"tcp", "203.0.113.7:47781", {"direct", "", "203.0.113.7:47781", "tcp"}},
      {"tcp", "[2001:db8::1]:47781", {"direct", "", "[2001:db8::1]:47781", "tcp"}},
      {"tcp", "[::ffff:192.168.1.20]:47781", {"lan", "", "[::ffff:192.168.1.20]:47781", "tcp"}},
      {"tcp", "", {"direct", "", "", "tcp"}},
      {"tcp", "laptop.local:47781", {"direct", "", "laptop.local:47781", "tcp"}},
      {"tcp", "192.168.1.20", {"direct", "", "192.168.1.20", "tcp"}},  // no port: no IP
      {"tcp", "pipe", {"direct", "", "pipe", "tcp"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(pathFor(c.net, c.addr), c.want);
  }
}

TEST(PathTest, IsLAN) {
  struct Case {
    const char* ip;
    bool lan;
  };
  const Case cases[] = {
      {"127.0.0.1", true},
      {"127.255.0.9", true},
      {"10.1.2.3", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.32.0.1", false},
      {"172.15.255.255", false},
      {"192.168.0.1", true},
      {"192.169.0.1", false},
      {"169.254.10.10", true},
      {"100.64.1.1", false},
      {"100.127.255.255", false},
      {"100.63.255.255", false},
      {"100.128.0.1", false},
      {"8.8.8.8", false},
      {"0.0.0.0", false},
      {"::1", true},
      {"fc00::1", true},
      {"fd12:3456::1", true},
      {"fe80::1", true},
      {"febf::1", true},
      {"fec0::1", false},
      {"2001:db8::1", false},
      {"::", false},
      {"::ffff:127.0.0.1", true},
      {"::ffff:192.168.1.20", true},
      {"::ffff:100.64.1.1", false},
      {"::ffff:8.8.8.8", false},
      {"::127.0.0.1", false},  // IPv4-compatible, not mapped: an ordinary IPv6 address
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    auto ip = IP::parse(c.ip);
    // Stops on a row that does not parse; isLAN would answer false for it, and a row expecting
    // false would pass without testing a range.
    ASSERT_TRUE(ip);
    EXPECT_EQ(isLAN(ip), c.lan);
  }
  EXPECT_FALSE(isLAN(std::nullopt));
}

TEST(PathTest, AddrIP) {
  struct Case {
    const char* addr;
    const char* ip;  // null: none
  };
  const Case cases[] = {
      {"10.0.0.2:47781", "10.0.0.2"},
      {"[::1]:5000", "::1"},
      {"[fe80::1%lo]:1", "fe80::1"},
      {"10.0.0.2:", "10.0.0.2"},
      {"10.0.0.2", nullptr},
      {"::1:5000", nullptr},
      {"[::1]", nullptr},
      {"[::1]x", nullptr},
      {"host:80", nullptr},
      {"", nullptr},
      {"pipe", nullptr},
      {"[10.0.0.1]:80", "10.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    auto got = addrIP(c.addr);
    if (c.ip == nullptr) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, *IP::parse(c.ip));
    }
  }
}

TEST(PathTest, EncodesWithOmittedKeys) {
  EXPECT_EQ(encodePath({"lan", "", "10.0.0.2:47781", "tcp"}),
            R"({"kind":"lan","addr":"10.0.0.2:47781","net":"tcp"})");
  EXPECT_EQ(encodePath({"relay", "eh7ddx5bksrgcytl", "", "relay"}),
            R"({"kind":"relay","via":"eh7ddx5bksrgcytl","net":"relay"})");
  // A default Path still encodes its empty kind, while the other three keys disappear.
  EXPECT_EQ(encodePath({}), R"({"kind":""})");
}

}  // namespace
}  // namespace qmr
