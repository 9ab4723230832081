// The core's port mapper against real routers of the lab's internet: one whose PCP server backs
// each forward with an nftables dnat rule, and miniupnpd as a real UPnP IGD. The mapper runs in
// a lab host (qmr-port-map-ask) and finds its router as the core does: the default gateway from
// the routing table, SSDP multicast for UPnP. Nothing it sends goes past the router: the transit
// router counts every PCP, NAT-PMP and SSDP packet that reaches it, and must count none.
//
// Needs root, iproute2, nftables and miniupnpd; exits 77 (skipped) without them. One lab for the
// whole binary, with no STUN servers (the mapper's host reports the public address itself).
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/base/fd.h"
#include "tests/netlab/nat_net.h"

namespace qmr::netlab {
namespace {

using namespace std::chrono_literals;

NetLab* theLab = nullptr;
NatNet* theNet = nullptr;

// qmr-port-map-ask running in a lab host, read line by line, every read bounded.
class Asker {
 public:
  static Result<std::unique_ptr<Asker>> start(const std::string& host,
                                              const std::vector<std::string>& args) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return sysError("pipe");
    if (::pipe2(out, O_CLOEXEC) != 0) return sysError("pipe");
    Fd inRead(in[0]), inWrite(in[1]), outRead(out[0]), outWrite(out[1]);
    std::vector<std::string> argv = {QMR_PORT_MAP_ASK};
    argv.insert(argv.end(), args.begin(), args.end());
    auto pid = spawnInNamespace(theLab->host(host).ns, argv, inRead.get(), outWrite.get(), 2);
    if (!pid) return pid.error();
    auto a = std::make_unique<Asker>();
    a->pid = *pid;
    a->in = std::move(inWrite);
    a->out = std::move(outRead);
    return a;
  }
  ~Asker() {
    if (pid > 0) ::kill(pid, SIGKILL);
    reap();
  }

  // The lines up to "ready", by their first word (the last of each; log lines are kept whole
  // under "log").
  Result<std::map<std::string, std::string>> report() {
    std::map<std::string, std::string> got;
    for (;;) {
      auto l = line(15s);
      if (!l) return l.error();
      if (*l == "ready") return got;
      size_t space = l->find(' ');
      std::string first = l->substr(0, space);
      std::string rest = space == std::string::npos ? "" : l->substr(space + 1);
      if (first == "gateway" || first == "port" || first == "status" || first == "udp") {
        got[first] = rest;
      } else if (first == "igd") {
        got["igd"] += rest + "\n";
      } else {
        got["log"] += *l + "\n";
      }
    }
  }
  // The first line that starts with `prefix`.
  Result<std::string> await(const std::string& prefix, std::chrono::milliseconds limit) {
    for (;;) {
      auto l = line(limit);
      if (!l) return l.error();
      if (l->starts_with(prefix)) return l;
    }
  }
  // Tells it to close its mapper and waits for it to end.
  Result<> close() {
    if (::write(in.get(), "\n", 1) != 1) return sysError("write");
    auto closed = await("closed", 10s);
    if (!closed) return closed.error();
    reap();
    return {};
  }

