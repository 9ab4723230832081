// The lab's internet against real NATs and real STUN servers: a host behind no NAT, behind
// nftables `masquerade` and behind `masquerade random` asks the three STUN servers of the
// engine's defaults (found through the lab's DNS server) how they see its socket.
//
// Needs root, iproute2, nftables, coturn and dnsmasq; exits 77 (skipped) without them. One
// lab for the whole binary.
#include "tests/netlab/nat_net.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "core/sync/engine.h"

namespace qmr::netlab {
namespace {

NetLab* theLab = nullptr;
NatNet* theNet = nullptr;

struct Asked {
  struct Server {
    std::string name, resolved, mapped;
  };
  std::vector<Server> servers;
  int local = 0;
  json nat;
};

Asked parse(const std::string& out) {
  Asked a;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string what;
    words >> what;
    if (what == "server") {
      Asked::Server s;
      words >> s.name >> s.resolved >> s.mapped;
      a.servers.push_back(s);
    } else if (what == "local") {
      words >> a.local;
    } else if (what == "nat") {
      a.nat = *parseJson(line.substr(4));
    }
  }
  return a;
}

Asked askFrom(const NatCell& cell) {
  auto out = theNet->ask(cell.name);
  EXPECT_TRUE(out.has_value()) << out.error().text();
  return out ? parse(*out) : Asked{};
}

std::string ip(const std::string& hostPort) { return hostPort.substr(0, hostPort.rfind(':')); }
int port(const std::string& hostPort) {
  return std::stoi(hostPort.substr(hostPort.rfind(':') + 1));
}

TEST(NatNet, NamesResolveThroughTheLabDNSServerOnly) {
  auto cell = theNet->addCell("names", Nat::Easy);
  ASSERT_TRUE(cell.has_value()) << cell.error().text();
  std::vector<std::string> servers = theNet->stunNames();
  servers.push_back("stun.example.net:3478");
  auto out = theNet->ask(cell->name, servers);
  ASSERT_TRUE(out.has_value()) << out.error().text();
  Asked a = parse(*out);
  ASSERT_EQ(a.servers.size(), 4u) << *out;
  for (size_t k = 0; k < 3; k++) {
    EXPECT_EQ(a.servers[k].name, theNet->stunNames()[k]);
    EXPECT_EQ(a.servers[k].resolved, theNet->stunAddresses()[k]);
  }
  EXPECT_EQ(a.servers[3].resolved, "-");
  EXPECT_EQ(a.servers[3].mapped, "-");
}

TEST(NatNet, BehindNoNATTheServersSeeTheHostItself) {
  auto cell = theNet->addCell("open", Nat::None);
  ASSERT_TRUE(cell.has_value()) << cell.error().text();
  Asked a = askFrom(*cell);
  ASSERT_EQ(a.servers.size(), 3u);
  for (const auto& s : a.servers) EXPECT_EQ(s.mapped, cell->ip + ":" + std::to_string(a.local));
  EXPECT_EQ(a.nat["kind"], "open");
  EXPECT_EQ(a.nat["public4"], cell->ip);
}

TEST(NatNet, MasqueradeKeepsOnePublicPortForEveryServer) {
  auto cell = theNet->addCell("easy", Nat::Easy);
  ASSERT_TRUE(cell.has_value()) << cell.error().text();
  Asked a = askFrom(*cell);
  ASSERT_EQ(a.servers.size(), 3u);
  for (const auto& s : a.servers) {
    ASSERT_NE(s.mapped, "-") << s.name;
    EXPECT_EQ(ip(s.mapped), cell->publicIP);
    EXPECT_EQ(s.mapped, a.servers[0].mapped);
  }
  EXPECT_EQ(a.nat["kind"], "easy");
  EXPECT_EQ(a.nat["srflx"].size(), 1u);
}

TEST(NatNet, MasqueradeRandomPicksAPortPerServer) {
  auto cell = theNet->addCell("hard", Nat::Hard);
  ASSERT_TRUE(cell.has_value()) << cell.error().text();
  Asked a = askFrom(*cell);
  ASSERT_EQ(a.servers.size(), 3u);
  std::set<int> ports;
  for (const auto& s : a.servers) {
    ASSERT_NE(s.mapped, "-") << s.name;
    EXPECT_EQ(ip(s.mapped), cell->publicIP);
    ports.insert(port(s.mapped));
  }
  EXPECT_GT(ports.size(), 1u);
  EXPECT_EQ(a.nat["kind"], "hard");
}

// Cells hung off the second transit router are routed from everywhere: the servers see them
// as they see the cells on the first, with and without NAT.
TEST(NatNet, CellsOnTheSecondTransitRouter) {
  struct Case {
    std::string name;
    Nat nat;
    std::string kind;
  };
  const Case cases[] = {{"far-open", Nat::None, "open"}, {"far-hard", Nat::Hard, "hard"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cell = theNet->addCell(c.name, c.nat, {PortMapping::None, "", 0, "t2"});
    ASSERT_TRUE(cell.has_value()) << cell.error().text();
    Asked a = askFrom(*cell);
    ASSERT_EQ(a.servers.size(), 3u);
    for (const auto& s : a.servers) {
      ASSERT_NE(s.mapped, "-") << s.name;
      EXPECT_EQ(ip(s.mapped), cell->publicIP);
    }
    EXPECT_EQ(a.nat["kind"], c.kind);
  }
  auto wrong = theNet->addCell("nowhere", Nat::Easy, {PortMapping::None, "", 0, "t3"});
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().code, Code::Invalid);
  EXPECT_EQ(wrong.error().text(), "no transit router t3");
}

// Datagrams to port 40999 that reached `router` itself, by an nftables counter on its input
// (made on first use).
int arrivedAt(const NatCell& cell) {
  auto listed = theLab->exec(cell.router, {"nft", "list", "chain", "ip", "qmrttl", "in"});
  if (!listed) {
    for (auto argv : std::vector<std::vector<std::string>>{
             {"nft", "add", "table", "ip", "qmrttl"},
             {"nft", "add", "chain", "ip", "qmrttl", "in",
              "{ type filter hook input priority 0; }"},
             {"nft", "add", "rule", "ip", "qmrttl", "in", "udp", "dport", "40999", "counter"}}) {
      auto r = theLab->exec(cell.router, argv);
      EXPECT_TRUE(r.has_value()) << r.error().text();
    }
    return 0;
  }
  auto at = listed->find("counter packets ");
  return at == std::string::npos ? -1 : std::stoi(listed->substr(at + 16));
}

// Waits (up to 5 s) until `cell`'s router has counted `n` datagrams; the count then.
int awaitArrived(const NatCell& cell, int n) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int got = arrivedAt(cell);
  while (got < n && std::chrono::steady_clock::now() < until) got = arrivedAt(cell);
  return got;
}

