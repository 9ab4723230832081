/*
 * Builds a small routed internet out of lab hosts, then hangs numbered cells off it. Creation lays
 * out the routers and the server host first, then starts the STUN and DNS servers, and finally
 * adds a cell of its own to ask them until they reply. Later cells go through the same path.
 * Server names and addresses share one index, and a single running counter gives each cell its
 * address blocks. A failed step returns at once and leaves what was already added in the lab.
 */
#include "tests/netlab/nat_net.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>

#include "core/base/fd.h"

namespace qmr::netlab {
namespace {

// "host:port" split at the last colon (the STUN names are never IPv6 literals).
std::pair<std::string, std::string> splitName(const std::string& hostPort) {
  size_t colon = hostPort.rfind(':');
  if (colon == std::string::npos) return {hostPort, ""};
  return {hostPort.substr(0, colon), hostPort.substr(colon + 1)};
}

// Every server answered: each "server" line of qmr-stun-ask's output ends in an address.
bool allAnswered(const std::string& out, size_t servers) {
  size_t answered = 0;
  size_t at = 0;
  while ((at = out.find("server ", at)) != std::string::npos) {
    size_t end = out.find('\n', at);
    std::string line = out.substr(at, end - at);
    if (!line.ends_with(" -")) answered++;
    at = end;
  }
  return answered == servers;
}

}  // namespace

Result<> awaitText(const std::string& path, const std::string& text,
                   std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  // IN_NONBLOCK is what lets the drain loop below end: once the queue is empty, read returns -1
  // instead of blocking.
  Fd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!watch) return sysError("inotify_init1");
  // Watched before the first read, so a line written in between still wakes the wait.
  if (::inotify_add_watch(watch.get(), path.c_str(), IN_MODIFY) < 0) {
    return sysError("inotify_add_watch " + path);
  }
  std::string seen;
  for (;;) {
    // The whole file is read again each round, so text that arrives split over two writes is still
    // found.
    std::ifstream in(path);
    seen.assign(std::istreambuf_iterator<char>(in), {});
    if (seen.find(text) != std::string::npos) return {};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    // Checked after the read, so the file is looked at once even with a zero limit, and once more
    // after poll times out.
    if (left.count() <= 0) break;
    pollfd p{watch.get(), POLLIN, 0};
    if (::poll(&p, 1, int(left.count())) > 0) {
      char events[4096];
      // Drained before the next read of the file: a write after the drain queues a new event, so
      // none is slept through.
      while (::read(watch.get(), events, sizeof events) > 0) {
      }
    }
  }
  return fail(Code::Unavailable,
              fmt::format("no \"{}\" in {} within {} ms: {}", text, path, limit.count(), seen));
}

Result<std::unique_ptr<NatNet>> NatNet::create(NetLab& lab, std::vector<std::string> stunNames,
                                               std::string stunAsk) {
  // Server k gets 203.0.113.(10 + k), so 40 servers end at .49, below the name server's .53 and
  // inside the /25.
  if (stunNames.size() > 40) return fail(Code::Invalid, "at most 40 STUN servers");
  auto net = std::make_unique<NatNet>(lab, std::move(stunNames), std::move(stunAsk));
  if (auto r = net->build(); !r) return r.error();
  if (auto r = net->startServers(); !r) return r.error();
  return net;
}

Result<> NatNet::build() {
  for (const char* h : {"t1", "t2", "srv"}) {
    if (auto r = lab.addHost(h); !r) return r;
  }
  auto core = lab.addNetwork({{"t1", "203.0.113.249/30"}, {"t2", "203.0.113.250/30"}});
  if (!core) return core.error();
  auto site = lab.addNetwork({{"t2", "203.0.113.1/25"}, {"srv", "203.0.113.10/25"}});
  if (!site) return site.error();
  // Starts at 1 because the first server's address, .10, came with the network above.
  for (size_t k = 1; k < names.size(); k++) {
    if (auto r = lab.addAddress("srv", fmt::format("203.0.113.{}/25", 10 + k)); !r) return r;
  }
  if (auto r = lab.addAddress("srv", nameserver() + "/25"); !r) return r;
  // The braced list runs all the calls before the loop looks at the first result; the error
  // returned is the first in list order. The routes come after both networks because Linux refuses
  // a next hop it cannot reach.
  for (auto r :
       {lab.forward("t1"), lab.forward("t2"), lab.route("t1", "203.0.113.0/25", "203.0.113.250"),
        lab.route("t2", "192.0.2.0/24", "203.0.113.249"),
        lab.route("t2", "198.51.100.0/24", "203.0.113.249"),
        lab.route("srv", "default", "203.0.113.1")}) {
    if (!r) return r;
  }
  return {};
}

