/*
 * Checks the role table from both sides, the parsing of target addresses and ports, and the port
 * draw. Most spray tests pass in a scripted or counting source, so the ports that next() must
 * return are known in advance. One test uses the secure source and checks range, distinctness and
 * rough balance. The last one sets the process-wide hook and clears it again, so that it leaves
 * nothing behind for other tests.
 */
#include "core/net/birthday_rules.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace qmr {
namespace {

// The defaults form a usable description, so a case spells out only what it is about. The kind has
// to be a text parseNatKind accepts, because the result is dereferenced at once.
natInfo nat(std::string kind, std::string public4 = "203.0.113.5",
            std::vector<int> ports = {40000}) {
  return natInfo{*parseNatKind(kind), std::move(public4), std::move(ports), {}, {}};
}

TEST(BirthdayRole, Table) {
  struct Case {
    natInfo mine;
    std::optional<natInfo> peer;
    const char* want;
    const char* mirrored;  // the peer's role from the same two descriptions
  };
  std::vector<Case> cases = {
      {nat("hard"), nat("open"), "hard", "easy"}, {nat("hard"), nat("easy"), "hard", "easy"},
      {nat("easy"), nat("hard"), "easy", "hard"}, {nat("open"), nat("hard"), "easy", "hard"},
      {nat("hard"), nat("hard"), "", ""},         {nat("easy"), nat("easy"), "", ""},
      {nat("open"), nat("easy"), "", ""},         {nat("unknown"), nat("hard"), "", ""},
      {nat("hard"), nat("unknown"), "", ""},      {nat(""), nat("hard"), "", ""},
      {nat("hard"), nat("easy", ""), "", ""},     {nat("hard", ""), nat("easy"), "", ""},
      {nat("easy", ""), nat("hard"), "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(toText(c.mine.Kind)) + "/" + c.mine.Public4 + " against " +
                 (c.peer ? std::string(toText(c.peer->Kind)) + "/" + c.peer->Public4 : "none"));
    EXPECT_EQ(toText(birthdayRole(c.mine, c.peer)), c.want);
    // Swapping the arguments plays the other device. This dereferences the peer, so every row
    // needs one; the missing peer is checked after the loop.
    EXPECT_EQ(toText(birthdayRole(*c.peer, c.mine)), c.mirrored);
  }
  EXPECT_EQ(birthdayRole(nat("hard"), std::nullopt), BirthdayRole::None);
  EXPECT_EQ(birthdayRole(nat("easy"), std::nullopt), BirthdayRole::None);
}

TEST(BirthdayTarget, Table) {
  struct Case {
    const char* name;
    natInfo peer;
    std::optional<std::string> want;
  };
  std::vector<Case> cases = {
      {"first port", nat("easy", "203.0.113.5", {40000, 40002}), "203.0.113.5:40000"},
      {"mapped public4", nat("easy", "::ffff:203.0.113.5", {40000}), "203.0.113.5:40000"},
      {"port 65535", nat("easy", "203.0.113.5", {65535}), "203.0.113.5:65535"},
      {"no ports", nat("easy", "203.0.113.5", {}), std::nullopt},
      {"port 0", nat("easy", "203.0.113.5", {0, 40000}), std::nullopt},
      {"port 65536", nat("easy", "203.0.113.5", {65536}), std::nullopt},
      {"port 65537 would narrow to 1", nat("easy", "203.0.113.5", {65537}), std::nullopt},
      {"negative port", nat("easy", "203.0.113.5", {-1}), std::nullopt},
      {"public4 a name", nat("easy", "example.com", {40000}), std::nullopt},
      {"public4 with a port", nat("easy", "203.0.113.5:1", {40000}), std::nullopt},
      {"public4 IPv6", nat("easy", "2001:db8::1", {40000}), std::nullopt},
      {"public4 empty", nat("easy", "", {40000}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = birthdayTarget(c.peer);
    // Compared as text, so one value covers both address and port, and a refused target equals a
    // row without a wanted text.
    EXPECT_EQ(got ? std::optional(got->str()) : std::nullopt, c.want);
  }
  // An empty port list is no obstacle here: a spray picks its own ports and needs only the
  // address.
  EXPECT_TRUE(sprayTarget(nat("hard", "203.0.113.5", {})));
  EXPECT_FALSE(sprayTarget(nat("hard", "example.com", {})));
  EXPECT_FALSE(sprayTarget(nat("hard", "2001:db8::1", {})));
}

TEST(SprayPorts, RangeRejectionAndNoRepeats) {
  // A scripted source: out-of-range values and repeats are drawn again.
  std::vector<uint16_t> script = {0, 1023, 1024, 65535, 1024, 65534, 40000, 40000, 1025};
  size_t at = 0;
  // The first call skips 0 and 1023 and gives 1024; the second skips 65535 and the repeated 1024
  // and gives 65534; the third gives 40000; the fourth skips its repeat and gives 1025. That uses
  // up all nine values, and at() would throw on a tenth draw.
  SprayPorts ports([&]() -> Result<uint16_t> { return script.at(at++); });
  std::vector<uint16_t> got;
  for (int i = 0; i < 4; i++) {
    auto p = ports.next();
    ASSERT_TRUE(p) << p.error().text();
    got.push_back(*p);
  }
  EXPECT_EQ(got, (std::vector<uint16_t>{1024, 65534, 40000, 1025}));
  EXPECT_EQ(ports.given(), 4u);
}

TEST(SprayPorts, ASourceThatRepeatsItselfEnds) {
  SprayPorts ports([]() -> Result<uint16_t> { return uint16_t(5000); });
  EXPECT_EQ(*ports.next(), 5000);
  // Only one port is given out, so the range is far from used up. This call ends through the limit
  // of 1 << 20 draws, each of them 5000 again.
  auto again = ports.next();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, Code::Internal);
  EXPECT_EQ(again.error().text(), "no spray port left");
}

TEST(SprayPorts, SourceErrorsPassThrough) {
  SprayPorts ports([]() -> Result<uint16_t> { return fail(Code::Io, "no entropy"); });
  // A failed draw ends the call at once with its own code and text; it is not retried as an unfit
  // value is.
  auto p = ports.next();
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().code, Code::Io);
  EXPECT_EQ(p.error().text(), "no entropy");
}

TEST(SprayPorts, SecureSourceGivesAFullSprayOfDistinctPortsInRange) {
  SprayPorts ports;
  std::set<uint16_t> seen;
  size_t below = 0;
  for (size_t i = 0; i < kSprayPings; i++) {
    auto p = ports.next();
    ASSERT_TRUE(p) << p.error().text();
    ASSERT_GE(*p, kSprayLow);
    ASSERT_LE(*p, kSprayHigh);
    seen.insert(*p);
    // Ports 1024 to 33278 are 32255 of the 64511, so about 1024 of 2048 draws fall below. The
    // standard deviation is near sqrt(2048) / 2, or 22.6, which gives the 230 used for the band.
    if (*p < 33279) below++;  // the middle of the range
  }
  EXPECT_EQ(seen.size(), kSprayPings);
  // Uniform: about half below the middle (a 10-sigma band, so this never flakes).
  EXPECT_GT(below, 1024u - 230u);
  EXPECT_LT(below, 1024u + 230u);
}

TEST(SprayPorts, EveryPortOnceThenNone) {
  uint32_t n = 0;
  // The counter makes the first call pass over 0 to 1023; after that each draw is a fresh port up
  // to 65534. The call after the loop fails on the count alone, before it draws.
  SprayPorts ports([&]() -> Result<uint16_t> { return uint16_t(n++); });
  for (size_t i = 0; i < size_t(kSprayHigh - kSprayLow + 1); i++) ASSERT_TRUE(ports.next());
  auto p = ports.next();
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(), "no spray port left");
}

TEST(SprayPorts, TestHookReplacesTheSource) {
  SprayPorts::setDrawForTest([]() -> Result<uint16_t> { return uint16_t(47782); });
  SprayPorts hooked;
  // Cleared before the first draw: the object keeps the copy of the hook it took when it was
  // built.
  SprayPorts::setDrawForTest({});
  EXPECT_EQ(*hooked.next(), 47782);
  SprayPorts plain([]() -> Result<uint16_t> { return uint16_t(2000); });
  EXPECT_EQ(*plain.next(), 2000);
}

}  // namespace
}  // namespace qmr