void sendTTL(const NatCell& from, const NatCell& to, int ttl) {
  auto r = theLab->exec(from.name, {QMR_TTL_SEND, to.publicIP + ":40999", std::to_string(ttl)});
  ASSERT_TRUE(r.has_value()) << r.error().text();
}

// The core primes its router with TTL 3 probes, which must die in transit: with one transit
// router between two NAT routers they reach the other router, with two they do not.
TEST(NatNet, ATtl3DatagramCrossesOneTransitRouterButNotTwo) {
  auto from = theNet->addCell("ttl-from", Nat::Easy);
  auto near = theNet->addCell("ttl-near", Nat::Easy);
  auto far = theNet->addCell("ttl-far", Nat::Easy, {PortMapping::None, "", 0, "t2"});
  ASSERT_TRUE(from && near && far);
  ASSERT_EQ(arrivedAt(*near), 0);
  ASSERT_EQ(arrivedAt(*far), 0);

  sendTTL(*from, *near, 3);
  EXPECT_EQ(awaitArrived(*near, 1), 1);
  // Both take the same path in order: had the TTL 3 one arrived, the count would reach 2.
  sendTTL(*from, *far, 3);
  sendTTL(*from, *far, 4);
  EXPECT_EQ(awaitArrived(*far, 1), 1);
}

}  // namespace
}  // namespace qmr::netlab

int main(int argc, char** argv) {
  using namespace qmr::netlab;
  testing::InitGoogleTest(&argc, argv);
  if (::geteuid() != 0) {
    std::printf("nat_net_test: needs root to create network namespaces; skipped\n");
    return 77;
  }
  for (const char* tool : {"ip", "nft", "turnserver", "dnsmasq"}) {
    if (NetLab::run({"sh", "-c", std::string("command -v ") + tool}) != 0) {
      std::printf("nat_net_test: needs %s; skipped\n", tool);
      return 77;
    }
  }
  endLabOnSignals("nat_net_test");
  auto lab = NetLab::createSegmented({}, {});
  if (!lab) {
    std::printf("nat_net_test: cannot build the network lab here: %s\n",
                lab.error().text().c_str());
    return 77;
  }
  auto net = NatNet::create(**lab, qmr::defaultSTUNServers(), QMR_STUN_ASK);
  if (!net) {
    std::printf("nat_net_test: the lab's internet: %s\n", net.error().text().c_str());
    return 1;
  }
  theLab = lab->get();
  theNet = net->get();
  int rc = RUN_ALL_TESTS();
  (*lab)->close();
  return rc;
}