 private:
  Result<std::string> line(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = pending.find('\n'); nl != std::string::npos) {
        std::string l = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return fail(Code::Unavailable, "no line in time after: " + seen);
      pollfd p{out.get(), POLLIN, 0};
      if (::poll(&p, 1, int(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(out.get(), buf, sizeof buf);
      if (n <= 0) return fail(Code::Unavailable, "qmr-port-map-ask ended after: " + seen);
      pending.append(buf, size_t(n));
      seen.append(buf, size_t(n));
    }
  }
  void reap() {
    if (pid <= 0) return;
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
  }

  pid_t pid = -1;
  Fd in, out;
  std::string pending, seen;
};

// Counts, at the transit router t1 (every cell's only way out), the packets of the protocols the
// mapper speaks to its router: PCP and NAT-PMP (port 5351) and SSDP (port 1900, its multicast
// group). Made fresh per test.
class EscapeCounter {
 public:
  EscapeCounter() {
    std::string file = theLab->dir() + "/escape.nft";
    std::ofstream(file, std::ios::trunc) << "table ip qmrescape\n"
                                            "flush table ip qmrescape\n"
                                            "table ip qmrescape {\n"
                                            "  chain in {\n"
                                            "    type filter hook prerouting priority raw;\n"
                                            "    udp dport { 1900, 5351 } counter\n"
                                            "    ip daddr 239.255.255.250 counter\n"
                                            "  }\n"
                                            "}\n";
    auto r = theLab->exec("t1", {"nft", "-f", file});
    EXPECT_TRUE(r.has_value()) << r.error().text();
  }
  std::string counters() {
    auto r = theLab->exec("t1", {"nft", "list", "chain", "ip", "qmrescape", "in"});
    return r ? *r : r.error().text();
  }
  // Both counters still at zero.
  bool nothing() {
    std::string c = counters();
    int zeros = 0;
    for (size_t at = 0; (at = c.find("counter packets 0 bytes 0", at)) != std::string::npos; at++) {
      zeros++;
    }
    return zeros == 2;
  }
};

std::string rules(const NatCell& cell) {
  auto r = theLab->exec(cell.router, {"nft", "list", "table", "ip", "qmrpcp"});
  return r ? *r : r.error().text();
}

TEST(PortMapLab, PcpRouterForwardsThroughARealDnatRuleUntilClosed) {
  EscapeCounter escape;
  auto cell = theNet->addCell("pcp", Nat::Easy, {PortMapping::Pcp, QMR_PCP_ROUTER, 0});
  ASSERT_TRUE(cell.has_value()) << cell.error().text();
  auto asker = Asker::start(cell->name, {"--public4", cell->publicIP});
  ASSERT_TRUE(asker.has_value()) << asker.error().text();
  auto got = (*asker)->report();
  ASSERT_TRUE(got.has_value()) << got.error().text();
  auto& r = *got;
  EXPECT_EQ(r["gateway"], cell->gateway + ":5351");
  EXPECT_EQ(r["status"], "pcp");
  std::string port = r["port"];
  EXPECT_EQ(r["udp"], cell->publicIP + ":" + port);
  EXPECT_NE(r["log"].find(
                fmt::format("port mapping: udp {} -> {}:{} via pcp", port, cell->publicIP, port)),
            std::string::npos)
      << r["log"];

  std::string rule =
      fmt::format("iifname \"{}\" udp dport {} dnat to {}:{}", cell->outside, port, cell->ip, port);
  EXPECT_NE(rules(*cell).find(rule), std::string::npos) << rules(*cell);
  // The forward is real: a datagram from the lab's internet to the router's outside address
  // reaches the mapper's socket behind the NAT.
  auto sent = theLab->exec(
      "srv", {"bash", "-c", fmt::format("echo through >/dev/udp/{}/{}", cell->publicIP, port)});
  ASSERT_TRUE(sent.has_value()) << sent.error().text();
  auto arrived = (*asker)->await("datagram ", 10s);
  ASSERT_TRUE(arrived.has_value()) << arrived.error().text();
  EXPECT_TRUE(arrived->starts_with("datagram through from 203.0.113.")) << *arrived;

  auto closed = (*asker)->close();
  ASSERT_TRUE(closed.has_value()) << closed.error().text();
  // The mapper's close waits for the removal, and the router takes the rule away before it
  // answers it.
  EXPECT_EQ(rules(*cell).find("dnat"), std::string::npos) << rules(*cell);
  EXPECT_TRUE(escape.nothing()) << escape.counters();
}

TEST(PortMapLab, PcpForwardEndsAtTheRouterWhenItsLifetimePasses) {
  auto cell = theNet->addCell("lease", Nat::Easy, {PortMapping::Pcp, QMR_PCP_ROUTER, 1});
  ASSERT_TRUE(cell.has_value()) << cell.error().text();
  auto asker = Asker::start(cell->name, {});
  ASSERT_TRUE(asker.has_value()) << asker.error().text();
  auto got = (*asker)->report();
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ((*got)["status"], "pcp");
  std::string port = (*got)["port"];
  auto ended = awaitText(cell->mapLog, "ended udp " + port, 10s);
  ASSERT_TRUE(ended.has_value()) << ended.error().text();
  EXPECT_EQ(rules(*cell).find("dnat"), std::string::npos) << rules(*cell);
  auto closed = (*asker)->close();
  EXPECT_TRUE(closed.has_value()) << closed.error().text();
}

TEST(PortMapLab, MiniupnpdIsFoundBySsdpButMapsNothing) {
  EscapeCounter escape;
  auto cell = theNet->addCell("igd", Nat::Easy, {PortMapping::Igd, "", 0});
  ASSERT_TRUE(cell.has_value()) << cell.error().text();
  auto asker = Asker::start(cell->name, {"--igd", "--public4", cell->publicIP});
  ASSERT_TRUE(asker.has_value()) << asker.error().text();
  auto got = (*asker)->report();
  ASSERT_TRUE(got.has_value()) << got.error().text();
  auto& r = *got;
  EXPECT_EQ(r["gateway"], cell->gateway + ":5351");
  // Discovery found the router's IGD, on its inside address.
  EXPECT_NE(r["igd"].find("http://" + cell->gateway + ":"), std::string::npos) << r["igd"];
  // It refuses every method while its outside address is a reserved one.
  EXPECT_EQ(r["status"], "no port mapping on this router");
  EXPECT_EQ(r["udp"], "-");
  EXPECT_EQ(r["log"], "");
  auto closed = (*asker)->close();
  ASSERT_TRUE(closed.has_value()) << closed.error().text();
  // Every method asked it, from the host: PCP, NAT-PMP, SSDP, then SOAP on the IGD found.
  std::ifstream in(cell->mapLog);
  std::string log((std::istreambuf_iterator<char>(in)), {});
  for (const std::string& asked :
       {"PCP request received from " + cell->ip + ":", "NAT-PMP request received from " + cell->ip,
        "SSDP M-SEARCH from " + cell->ip + ":", std::string("#GetExternalIPAddress")}) {
    EXPECT_NE(log.find(asked), std::string::npos) << asked << " in:\n" << log;
  }
  auto all = theLab->exec(cell->router, {"nft", "list", "ruleset"});
  ASSERT_TRUE(all.has_value()) << all.error().text();
  EXPECT_EQ(all->find("dnat"), std::string::npos) << *all;
  EXPECT_TRUE(escape.nothing()) << escape.counters();
}

}  // namespace
}  // namespace qmr::netlab

int main(int argc, char** argv) {
  using namespace qmr::netlab;
  testing::InitGoogleTest(&argc, argv);
  if (::geteuid() != 0) {
    std::printf("port_map_lab_test: needs root to create network namespaces; skipped\n");
    return 77;
  }
  for (const char* tool : {"ip", "nft", "dnsmasq", "miniupnpd", "bash"}) {
    if (NetLab::run({"sh", "-c", std::string("command -v ") + tool}) != 0) {
      std::printf("port_map_lab_test: needs %s; skipped\n", tool);
      return 77;
    }
  }
  endLabOnSignals("port_map_lab_test");
  auto lab = NetLab::createSegmented({}, {});
  if (!lab) {
    std::printf("port_map_lab_test: cannot build the network lab here: %s\n",
                lab.error().text().c_str());
    return 77;
  }
  auto net = NatNet::create(**lab, {}, QMR_STUN_ASK);
  if (!net) {
    std::printf("port_map_lab_test: the lab's internet: %s\n", net.error().text().c_str());
    return 1;
  }
  theLab = lab->get();
  theNet = net->get();
  int rc = RUN_ALL_TESTS();
  (*lab)->close();
  return rc;
}
