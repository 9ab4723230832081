// net_lab.h: a small isolated network for one run of a network-lab program: one network
// namespace holding a bridge, and one namespace per host, each joined to the bridge by a veth
// pair, with addresses from 10.77.0.0/24, the loopback interface up and no route anywhere else
// (nothing in it reaches the machine's own networks). Names carry a per-run tag, so runs never
// collide; interface names stay within the kernel's 15 characters.
//
// Segments: a lab may instead join its hosts by several bridges (createSegmented, addSegment),
// segment N on its own 10.77.N.0/24. A host may sit on several segments, one interface on each;
// no host forwards between them, so two hosts reach each other only when they share a segment.
// A segment may be added while programs run in the hosts: they see a new interface come up.
//
// Routed networks: hosts may also be added later (addHost), joined by networks with addresses
// the caller chooses (addNetwork), forward between their interfaces (forward), route (route),
// translate addresses on one interface with nftables (masquerade), run programs of their own
// (startProcess) and take their DNS resolver from /etc/netns/<namespace>/resolv.conf
// (useResolver), which `ip netns exec` mounts over /etc/resolv.conf.
//
// Clean-up never depends on this process ending well: create() first starts a janitor process
// that waits for this process to go (normal exit, a signal, even SIGKILL: its pipe closes),
// then kills whatever still runs in the run's namespaces (every namespace named with its tag,
// also those added later), deletes them (which removes the veth pairs), removes their
// /etc/netns directories and the run's directory. close() does the same at once and waits.
//
// Uses iproute2's `ip`. Needs root. One NetLab per process; not thread-safe.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/base/error.h"

namespace qmr::netlab {

// Starts `argv` inside the network namespace `ns` (through `ip netns exec`) with `in`, `out`
// and `err` as its standard input, output and error. The child's pid, or fork's error.
Result<pid_t> spawnInNamespace(const std::string& ns, const std::vector<std::string>& argv, int in,
                               int out, int err);

struct LabHost {
  std::string name;  // "alpha"
  std::string ns;    // "qmrlan-1f2e3d-alpha"
  std::string ip;    // "10.77.0.1": its address on the first segment that joined it ("" none)
};

class NetLab {
 public:
  // Makes the run directory (under /tmp), the bridge namespace and one namespace per host
  // name, numbered 10.77.0.1, .2, … in order. On failure whatever was made is removed again.
  static Result<std::unique_ptr<NetLab>> create(const std::vector<std::string>& hosts);
  // Makes the run directory, the bridge namespace and one namespace per host on no segment,
  // then adds each of `segments` in order (numbered 1, 2, …, see addSegment).
  static Result<std::unique_ptr<NetLab>> createSegmented(
      const std::vector<std::string>& hosts, const std::vector<std::vector<std::string>>& segments);
  ~NetLab();
  NetLab(const NetLab&) = delete;
  NetLab& operator=(const NetLab&) = delete;

  const std::vector<LabHost>& hosts() const { return all; }
  const LabHost& host(const std::string& name) const;
  const std::string& bridgeNamespace() const { return brNs; }
  const std::string& bridgeName() const { return br; }
  const std::string& dir() const { return runDir; }  // removed with the lab
  const std::string& tag() const { return runTag; }

  // Gives host `name` one more address on its lab interface ("192.0.2.3/24"): an address no
  // device should take beacons from, for an intruder to send from.
  Result<> addAddress(const std::string& name, const std::string& cidr);

  // Adds a segment joining the named hosts: a new bridge, numbered one above the highest so
  // far (N), and an interface on it in each host, addressed 10.77.N.1, .2, … in the order
  // given, with its directed broadcast. Its number, or the first step's error (hosts already
  // joined stay joined).
  Result<int> addSegment(const std::vector<std::string>& members);
  // Host `name`'s address on segment `segment`, "" when it is not on it.
  std::string address(const std::string& name, int segment) const;

  // Adds a host namespace (loopback up, on no segment) after the lab was made.
  Result<> addHost(const std::string& name);
  // Adds a network joining hosts with the addresses given ("198.51.100.2/24"), in order: a
  // new bridge and one interface in each. Its segment number (shared with addSegment), or
  // the first step's error. Up to 999 networks and 1296 hosts.
  Result<int> addNetwork(const std::vector<std::pair<std::string, std::string>>& members);
  // Host `name`'s interface on segment `segment` inside its namespace, "" when none.
  std::string iface(const std::string& name, int segment) const;
  // Lets host `name` forward IPv4 between its interfaces.
  Result<> forward(const std::string& name);
  // Adds a route in host `name`: `to` ("default", "203.0.113.0/24") through `via`.
  Result<> route(const std::string& name, const std::string& to, const std::string& via);
  // Source NAT on what host `name` sends out of its interface on `segment`: nftables
  // `masquerade` (one public port per inside socket, whatever the destination: an "easy"
  // NAT) or, with `random`, `masquerade random` (a new random port per destination: "hard").
  Result<> masquerade(const std::string& name, int segment, bool random);
  // Makes `nameserver` host `name`'s only resolver, for programs started through
  // `ip netns exec` (spawnInNamespace, startProcess).
  Result<> useResolver(const std::string& name, const std::string& nameserver);
  // Starts `argv` in host `name`'s namespace with no input and its output and errors
  // appended to `logPath`; close() (or the janitor) ends it. Its pid.
  Result<pid_t> startProcess(const std::string& name, const std::vector<std::string>& argv,
                             const std::string& logPath);
  // Runs `argv` in host `name`'s namespace and waits: what it wrote to standard output, or
  // the failure ("`…` failed (status N)", Code::Unavailable) with its output in the message.
  Result<std::string> exec(const std::string& name, const std::vector<std::string>& argv);

  // Removes everything now and waits for the janitor. Idempotent.
  void close();

  // Runs `argv` (argv[0] looked up in PATH) and waits: its exit status, -1 when it could not
  // run. Output goes to this process's standard error only when `quiet` is false.
  static int run(const std::vector<std::string>& argv, bool quiet = true);

  struct Private {
    explicit Private() = default;
  };
  explicit NetLab(Private) {}

 private:
  Result<> build(const std::vector<std::string>& names, bool oneSegment);
  size_t index(const std::string& name) const;  // all.size() when there is no such host
  Result<> startJanitor();
  static Result<std::unique_ptr<NetLab>> make(const std::vector<std::string>& hosts,
                                              bool oneSegment);
  // One veth pair from host `i` to `bridge`, addressed `cidr` ("10.77.1.2/24") on segment `n`.
  Result<> join(size_t i, int n, const std::string& bridge, const std::string& inner,
                const std::string& outer, const std::string& cidr);

  std::string runTag;
  std::string runDir;
  std::string brNs;
  std::string br;
  std::vector<LabHost> all;
  std::vector<std::string> ifaces;  // each host's first interface inside its namespace, as `all`
  // segment number -> host name -> its address there
  std::map<int, std::map<std::string, std::string>> segments;
  // segment number -> host name -> its interface there
  std::map<int, std::map<std::string, std::string>> segIfaces;
  std::vector<pid_t> started;  // startProcess's children, ended and reaped by close()
  pid_t janitor = -1;
  int janitorPipe = -1;  // write end; closing it starts the clean-up
};

// For a program that builds a lab: ignores SIGPIPE, and on SIGINT, SIGTERM or SIGHUP prints
// "<program>: interrupted; removing the network lab" and ends by the signal's default action,
// after which the lab's janitor removes everything. Call once, before the lab is made.
void endLabOnSignals(const char* program);

}  // namespace qmr::netlab
