/*
 * Checks the NAT verdict, its JSON form and the local address list. The classification table feeds
 * parsed answers with their server indexes through classifyNAT against a fixed set of local
 * addresses, so those results do not depend on the computer running the test. The JSON tests
 * compare exact text, read it back, and match the error for each malformed member. Only the last
 * test reads the real interfaces.
 */
#include "core/net/nat_info.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qmr {
namespace {

// Rows that report this port exercise the Open rule; it takes a local address as well as this port
// to pass it.
constexpr uint16_t kSocketPort = 47782;

TEST(ClassifyNAT, Table) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, std::string>> answers;  // server index, address
    std::string kind;
    std::string public4;
    std::vector<int> ports;
    std::vector<std::string> srflx;
  };
  const std::set<std::string> local = {"127.0.0.1", "10.1.0.2", "198.51.100.20", "::1"};
  std::vector<Case> cases = {
      {"no answer", {}, "unknown", "", {}, {}},
      {"one server",
       {{0, "203.0.113.5:40000"}},
       "unknown",
       "203.0.113.5",
       {40000},
       {"203.0.113.5:40000"}},
      {"two servers agree",
       {{0, "203.0.113.5:40000"}, {1, "203.0.113.5:40000"}},
       "easy",
       "203.0.113.5",
       {40000, 40000},
       {"203.0.113.5:40000"}},
      {"ports P and P+2",
       {{0, "203.0.113.5:40000"}, {1, "203.0.113.5:40002"}},
       "hard",
       "203.0.113.5",
       {40000, 40002},
       {"203.0.113.5:40000", "203.0.113.5:40002"}},
      {"same port, other IP",
       {{0, "203.0.113.5:40000"}, {1, "203.0.113.6:40000"}},
       "hard",
       "203.0.113.5",
       {40000, 40000},
       {"203.0.113.5:40000", "203.0.113.6:40000"}},
      {"three servers, the third differs",
       {{0, "203.0.113.5:40000"}, {1, "203.0.113.5:40000"}, {2, "203.0.113.5:40001"}},
       "hard",
       "203.0.113.5",
       {40000, 40000, 40001},
       {"203.0.113.5:40000", "203.0.113.5:40001"}},
      {"own address at the socket's port, one server",
       {{0, "198.51.100.20:47782"}},
       "open",
       "198.51.100.20",
       {47782},
       {"198.51.100.20:47782"}},
      {"own address overrides hard",
       {{0, "198.51.100.20:47782"}, {1, "198.51.100.20:50000"}},
       "open",
       "198.51.100.20",
       {47782, 50000},
       {"198.51.100.20:47782", "198.51.100.20:50000"}},
      {"own address at another port",
       {{0, "198.51.100.20:50000"}, {1, "198.51.100.20:50000"}},
       "easy",
       "198.51.100.20",
       {50000, 50000},
       {"198.51.100.20:50000"}},
      {"another computer's address at the socket's port",
       {{0, "203.0.113.5:47782"}, {1, "203.0.113.5:47782"}},
       "easy",
       "203.0.113.5",
       {47782, 47782},
       {"203.0.113.5:47782"}},
      {"only IPv6",
       {{0, "[2001:db8::5]:40000"}, {1, "[2001:db8::5]:40000"}},
       "unknown",
       "",
       {},
       {"[2001:db8::5]:40000"}},
      {"IPv4-mapped counts as IPv4",
       {{0, "[::ffff:203.0.113.5]:40000"}, {1, "203.0.113.5:40000"}},
       "easy",
       "203.0.113.5",
       {40000, 40000},
       {"203.0.113.5:40000"}},
      {"taken in server order",
       {{2, "203.0.113.7:40004"}, {0, "203.0.113.5:40000"}},
       "hard",
       "203.0.113.5",
       {40000, 40004},
       {"203.0.113.5:40000", "203.0.113.7:40004"}},
      {"IPv6 then one IPv4",
       {{0, "[2001:db8::5]:40000"}, {1, "203.0.113.5:40000"}},
       "unknown",
       "203.0.113.5",
       {40000},
       {"[2001:db8::5]:40000", "203.0.113.5:40000"}},
  };
  // A nonzero time, so that a result which failed to carry `at` would show, even in the rows
  // without IPv4 answers that return early.
  Time at = Time() + std::chrono::seconds(100);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<res> answers;
    for (const auto& [i, text] : c.answers) {
      auto a = parseSockAddr(text);
      // Stops the test here on a mistyped row, before the empty result is dereferenced.
      ASSERT_TRUE(a.has_value()) << text;
      answers.push_back({i, *a});
    }
    natInfo got = classifyNAT(answers, local, kSocketPort, at);
    EXPECT_EQ(toText(got.Kind), c.kind);
    EXPECT_EQ(got.Public4, c.public4);
    EXPECT_EQ(got.Ports, c.ports);
    EXPECT_EQ(got.Srflx, c.srflx);
    EXPECT_EQ(got.at, at);
  }
}

TEST(NatInfo, JSONLeavesOutEmptyMembers) {
  natInfo n;
  n.Kind = NatKind::Unknown;
  EXPECT_EQ(dumpJson(ordered_json(n)), R"({"kind":"unknown"})");
  n.Kind = NatKind::Hard;
  n.Public4 = "203.0.113.5";
  n.Ports = {40000, 40002};
  n.Srflx = {"203.0.113.5:40000", "[2001:db8::5]:40000"};
  std::string text = dumpJson(ordered_json(n));
  // The whole text is compared, so the order of the members counts as well as their values.
  EXPECT_EQ(text, R"({"kind":"hard","public4":"203.0.113.5","ports":[40000,40002],)"
                  R"("srflx":["203.0.113.5:40000","[2001:db8::5]:40000"]})");
  auto back = natInfoFromJSON(*parseJson(text));
  ASSERT_TRUE(back.has_value()) << back.error().text();
  // Equality covers `at` too, and holds because n never sets it: the time is not written, so
  // reading leaves it at zero.
  EXPECT_EQ(*back, n);
}

TEST(NatInfo, FromJSONRefusesWrongTypes) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Each row breaks one member, so the error must name that key. For ports the reason comes from
  // jsonInt, with 70000 above the limit of 65535 and 1.5 not whole, and natInfoFromJSON puts "nat:
  // ports" before it.
  std::vector<Case> cases = {
      {R"([])", "nat: not an object"},
      {R"({"kind":3})", "nat: kind: not a string"},
      {R"({"public4":[]})", "nat: public4: not a string"},
      {R"({"ports":7})", "nat: ports: not a list"},
      {R"({"ports":[70000]})", "nat: ports: integer out of range"},
      {R"({"ports":[1.5]})", "nat: ports: not an integer"},
      {R"({"srflx":"1.2.3.4:5"})", "nat: srflx: not a list"},
      {R"({"srflx":[5]})", "nat: srflx: not a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = natInfoFromJSON(*parseJson(c.text));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code, Code::Invalid);
    EXPECT_EQ(got.error().text(), c.error);
  }
}

// Needs a computer whose loopback interface has its usual IPv4 address.
TEST(LocalIPs, HoldsLoopback) { EXPECT_TRUE(localIPs().contains("127.0.0.1")); }

}  // namespace
}  // namespace qmr
