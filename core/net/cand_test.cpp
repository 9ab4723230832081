/*
 * Tests port prediction, the gathering of host candidates, the dropping of duplicates and the JSON
 * form. The helpers nat, steps and iface build inputs and expected values from short arguments,
 * and whole lists are compared, so order counts as much as content.
 */
#include "core/net/cand.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qmr {
namespace {

natInfo nat(std::string kind, std::vector<int> ports) {
  natInfo n;
  // The parse result is dereferenced unchecked, so `kind` must be a name that parseNatKind knows.
  n.Kind = *parseNatKind(kind);
  n.Public4 = "203.0.113.5";
  n.Ports = std::move(ports);
  return n;
}

// Starts one step after `from`: steps(40002, 2, 12) gives 40004, 40006 and so on up to 40026.
std::vector<uint16_t> steps(int from, int step, int count) {
  std::vector<uint16_t> out;
  for (int k = 1; k <= count; k++) out.push_back(uint16_t(from + k * step));
  return out;
}

TEST(PredictPorts, Table) {
  constexpr int P = 40000;
  struct Case {
    const char* name;
    natInfo n;
    std::vector<uint16_t> want;
  };
  // The cases sit on both sides of each limit: steps 1 and 16 predict while 0, -2 and 17 do not.
  // With three ports only the last two matter: 40009 to 40012 is a step of 3, and the earlier jump
  // of 9 is ignored.
  std::vector<Case> cases = {
      {"step 2", nat("hard", {P, P + 2}), steps(P + 2, 2, 12)},
      {"step 1", nat("hard", {P, P + 1}), steps(P + 1, 1, 12)},
      {"step 16", nat("hard", {P, P + 16}), steps(P + 16, 16, 12)},
      {"step from the last two ports", nat("hard", {P, P + 9, P + 12}), steps(P + 12, 3, 12)},
      {"step -2", nat("hard", {P + 2, P}), {}},
      {"step 0", nat("hard", {P, P + 5, P + 5}), {}},
      {"step 17", nat("hard", {P, P + 17}), {}},
      {"last 65530, step 4", nat("hard", {65526, 65530}), {65534}},
      {"one port", nat("hard", {P}), {}},
      {"easy", nat("easy", {P, P + 2}), {}},
      {"open", nat("open", {P, P + 2}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(predictPorts(c.n), c.want);
  }
}

TEST(PredictPorts, CandidatesAtPublic4) {
  // The list already holds the first prediction, so twelve predicted ports leave twelve entries
  // and not thirteen.
  std::vector<Cand> list = {{"203.0.113.5:40004", "pred"}};
  addPredCands(list, nat("hard", {40000, 40002}));
  ASSERT_EQ(list.size(), 12u);
  EXPECT_EQ(list.front(), (Cand{"203.0.113.5:40004", "pred"}));
  EXPECT_EQ(list.back(), (Cand{"203.0.113.5:40026", "pred"}));
}

IfAddr iface(const char* addr) {
  IfAddr a;
  a.name = "eth0";
  a.up = true;
  a.addr = IP::parse(addr);
  return a;
}

TEST(AddHostCands, OwnAddressesExceptLoopbackLinkLocalAndMulticast) {
  std::vector<IfAddr> list = {iface("127.0.0.1"),   iface("10.1.0.2"),    iface("169.254.3.4"),
                              iface("224.0.0.251"), iface("::1"),         iface("fe80::1"),
                              iface("ff02::1"),     iface("2001:db8::7"), iface("::ffff:10.1.0.3"),
                              iface("10.1.0.2")};
  // An entry without an address must be passed over.
  list.push_back(IfAddr{"eth1", true, false, std::nullopt, std::nullopt});
  std::vector<Cand> got;
  addHostCands(got, list, 47782, std::nullopt);
  EXPECT_EQ(got, (std::vector<Cand>{{"10.1.0.2:47782", "host"},
                                    {"[2001:db8::7]:47782", "v6"},
                                    {"10.1.0.3:47782", "host"}}));
  got.clear();
  // With a TCP port, each address gives its UDP candidate first and its "tcp" one right after.
  addHostCands(got, list, 47782, uint16_t(47781));
  EXPECT_EQ(got, (std::vector<Cand>{{"10.1.0.2:47782", "host"},
                                    {"10.1.0.2:47781", "tcp"},
                                    {"[2001:db8::7]:47782", "v6"},
                                    {"[2001:db8::7]:47781", "tcp"},
                                    {"10.1.0.3:47782", "host"},
                                    {"10.1.0.3:47781", "tcp"}}));
}

TEST(AddCand, SameAddressOtherKindStays) {
  std::vector<Cand> list;
  addCand(list, {"203.0.113.5:40000", "srflx"});
  addCand(list, {"203.0.113.5:40000", "srflx"});
  // The kind is part of the comparison, so the same address stays twice when it was learned in two
  // ways.
  addCand(list, {"203.0.113.5:40000", "map"});
  EXPECT_EQ(list.size(), 2u);
}

TEST(Cand, JSON) {
  EXPECT_EQ(dumpJson(ordered_json(Cand{"[2001:db8::7]:47782", "v6"})),
            R"({"a":"[2001:db8::7]:47782","t":"v6"})");
  // The keys stand in the other order here, which must not matter to the reader.
  auto back = candFromJSON(*parseJson(R"({"t":"srflx","a":"203.0.113.5:1"})"));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, (Cand{"203.0.113.5:1", "srflx"}));
  struct Case {
    const char* text;
    const char* error;
  };
  // Each text gets one step further than the one before: not an object, then no "a", then a good
  // "a" with a number for "t".
  for (const auto& c :
       std::vector<Case>{{"3", "candidate: not an object"},
                         {R"({"t":"host"})", "candidate: a: not a string"},
                         {R"({"a":"1.2.3.4:5","t":1})", "candidate: t: not a string"}}) {
    SCOPED_TRACE(c.text);
    auto got = candFromJSON(*parseJson(c.text));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code, Code::Invalid);
    EXPECT_EQ(got.error().text(), c.error);
  }
}

}  // namespace
}  // namespace qmr
