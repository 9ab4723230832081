/*
 * Checks which candidates become UDP probe targets and which become TCP dial targets, comparing
 * address texts and their order. Single candidates cover the type and address rules one at a time,
 * while mixed lists cover order, repeats and the NAT64 addresses placed after their IPv4 ones. The
 * TCP tests add the loopback ranges, including their IPv4-mapped forms.
 */
#include "core/net/punch_targets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/net/nat64.h"

namespace qmr {
namespace {

std::vector<std::string> texts(const std::vector<SockAddr>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(a.str());
  return out;
}

TEST(UdpTargets, Table) {
  struct Case {
    const char* name;
    Cand c;
    std::vector<std::string> want;
  };
  // An empty `want` means the candidate is skipped without an error. The two huge texts, 100,002
  // and 209 characters long, exceed kMaxCandText and are turned away before parsing.
  std::vector<Case> cases = {
      {"host", {"10.0.0.2:47782", "host"}, {"10.0.0.2:47782"}},
      {"v6", {"[2001:db8::2]:47782", "v6"}, {"[2001:db8::2]:47782"}},
      {"srflx", {"203.0.113.5:40000", "srflx"}, {"203.0.113.5:40000"}},
      {"map", {"198.51.100.7:47782", "map"}, {"198.51.100.7:47782"}},
      {"pred", {"203.0.113.5:40004", "pred"}, {"203.0.113.5:40004"}},
      {"tcp is dialled, not probed", {"10.0.0.2:47781", "tcp"}, {}},
      {"tcpmap is dialled, not probed", {"198.51.100.7:47781", "tcpmap"}, {}},
      {"unknown type", {"10.0.0.2:47782", "relay"}, {}},
      {"mapped IPv4 made plain", {"[::ffff:10.0.0.2]:47782", "host"}, {"10.0.0.2:47782"}},
      {"host name", {"example.com:47782", "srflx"}, {}},
      {"localhost", {"localhost:47782", "host"}, {}},
      {"unspecified IPv4", {"0.0.0.0:47782", "host"}, {}},
      {"unspecified IPv6", {"[::]:47782", "v6"}, {}},
      {"multicast IPv4", {"224.0.0.251:5353", "host"}, {}},
      {"multicast IPv6", {"[ff02::1]:47782", "v6"}, {}},
      {"port 0", {"10.0.0.2:0", "host"}, {}},
      {"port 70000", {"10.0.0.2:70000", "host"}, {}},
      {"port 65535", {"10.0.0.2:65535", "host"}, {"10.0.0.2:65535"}},
      {"negative port", {"10.0.0.2:-1", "host"}, {}},
      {"no port", {"10.0.0.2", "host"}, {}},
      {"huge text", {std::string(100000, '1') + ":1", "host"}, {}},
      {"huge port text", {"10.0.0.2:" + std::string(200, '1'), "host"}, {}},
      {"empty", {"", "host"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The second argument is an empty Synth64, which must not be called even for IPv4 targets.
    EXPECT_EQ(texts(udpTargets({c.c}, {})), c.want);
  }
}

TEST(UdpTargets, OrderRepeatsAndNAT64RightAfterItsIPv4) {
  auto prefix = IP::parse("64:ff9b::");
  ASSERT_TRUE(prefix);
  int calls = 0;
  Synth64 synth = [&](const SockAddr& a) {
    calls++;
    return synthesize64(*prefix, a);
  };
  // Six candidates, of which the tcp one and the host name drop out. Of the four left, one is IPv6
  // and three are IPv4, one of those given in mapped form; hence three calls and seven targets.
  std::vector<Cand> remote = {
      {"[2001:db8::2]:47782", "v6"}, {"10.0.0.2:47781", "tcp"},         {"192.0.2.1:47782", "host"},
      {"peer.example:1", "srflx"},   {"[::ffff:192.0.2.9]:9", "srflx"}, {"192.0.2.1:47782", "pred"},
  };
  EXPECT_EQ(
      texts(udpTargets(remote, synth)),
      (std::vector<std::string>{"[2001:db8::2]:47782", "192.0.2.1:47782",
                                "[64:ff9b::c000:201]:47782", "192.0.2.9:9", "[64:ff9b::c000:209]:9",
                                "192.0.2.1:47782", "[64:ff9b::c000:201]:47782"}));
  EXPECT_EQ(calls, 3);  // IPv4 targets only
  // A function that finds no NAT64 address must leave the IPv4 target itself in place.
  EXPECT_EQ(texts(udpTargets(remote, [](const SockAddr&) { return std::optional<SockAddr>(); })),
            (std::vector<std::string>{"[2001:db8::2]:47782", "192.0.2.1:47782", "192.0.2.9:9",
                                      "192.0.2.1:47782"}));
}

TEST(TcpTargets, NumericTcpAndTcpmapOnly) {
  std::vector<Cand> remote = {
      {"10.0.0.2:47781", "tcp"},      {"10.0.0.2:47782", "host"},   {"peer.example:47781", "tcp"},
      {"[2001:db8::2]:47781", "tcp"}, {"198.51.100.7:0", "tcpmap"}, {"198.51.100.7:4000", "tcpmap"},
  };
  EXPECT_EQ(tcpTargets(remote), (std::vector<std::string>{"10.0.0.2:47781", "[2001:db8::2]:47781",
                                                          "198.51.100.7:4000"}));
}

// A peer naming this computer's own or no particular address never makes it dial there.
TEST(TcpTargets, NeverLoopbackUnspecifiedOrMulticast) {
  for (const char* a :
       {"127.0.0.1:47781", "127.255.0.9:1", "[::1]:47781", "[::ffff:127.0.0.1]:47781",
        "0.0.0.0:47781", "[::]:47781", "[::ffff:0.0.0.0]:47781", "224.0.0.1:47781",
        "239.255.255.250:1900", "[ff02::1]:47781", "[::ffff:224.0.0.251]:5353"}) {
    // Each address is offered under both dialled types, so neither can slip past the check.
    EXPECT_EQ(tcpTargets({{a, "tcp"}, {a, "tcpmap"}}), std::vector<std::string>{}) << a;
  }
  EXPECT_EQ(tcpTargets({{"10.0.0.1:47781", "tcp"}, {"128.0.0.1:1", "tcpmap"}}),
            (std::vector<std::string>{"10.0.0.1:47781", "128.0.0.1:1"}));
}

}  // namespace
}  // namespace qmr
