// qmr-pcp-router: a lab router's own PCP and NAT-PMP server: the tests' gateway responder
// serving the router's inside address on port 5351 and reporting its outside address, with each
// forward it grants backed by a real nftables dnat rule on the router, and the rule taken away
// when the forward is removed or its lifetime passes unrenewed. Runs inside the router's
// namespace as a lab process, until the lab ends it.
//
// Usage: qmr-pcp-router INSIDE-IP OUTSIDE-IP OUTSIDE-IFACE RULES-FILE [MAX-LIFETIME]
//   RULES-FILE    where it writes the ruleset it loads with `nft -f` (the lab's directory)
//   MAX-LIFETIME  the longest lifetime it grants, in seconds (default: what is asked)
// The rules live in table "ip qmrpcp", chain "pre", one per forward:
//   iifname "<OUTSIDE-IFACE>" udp dport <external port> dnat to <host>:<internal port>
// Prints "serving <address>" once it answers, then, as forwards come and go,
// "forward <proto> <external port> -> <host>:<port>" and "ended <proto> <external port>".
// Exit status 1 when it cannot serve or the first ruleset does not load; 2 for bad arguments.
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "core/base/sock_addr.h"
#include "tests/netlab/net_lab.h"
#include "tests/support/gateway_responder.h"

namespace qmr {
namespace {

class Rules {
 public:
  Rules(std::string outside, std::string file)
      : outside(std::move(outside)), file(std::move(file)) {}

  // Replaces the table by one holding a rule per live forward, in one transaction.
  bool load() {
    std::string text =
        "table ip qmrpcp\n"
        "flush table ip qmrpcp\n"
        "table ip qmrpcp {\n"
        "  chain pre {\n"
        "    type nat hook prerouting priority dstnat; policy accept;\n";
    for (const auto& [key, to] : live) {
      text += fmt::format("    iifname \"{}\" {} dport {} dnat to {}\n", outside, key.first,
                          key.second, to);
    }
    text += "  }\n}\n";
    std::ofstream(file, std::ios::trunc) << text;
    return netlab::NetLab::run({"nft", "-f", file}, false) == 0;
  }

  void change(const GatewayResponder::Forward& f, bool up) {
    std::pair<std::string, uint16_t> key{f.proto, f.extPort};
    if (up) {
      live[key] = f.client.str();
      std::printf("forward %s %u -> %s\n", f.proto.c_str(), unsigned(f.extPort),
                  f.client.str().c_str());
    } else {
      live.erase(key);
      std::printf("ended %s %u\n", f.proto.c_str(), unsigned(f.extPort));
    }
    if (!load()) std::printf("nft refused the rules\n");
    std::fflush(stdout);
  }

 private:
  const std::string outside;
  const std::string file;
  std::map<std::pair<std::string, uint16_t>, std::string> live;  // serving thread only
};

int run(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr,
                 "usage: qmr-pcp-router INSIDE-IP OUTSIDE-IP OUTSIDE-IFACE RULES-FILE "
                 "[MAX-LIFETIME]\n");
    return 2;
  }
  auto at = parseSockAddr(std::string(argv[1]) + ":5351");
  if (!at) {
    std::fprintf(stderr, "qmr-pcp-router: %s\n", at.error().text().c_str());
    return 2;
  }
  auto rules = std::make_shared<Rules>(argv[3], argv[4]);
  if (!rules->load()) {
    std::fprintf(stderr, "qmr-pcp-router: nft refused the empty ruleset\n");
    return 1;
  }
  auto server = GatewayResponder::start(
      *at, [rules](const GatewayResponder::Forward& f, bool up) { rules->change(f, up); });
  if (!server) {
    std::fprintf(stderr, "qmr-pcp-router: %s\n", server.error().text().c_str());
    return 1;
  }
  GatewayResponder::Knobs knobs;
  knobs.external = argv[2];
  if (argc == 6) knobs.maxLifetime = uint32_t(std::stoul(argv[5]));
  (*server)->setKnobs(knobs);
  std::printf("serving %s\n", (*server)->addr().str().c_str());
  std::fflush(stdout);

  // The responder's thread does the work; this one waits for the lab to end the process.
  for (;;) ::pause();
}

}  // namespace
}  // namespace qmr

int main(int argc, char** argv) { return qmr::run(argc, argv); }