Result<> NatNet::startServers() {
  std::vector<std::string> dns = {"dnsmasq",
                                  "--keep-in-foreground",
                                  "--conf-file=/dev/null",
                                  "--no-resolv",
                                  "--no-hosts",
                                  "--bind-interfaces",
                                  "--listen-address=" + nameserver(),
                                  "--user=root",
                                  "--pid-file=" + lab.dir() + "/dnsmasq.pid",
                                  "--log-facility=-",
                                  "--log-queries"};
  for (size_t k = 0; k < names.size(); k++) {
    auto [host, port] = splitName(names[k]);
    std::string ip = fmt::format("203.0.113.{}", 10 + k);
    addresses.push_back(ip + ":" + port);
    dns.push_back("--address=/" + host + "/" + ip);
    // Each server gets its own log, pid and database file, so instances sharing the lab's
    // directory do not overwrite one another's.
    std::string tag = fmt::format("{}/stun-{}", lab.dir(), k + 1);
    auto pid = lab.startProcess(
        "srv",
        {"turnserver", "--stun-only", "--listening-ip=" + ip, "--listening-port=" + port,
         "--no-cli", "--no-tls", "--no-dtls", "--no-software-attribute", "--simple-log",
         "--log-file=" + tag + ".turn.log", "--pidfile=" + tag + ".pid", "--userdb=" + tag + ".db"},
        tag + ".out");
    if (!pid) return wrap("start coturn", pid.error());
  }
  // Started after the loop, which appends one --address argument per STUN name.
  auto pid = lab.startProcess("srv", dns, lab.dir() + "/dnsmasq.log");
  if (!pid) return wrap("start dnsmasq", pid.error());

  // Takes cell number 1, so the caller's first cell is number 2.
  auto probe = addCell("probe", Nat::None);
  if (!probe) return probe.error();
  // The servers take a moment to bind; nothing signals when they have, so ask until they
  // answer (each ask waits for its replies).
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::string last;
  // The deadline is tested only between asks, so the last one may run past it. A failed ask is
  // retried too, and its error is kept for the final message.
  while (std::chrono::steady_clock::now() < until) {
    auto out = ask("probe");
    if (out && allAnswered(*out, names.size())) return {};
    last = out ? *out : out.error().text();
  }
  return fail(Code::Unavailable, "the lab's STUN and DNS servers do not answer: " + last);
}

Result<NatCell> NatNet::addCell(const std::string& name, Nat nat) {
  return addCell(name, nat, CellOptions{});
}

