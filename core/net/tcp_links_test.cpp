/*
 * Checks plainAddr together with pathFor, since the rewritten address also decides how a path is
 * classified.
 */
#include "core/net/tcp_links.h"

#include <gtest/gtest.h>

#include <string>

#include "core/link/path.h"

namespace qmr {
namespace {

TEST(PlainAddr, MappedPeersBecomePlainIPv4) {
  struct Case {
    std::string in;
    std::string want;
    std::string kind;  // of pathFor("tcp", want)
  };
  // Loopback, private and link-local addresses count as "lan", public ones as "direct". Text that
  // is no valid mapped address (a bad host, a missing bracket, nothing at all) must come back
  // unchanged, and is then "direct".
  const Case cases[] = {
      {"[::ffff:10.77.0.2]:40312", "10.77.0.2:40312", "lan"},
      {"[::ffff:127.0.0.1]:1", "127.0.0.1:1", "lan"},
      {"[::ffff:203.0.113.9]:47781", "203.0.113.9:47781", "direct"},
      {"10.77.0.2:40312", "10.77.0.2:40312", "lan"},
      {"[::1]:5000", "[::1]:5000", "lan"},
      {"[fe80::1%eth0]:5000", "[fe80::1%eth0]:5000", "lan"},
      {"[2001:db8::1]:80", "[2001:db8::1]:80", "direct"},
      {"[::ffff:zz]:1", "[::ffff:zz]:1", "direct"},
      {"[::ffff:10.0.0.1", "[::ffff:10.0.0.1", "direct"},
      {"", "", "direct"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plainAddr(c.in), c.want) << c.in;
    Path p = pathFor("tcp", plainAddr(c.in));
    EXPECT_EQ(p.Kind, c.kind) << c.in;
    EXPECT_EQ(p.Addr, c.want) << c.in;
  }
}

}  // namespace
}  // namespace qmr
