// intruder.h: a process inside one lab namespace that sends, once a second until stopped,
// every kind of bad datagram to the beacon port: garbage (empty, one byte, oversized, invalid
// UTF-8, arrays, missing keys, bad ports, an overlong ID, another magic, another account) and
// forged beacons carrying a listed device's ID with the intruder's own address. Each round goes
// to the lab network's broadcast address and to each given host; the forged beacons also go to
// each host from each of the intruder's addresses outside the local-network ranges, which the
// receivers must drop by their source alone. Owned by the lab program.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/base/fd.h"

namespace qmr::netlab {

struct IntruderPlan {
  std::string ns;                   // the namespace it sends from
  std::string broadcast;            // "10.77.0.255"
  std::vector<std::string> hosts;   // "10.77.0.1", …
  int beaconPort = 0;               // where every datagram goes
  std::vector<std::string> forged;  // whole forged beacons, sent as they are
  std::string account;              // the account ID the garbage near-misses
  // Addresses of the intruder's own interface that are not local-network addresses
  // ("192.0.2.3", "100.64.0.3"); the forged beacons are also sent from each.
  std::vector<std::string> foreignSources;
};

class Intruder {
 public:
  static Result<Intruder> start(const IntruderPlan& plan);
  Intruder(Intruder&& o) noexcept
      : pid(std::exchange(o.pid, -1)), stopW(std::move(o.stopW)), roundsR(std::move(o.roundsR)) {}
  Intruder& operator=(Intruder&&) = delete;
  ~Intruder();

  // Stops the process and returns the number of rounds it sent.
  int stop();

 private:
  Intruder(pid_t pid, Fd stopWrite, Fd rounds)
      : pid(pid), stopW(std::move(stopWrite)), roundsR(std::move(rounds)) {}
  pid_t pid = -1;
  Fd stopW;    // closing it stops the process
  Fd roundsR;  // one byte per round sent
};

// The garbage datagrams one round sends (the forged beacons come on top).
std::vector<std::string> garbageDatagrams(const std::string& account);

}  // namespace qmr::netlab
