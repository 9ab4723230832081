// qmr-nat-demo: whole cores (qmr-drive) in the lab's internet, each reading its NAT kind and its
// port-mapping status as its snapshot shows them: behind no NAT, an easy NAT and a hard NAT
// ("open", "easy", "hard", asked of the lab's three STUN servers by their default names); behind
// a router whose PCP server backs each forward with a real nftables dnat rule ("pcp", the rule
// gone once the core has closed); behind miniupnpd, found by SSDP, which maps nothing here.
//
// Needs root, iproute2, nftables, coturn, dnsmasq and miniupnpd; exits 77 (skipped) without
// them. One lab for the whole binary.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "core/base/json.h"
#include "core/sync/engine.h"
#include "tests/netlab/drive_process.h"
#include "tests/netlab/nat_net.h"

namespace qmr::netlab {
namespace {

using namespace std::chrono_literals;

NetLab* theLab = nullptr;
NatNet* theNet = nullptr;
std::string theDir;  // the data directories of the cores

// A core in `cell`'s host with the product's options: every port, the default STUN servers.
std::unique_ptr<DriveProcess> startCore(const NatCell& cell) {
  std::string data = theDir + "/" + cell.name;
  ::mkdir(data.c_str(), 0700);
  auto p = DriveProcess::start(theLab->host(cell.name).ns, QMR_DRIVE, data, "{}",
                               theDir + "/" + cell.name + ".err", 30s);
  EXPECT_TRUE(p.has_value()) << cell.name << ": " << (p ? "" : p.error().text());
  return p ? std::move(*p) : nullptr;
}

// Reads the snapshot's `key` of "network" until it is `want` or `limit` passes; the last value.
std::string awaitNetwork(DriveProcess& core, const std::string& key, const std::string& want,
                         std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  std::string got;
  for (;;) {
    auto s = core.call("snapshot");
    if (s && s->contains("network") && (*s)["network"].contains(key)) {
      got = (*s)["network"][key].get<std::string>();
    }
    if (got == want || std::chrono::steady_clock::now() > until) return got;
    if (!core.wait(1000ms)) return got;
  }
}

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::string rules(const NatCell& cell) {
  auto r = theLab->exec(cell.router, {"nft", "list", "table", "ip", "qmrpcp"});
  return r ? *r : r.error().text();
}

TEST(NatDemo, EachCoreReadsItsNatKind) {
  struct Case {
    std::string name;
    Nat nat;
    std::string kind;
  };
  const Case cases[] = {
      {"plain", Nat::None, "open"}, {"easy", Nat::Easy, "easy"}, {"hard", Nat::Hard, "hard"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cell = theNet->addCell(c.name, c.nat);
    ASSERT_TRUE(cell.has_value()) << cell.error().text();
    auto core = startCore(*cell);
    ASSERT_TRUE(core);
    // The port mapper's first pass asks the router, finds nothing and probes the NAT.
    EXPECT_EQ(awaitNetwork(*core, "nat", c.kind, 60s), c.kind);
    EXPECT_EQ(awaitNetwork(*core, "port_map", "no port mapping on this router", 30s),
              "no port mapping on this router");
    core->close();
  }
}

TEST(NatDemo, PcpRouterForwardsUntilTheCoreCloses) {
  auto cell = theNet->addCell("pcp", Nat::Easy, {PortMapping::Pcp, QMR_PCP_ROUTER, 0});
  ASSERT_TRUE(cell.has_value()) << cell.error().text();
  auto core = startCore(*cell);
  ASSERT_TRUE(core);
  EXPECT_EQ(awaitNetwork(*core, "port_map", "pcp", 60s), "pcp");
  auto snap = core->call("snapshot");
  ASSERT_TRUE(snap.has_value()) << snap.error().text();
  int port = (*snap)["network"]["udp_port"].get<int>();
  std::string line =
      fmt::format("port mapping: udp {} -> {}:{} via pcp", port, cell->publicIP, port);
  EXPECT_NE(readAll(theDir + "/pcp/qmrbox.log").find(line), std::string::npos)
      << readAll(theDir + "/pcp/qmrbox.log");
  std::string rule =
      fmt::format("iifname \"{}\" udp dport {} dnat to {}:{}", cell->outside, port, cell->ip, port);
  EXPECT_NE(rules(*cell).find(rule), std::string::npos) << rules(*cell);
  EXPECT_EQ(awaitNetwork(*core, "nat", "easy", 30s), "easy");

  core->close();
  EXPECT_EQ(rules(*cell).find("dnat"), std::string::npos) << rules(*cell);
}

TEST(NatDemo, MiniupnpdIsAskedButMapsNothing) {
  auto cell = theNet->addCell("igd", Nat::Easy, {PortMapping::Igd, "", 0});
  ASSERT_TRUE(cell.has_value()) << cell.error().text();
  auto core = startCore(*cell);
  ASSERT_TRUE(core);
  EXPECT_EQ(awaitNetwork(*core, "port_map", "no port mapping on this router", 60s),
            "no port mapping on this router");
  core->close();
  EXPECT_NE(readAll(cell->mapLog).find("SSDP M-SEARCH from " + cell->ip + ":"), std::string::npos)
      << readAll(cell->mapLog);
}

}  // namespace
}  // namespace qmr::netlab

int main(int argc, char** argv) {
  using namespace qmr::netlab;
  testing::InitGoogleTest(&argc, argv);
  if (::geteuid() != 0) {
    std::printf("qmr-nat-demo: needs root to create network namespaces; skipped\n");
    return 77;
  }
  for (const char* tool : {"ip", "nft", "turnserver", "dnsmasq", "miniupnpd", "bash"}) {
    if (NetLab::run({"sh", "-c", std::string("command -v ") + tool}) != 0) {
      std::printf("qmr-nat-demo: needs %s; skipped\n", tool);
      return 77;
    }
  }
  endLabOnSignals("qmr-nat-demo");
  auto lab = NetLab::createSegmented({}, {});
  if (!lab) {
    std::printf("qmr-nat-demo: cannot build the network lab here: %s\n",
                lab.error().text().c_str());
    return 77;
  }
  auto net = NatNet::create(**lab, qmr::defaultSTUNServers(), QMR_STUN_ASK);
  if (!net) {
    std::printf("qmr-nat-demo: the lab's internet: %s\n", net.error().text().c_str());
    return 1;
  }
  char dir[] = "/tmp/qmr-nat-demo-XXXXXX";
  if (!::mkdtemp(dir)) return 1;
  theDir = dir;
  theLab = lab->get();
  theNet = net->get();
  int rc = RUN_ALL_TESTS();
  (*lab)->close();
  (void)qmr::netlab::NetLab::run({"rm", "-rf", theDir});
  return rc;
}