Result<NatCell> NatNet::addCell(const std::string& name, Nat nat, const CellOptions& options) {
  if (options.transit != "t1" && options.transit != "t2") {
    return fail(Code::Invalid, "no transit router " + options.transit);
  }
  // Taken before the range checks, so a cell that fails from here on still uses up its number and
  // no address block is handed out twice.
  int c = ++cells;
  if (c > 63) return fail(Code::Invalid, "at most 63 cells");
  if (nat == Nat::None && c > 31)
    return fail(Code::Invalid, "a cell without NAT must be among the first 31");
  NatCell cell{name, name + "-r", nat, "", "", "", "", ""};
  if (auto r = lab.addHost(cell.name); !r) return r.error();
  if (auto r = lab.addHost(cell.router); !r) return r.error();
  const std::string& transit = options.transit;
  std::string transitSide = fmt::format("192.0.2.{}", 4 * c + 1);
  cell.publicIP = fmt::format("192.0.2.{}", 4 * c + 2);
  auto outside =
      lab.addNetwork({{transit, transitSide + "/30"}, {cell.router, cell.publicIP + "/30"}});
  if (!outside) return outside.error();
  if (transit == "t2") {
    // t2 sends the documentation ranges to t1 by default; a t2 cell is a longer prefix.
    if (auto r = lab.route("t1", fmt::format("192.0.2.{}/30", 4 * c), "203.0.113.250"); !r) {
      return r.error();
    }
  }
  std::string gateway;
  if (nat == Nat::None) {
    gateway = fmt::format("198.51.100.{}", 8 * c + 1);
    cell.ip = fmt::format("198.51.100.{}", 8 * c + 2);
    std::string hostNet = fmt::format("198.51.100.{}/29", 8 * c);
    if (auto r = lab.route(transit, hostNet, cell.publicIP); !r) return r.error();
    if (transit == "t2") {
      if (auto r = lab.route("t1", hostNet, "203.0.113.250"); !r) return r.error();
    }
  } else {
    gateway = fmt::format("10.{}.0.1", c);
    cell.ip = fmt::format("10.{}.0.2", c);
  }
  std::string prefix = nat == Nat::None ? "/29" : "/24";
  auto inside = lab.addNetwork({{cell.router, gateway + prefix}, {cell.name, cell.ip + prefix}});
  if (!inside) return inside.error();
  for (auto r : {lab.forward(cell.router), lab.route(cell.router, "default", transitSide),
                 lab.route(cell.name, "default", gateway), lab.useResolver(cell.name, nameserver()),
                 lab.useResolver(cell.router, nameserver())}) {
    if (!r) return r.error();
  }
  cell.gateway = gateway;
  cell.outside = lab.iface(cell.router, *outside);
  if (nat != Nat::None) {
    if (auto r = lab.masquerade(cell.router, *outside, nat == Nat::Hard); !r) return r.error();
  } else {
    // Replaced only now, after the route to the host has used the router's address.
    cell.publicIP = cell.ip;
  }
  if (options.portMapping != PortMapping::None) {
    if (auto r = startPortMapping(cell, *inside, options); !r) return r.error();
  }
  return cell;
}

// Reads the cell's gateway, publicIP and outside, so addCell calls it last. `cells` still holds
// this cell's number, which makes the uuid differ per router.
Result<> NatNet::startPortMapping(NatCell& cell, int inside, const CellOptions& options) {
  std::string base = fmt::format("{}/{}", lab.dir(), cell.router);
  cell.mapLog = base + ".portmap.log";
  std::vector<std::string> argv;
  std::string ready;
  if (options.portMapping == PortMapping::Pcp) {
    argv = {options.pcpRouter, cell.gateway, cell.publicIP, cell.outside, base + ".nft"};
    // Zero leaves the argument off.
    if (options.maxLifetime > 0) argv.push_back(std::to_string(options.maxLifetime));
    ready = "serving ";
  } else {
    // Port 0: the HTTP port is the system's pick, found through SSDP. The lease file and pid
    // file stay in the lab's directory; the permissions let the lab's inside ranges map.
    std::ofstream(base + ".miniupnpd.conf", std::ios::trunc)
        << "ext_ifname=" << cell.outside << "\n"
        << "listening_ip=" << lab.iface(cell.router, inside) << "\n"
        << "port=0\n"
           "enable_natpmp=yes\n"
           "enable_upnp=yes\n"
           "secure_mode=yes\n"
           "system_uptime=yes\n"
        << fmt::format("uuid=7e57ce11-0000-4000-8000-{:012}\n", cells) << "lease_file=" << base
        << ".leases\n"
        << "allow 1024-65535 10.0.0.0/8 1024-65535\n"
           "allow 1024-65535 198.51.100.0/24 1024-65535\n"
           "deny 0-65535 0.0.0.0/0 0-65535\n";
    // The temporary stream above is flushed and closed at its semicolon, before miniupnpd opens
    // the file.
    argv = {"miniupnpd", "-d", "-f", base + ".miniupnpd.conf", "-P", base + ".miniupnpd.pid"};
    ready = "Listening for NAT-PMP/PCP traffic";
  }
  auto pid = lab.startProcess(cell.router, argv, cell.mapLog);
  if (!pid) return wrap("start " + argv[0], pid.error());
  // The log must exist by now, since awaitText cannot watch a missing path.
  return awaitText(cell.mapLog, ready, std::chrono::seconds(10));
}

Result<std::string> NatNet::ask(const std::string& host, std::vector<std::string> servers) {
  std::vector<std::string> argv = {stunAsk};
  for (const auto& s : servers.empty() ? names : servers) argv.push_back(s);
  return lab.exec(host, argv);
}

}  // namespace qmr::netlab
