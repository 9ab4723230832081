// nat_net.h: an internet inside a NetLab, for tests and demos that need real NATs and real
// STUN servers. Two transit routers, "t1" and "t2", carry every packet between the sites:
//
//   cell host -- cell router --(192.0.2.0/24, a /30 each)-- t1 --(203.0.113.248/30)-- t2
//                                                                                      |
//                         "srv" 203.0.113.0/25: three STUN servers and the DNS server --+
//
// A cell may hang off t2 instead (CellOptions::transit): between a cell on t1 and one on t2
// lie two transit routers, so a datagram sent with TTL 3 dies in transit before it reaches the
// other cell's router. Between two cells on the same transit router there is only one.
//
// A cell is one host behind its own router. The router forwards and, for an easy or hard
// NAT, masquerades on its outside interface (nftables `masquerade` / `masquerade random`);
// behind a NAT the host has 10.<cell>.0.2/24, behind none it has a public address of its own
// in 198.51.100.<8·cell>/29 that t1 routes to the router. Only documentation ranges are
// outside the NATs and no route leads to the machine's own networks.
//
// The servers: one coturn (`turnserver --stun-only`) per STUN server name, each on its own
// address, and one dnsmasq that knows only those names (no upstream, no hosts file) and is
// every lab host's resolver through /etc/netns/<namespace>/resolv.conf. They run in "srv"
// and end with the lab.
//
// Port mapping: a cell's router may also answer the core's port mapper on its inside address,
// as a lab process in its namespace: the tests' PCP/NAT-PMP responder (qmr-pcp-router), which
// backs each forward it grants with a real nftables dnat rule (table "ip qmrpcp", chain "pre")
// and removes the rule with the forward or at its expiry; or miniupnpd as a real UPnP IGD (its
// own NAT-PMP/PCP on too) with a generated configuration, no system service. miniupnpd refuses to
// forward while its outside address is a reserved one, as every address here is: it answers
// SSDP and SOAP but maps nothing.
//
// Built on one NetLab (one per process); not thread-safe. Up to 63 cells, cells without NAT
// only among the first 31.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "tests/netlab/net_lab.h"

namespace qmr::netlab {

enum class Nat { None, Easy, Hard };

// What answers port-mapping requests at a cell's router.
enum class PortMapping { None, Pcp, Igd };

struct CellOptions {
  PortMapping portMapping = PortMapping::None;
  std::string pcpRouter;       // Pcp: the qmr-pcp-router program
  uint32_t maxLifetime = 0;    // Pcp: the longest lifetime granted, in seconds (0: as asked)
  std::string transit = "t1";  // the transit router the cell's router hangs off: "t1" or "t2"
};

struct NatCell {
  std::string name;    // "easy": the host; its router is "easy-r"
  std::string router;  // "easy-r"
  Nat nat = Nat::None;
  std::string ip;        // the host's own address: "10.2.0.2", or "198.51.100.18" behind no NAT
  std::string publicIP;  // what servers see: the router's outside address, or `ip`
  std::string gateway;   // the router's inside address: the host's default gateway
  std::string outside;   // the router's outside interface, in its namespace
  std::string mapLog;    // the port-mapping server's output ("" when there is none)
};

class NatNet {
 public:
  // Builds t1, t2 and "srv" in `lab` (which must outlive this), starts one STUN server per
  // entry of `stunNames` ("host:port", at most 40) and the DNS server answering those names,
  // and waits (up to 20 s) until every server answers through the DNS name, asked with
  // `stunAsk` (the qmr-stun-ask program) from a cell without NAT made for the purpose ("probe").
  static Result<std::unique_ptr<NatNet>> create(NetLab& lab, std::vector<std::string> stunNames,
                                                std::string stunAsk);

  // Adds cell `name` (its host "name", its router "name-r"). Its description, or the first
  // failed step.
  Result<NatCell> addCell(const std::string& name, Nat nat);
  // The same, with a port-mapping server on the router, started and answering (up to 10 s)
  // before this returns, and the router on the transit router the options name (Code::Invalid,
  // "no transit router X", for any but "t1" and "t2").
  Result<NatCell> addCell(const std::string& name, Nat nat, const CellOptions& options);

  const std::vector<std::string>& stunNames() const { return names; }
  // "203.0.113.10:3478", … in the order of stunNames.
  const std::vector<std::string>& stunAddresses() const { return addresses; }
  std::string nameserver() const { return "203.0.113.53"; }

  // Runs qmr-stun-ask in `host` asking `servers` (default: stunNames) from one UDP socket.
  Result<std::string> ask(const std::string& host, std::vector<std::string> servers = {});

  NatNet(NetLab& lab, std::vector<std::string> names, std::string stunAsk)
      : lab(lab), names(std::move(names)), stunAsk(std::move(stunAsk)) {}

 private:
  Result<> build();
  Result<> startServers();
  Result<> startPortMapping(NatCell& cell, int inside, const CellOptions& options);

  NetLab& lab;  // the caller's; outlives this
  std::vector<std::string> names;
  std::vector<std::string> addresses;
  std::string stunAsk;
  int cells = 0;
};

// Waits until the file at `path` (which must exist) holds `text`, waking on each write to it:
// a lab process's output announcing that it is ready. Unavailable, with what the file held,
// when `limit` passes first.
Result<> awaitText(const std::string& path, const std::string& text,
                   std::chrono::milliseconds limit);

}  // namespace qmr::netlab
