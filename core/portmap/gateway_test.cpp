/*
 * Feeds route tables written as text to the parser, then checks the file reader and the local
 * address lookup. gatewayOf turns the parser's answer into dotted text, or "none", so that table
 * cases compare as strings.
 */
#include "core/portmap/gateway.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/temp_dir.h"

namespace qmr {
namespace {

// parseRouteTable drops the first line whatever it holds, so rows passed without this header would
// lose their first route.
constexpr const char* kHeader =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

std::string gatewayOf(const std::string& rows) {
  auto gw = parseRouteTable(std::string(kHeader) + rows);
  if (!gw) return "none";
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &*gw, buf, sizeof buf);
  return buf;
}

TEST(RouteTable, Rows) {
  struct Case {
    const char* name;
    std::string rows;
    std::string want;
  };
  // Most cases change one column of a valid default route, so a failure points to one check. The
  // metric case has rows with 600, 100 and 100 and expects the second, which covers both the
  // lowest value and the tie. In the malformed case a bad hex digit, a short row and a non-numeric
  // metric come before the one good row.
  const Case cases[] = {
      // 0102A8C0 is 192.168.2.1 printed as a host-order (little-endian) word.
      {"default route", "eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
       "192.168.2.1"},
      {"destination not 0", "eth0\t0002A8C0\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
       "none"},
      {"mask not 0", "eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00FFFFFF\t0\t0\t0\n", "none"},
      {"not up", "eth0\t00000000\t0102A8C0\t0002\t0\t0\t100\t00000000\t0\t0\t0\n", "none"},
      {"no gateway flag (on-link)",
       "eth0\t00000000\t00000000\t0001\t0\t0\t100\t00000000\t0\t0\t0\n", "none"},
      {"lowest metric wins",
       "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
       "eth0\t00000000\t0100000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
       "eth1\t00000000\t010200C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
       "10.0.0.1"},
      {"other flags kept (RTF_UP|RTF_GATEWAY|RTF_DYNAMIC)",
       "eth0\t00000000\t017100CB\t0013\t0\t0\t0\t00000000\t0\t0\t0\n", "203.0.113.1"},
      {"malformed rows skipped",
       "eth0\t0000000G\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
       "eth0\t00000000\n"
       "eth1\t00000000\t0102A8C0\t0003\t0\t0\tten\t00000000\t0\t0\t0\n"
       "eth2\t00000000\t016433C6\t0003\t0\t0\t5\t00000000\t0\t0\t0\n",
       "198.51.100.1"},
      {"empty table", "", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(gatewayOf(c.rows), c.want) << c.name;
}

// The header alone leaves no rows, and empty text never enters the parsing loop.
TEST(RouteTable, HeaderOnlyAndNothing) {
  EXPECT_FALSE(parseRouteTable(kHeader));
  EXPECT_FALSE(parseRouteTable(""));
}

TEST(DefaultGateway, ReadsTheFileWithThePcpPort) {
  TempDir dir;
  std::string path = dir.path() + "/route";
  {
    // The inner block closes the stream, so the row is flushed to the file before defaultGateway
    // opens it.
    std::ofstream out(path);
    out << kHeader << "eth0\t00000000\t0100000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n";
  }
  auto gw = defaultGateway(path);
  ASSERT_TRUE(gw);
  EXPECT_EQ(gw->str(), "10.0.0.1:5351");
  EXPECT_FALSE(defaultGateway(dir.path() + "/missing"));
}

TEST(LocalIPToward, LoopbackGateway) {
  auto gw = parseSockAddr("127.0.0.1:5351");
  ASSERT_TRUE(gw);
  auto local = localIPToward(*gw);
  ASSERT_TRUE(local);
  EXPECT_EQ(ipText(*local), "127.0.0.1");
  auto v6 = parseSockAddr("[::1]:5351");
  ASSERT_TRUE(v6);
  EXPECT_FALSE(localIPToward(*v6));
}

}  // namespace
}  // namespace qmr
