/*
 * Pins the beacon's wire text, the account tag and the receive rules with fixed inputs, without
 * opening a socket. The rule table hands one datagram per row to checkBeacon and compares the
 * letter of the rule that dropped it. Counting callbacks take the engine's place and show how far
 * the judging got. Each dropped row breaks its expected rule while the earlier ones hold, so a
 * change in the rule order shows up too.
 */
#include "core/net/lan_beacon.h"

#include <gtest/gtest.h>

#include <string>

namespace qmr {
namespace {

TEST(LanBeacon, KeysInOrder) {
  lanBeacon b{"qmr1", "dev-1", 47781, "7b203b121ad0"};
  EXPECT_EQ(encodeBeacon(b), R"({"m":"qmr1","d":"dev-1","p":47781,"a":"7b203b121ad0"})");
  // The byte 0xff never occurs in valid UTF-8, so the encoder writes U+FFFD (EF BF BD) in its
  // place. The receiving side refuses such a byte instead, as a row of the rule table shows.
  b.D = "a\xff";
  EXPECT_EQ(encodeBeacon(b),
            "{\"m\":\"qmr1\",\"d\":\"a\xef\xbf\xbd\",\"p\":47781,"
            "\"a\":\"7b203b121ad0\"}");
}

// The tags are written out as literals because devices must agree on them: a change to the prefix,
// the hash or the cut to 6 bytes (12 hex digits) fails here.
TEST(LanBeacon, AccountTagVectors) {
  struct Case {
    std::string account;
    std::string want;
  };
  const Case cases[] = {
      {"", "7b203b121ad0"},
      {"demo-account", "301085aa1593"},
  };
  for (const auto& c : cases) EXPECT_EQ(accountTag(c.account), c.want) << c.account;
  EXPECT_NE(accountTag("demo-account2"), accountTag("demo-account"));
}

constexpr char kSelf[] = "self-device";
constexpr char kPeer[] = "peer-device";
const std::string kTag = accountTag("demo-account");

// The port is text and goes in unquoted, so a row can supply forms such as 47781.5, null or a
// quoted number. Nothing is escaped: a quote or backslash in the other arguments would change the
// JSON itself.
std::string beacon(std::string m, std::string d, std::string p, std::string a) {
  return "{\"m\":\"" + m + "\",\"d\":\"" + d + "\",\"p\":" + p + ",\"a\":\"" + a + "\"}";
}

TEST(LanBeacon, ReceiveRules) {
  const std::string good = beacon("qmr1", kPeer, "47781", kTag);
  // The two IDs sit on either side of kMaxBeaconDeviceID: 64 bytes pass rule f, 65 do not.
  const std::string id64(64, 'x');
  const std::string id65(65, 'x');
  // JSON allows blanks after the object, so the first 2048 bytes still hold a complete good
  // beacon. That row is therefore dropped for its truncated flag alone.
  std::string padded = good + std::string(3000, ' ');
  struct Case {
    std::string name;
    std::string source;  // "" = no address
    std::string datagram;
    bool truncated;
    char want;  // the rule that drops it, 0 = kept
  };
  // Two large ports show where rule b ends and e begins. 4295015077 (4294967296 + 47781) fits a
  // signed 64-bit integer, so it decodes and fails the port range. 9223372036854775808 is one past
  // the signed maximum and does not decode at all.
  const Case cases[] = {
      {"a good beacon", "10.77.0.2", good, false, 0},
      {"from loopback", "127.0.0.1", good, false, 0},
      {"from an IPv4-mapped private address", "::ffff:192.168.1.9", good, false, 0},
      {"from link-local IPv6", "fe80::1", good, false, 0},
      {"a 64-byte ID", "10.77.0.2", beacon("qmr1", id64, "47781", kTag), false, 0},
      {"an extra key is tolerated", "10.77.0.2",
       R"({"m":"qmr1","d":"peer-device","p":1,"a":")" + kTag + R"(","x":1})", false, 0},
      {"an extra nested key", "10.77.0.2",
       R"({"m":"qmr1","d":"peer-device","p":1,"a":")" + kTag + R"(","x":[1]})", false, 'b'},
      {"carrier-grade NAT source", "100.64.0.1", good, false, 'a'},
      {"documentation source", "192.0.2.7", good, false, 'a'},
      {"public source", "8.8.8.8", good, false, 'a'},
      {"no source address", "", good, false, 'a'},
      {"empty", "10.77.0.2", "", false, 'b'},
      {"one byte", "10.77.0.2", "{", false, 'b'},
      {"over 2048 bytes, cut by the buffer", "10.77.0.2", padded.substr(0, kBeaconBufferSize), true,
       'b'},
      {"invalid UTF-8", "10.77.0.2", beacon("qmr1", "peer\xff", "47781", kTag), false, 'b'},
      {"a JSON array", "10.77.0.2", "[\"qmr1\",\"peer-device\",47781]", false, 'b'},
      {"a JSON text", "10.77.0.2", "\"qmr1\"", false, 'b'},
      {"missing a", "10.77.0.2", R"({"m":"qmr1","d":"peer-device","p":47781})", false, 'b'},
      {"missing p", "10.77.0.2", R"({"m":"qmr1","d":"peer-device","a":")" + kTag + "\"}", false,
       'b'},
      {"p as a text", "10.77.0.2", beacon("qmr1", kPeer, "\"47781\"", kTag), false, 'b'},
      {"p with a fraction", "10.77.0.2", beacon("qmr1", kPeer, "47781.5", kTag), false, 'b'},
      {"p with an exponent", "10.77.0.2", beacon("qmr1", kPeer, "4.7781e4", kTag), false, 'b'},
      {"p past 64 bits", "10.77.0.2", beacon("qmr1", kPeer, "18446744073709551616", kTag), false,
       'b'},
      {"p past the signed 64-bit range", "10.77.0.2",
       beacon("qmr1", kPeer, "9223372036854775808", kTag), false, 'b'},
      {"p null", "10.77.0.2", beacon("qmr1", kPeer, "null", kTag), false, 'b'},
      {"d a number", "10.77.0.2", R"({"m":"qmr1","d":5,"p":47781,"a":")" + kTag + "\"}", false,
       'b'},
      {"nested deeper", "10.77.0.2", R"({"m":"qmr1","d":{"x":1},"p":1,"a":"x"})", false, 'b'},
      {"trailing text", "10.77.0.2", good + "x", false, 'b'},
      {"magic QMR1", "10.77.0.2", beacon("QMR1", kPeer, "47781", kTag), false, 'c'},
      {"magic with a blank", "10.77.0.2", beacon("qmr1 ", kPeer, "47781", kTag), false, 'c'},
      {"this device's ID", "10.77.0.2", beacon("qmr1", kSelf, "47781", kTag), false, 'd'},
      {"p 0", "10.77.0.2", beacon("qmr1", kPeer, "0", kTag), false, 'e'},
      {"p 65536", "10.77.0.2", beacon("qmr1", kPeer, "65536", kTag), false, 'e'},
      {"p negative", "10.77.0.2", beacon("qmr1", kPeer, "-1", kTag), false, 'e'},
      {"p 2^32+47781 does not wrap", "10.77.0.2", beacon("qmr1", kPeer, "4295015077", kTag), false,
       'e'},
      {"a 65-byte ID", "10.77.0.2", beacon("qmr1", id65, "47781", kTag), false, 'f'},
      {"another account's tag", "10.77.0.2",
       beacon("qmr1", kPeer, "47781", accountTag("other-account")), false, 'g'},
      {"the signed-out tag", "10.77.0.2", beacon("qmr1", kPeer, "47781", accountTag("")), false,
       'g'},
      {"an unlisted ID", "10.77.0.2", beacon("qmr1", "stranger", "47781", kTag), false, 'h'},
  };
  for (const auto& c : cases) {
    // Declared inside the loop, so each row counts its own calls from zero.
    int tagAsked = 0, listAsked = 0;
    BeaconRules rules;
    rules.selfID = kSelf;
    rules.tag = [&] {
      tagAsked++;
      return kTag;
    };
    // id64 is listed as well, or the 64-byte row would pass rule f and then fall to rule h.
    rules.listed = [&](const std::string& id) {
      listAsked++;
      return id == kPeer || id == id64;
    };
    auto ip = c.source.empty() ? std::nullopt : IP::parse(c.source);
    auto v = checkBeacon(ip, c.datagram, c.truncated, rules);
    EXPECT_EQ(v.dropped, c.want) << c.name;
    // The engine is asked only once the rules before it held.
    EXPECT_EQ(tagAsked, c.want == 0 || c.want >= 'g' ? 1 : 0) << c.name;
    // The letters compare in rule order: rows g and h both reach the tag, but of the dropped rows
    // only h reaches the list. A kept row has want 0, which is below 'g', so it needs its own
    // test.
    EXPECT_EQ(listAsked, c.want == 0 || c.want == 'h' ? 1 : 0) << c.name;
    // Kept rows differ in device ID and port, so only the magic and the tag can be compared here.
    if (c.want == 0) {
      EXPECT_EQ(v.beacon.M, "qmr1") << c.name;
      EXPECT_EQ(v.beacon.A, kTag) << c.name;
    }
  }
}

TEST(LanBeacon, KeptBeaconKeepsItsFields) {
  BeaconRules rules{kSelf, [] { return kTag; }, [](const std::string&) { return true; }};
  auto v =
      checkBeacon(IP::parse("192.168.1.20"), beacon("qmr1", kPeer, "40312", kTag), false, rules);
  // A dropped verdict carries a default beacon, so comparing fields makes sense only after this
  // holds.
  ASSERT_EQ(v.dropped, 0);
  EXPECT_EQ(v.beacon, (lanBeacon{"qmr1", kPeer, 40312, kTag}));
}

}  // namespace
}  // namespace qmr
