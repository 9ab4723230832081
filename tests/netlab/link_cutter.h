// link_cutter.h: cuts in a lab's network while programs run in it, for the random sync test.
// Two kinds: a host unplugged (its lab interface down: the host sees its link go, as when a
// cable is pulled or Wi-Fi drops) and a pair of hosts that silently stop hearing each other
// (each drops the other's packets on input with nftables, in a table of its own, while both
// still reach everyone else, so a third device may carry their traffic). Everything is undone
// by restoreAll. Uses the lab's hosts on its first segment; one thread.
#pragma once

#include <set>
#include <string>
#include <utility>

#include "core/base/error.h"
#include "tests/netlab/net_lab.h"

namespace qmr::netlab {

class LinkCutter {
 public:
  explicit LinkCutter(NetLab& lab) : lab(lab) {}  // `lab` outlives this

  Result<> unplug(const std::string& host);
  Result<> plug(const std::string& host);
  bool unplugged(const std::string& host) const { return down.contains(host); }
  Result<> block(const std::string& a, const std::string& b);
  Result<> unblock(const std::string& a, const std::string& b);
  bool blocked(const std::string& a, const std::string& b) const {
    return pairs.contains(ordered(a, b));
  }
  // Plugs every host in and lifts every block; the first failure.
  Result<> restoreAll();

 private:
  static std::pair<std::string, std::string> ordered(const std::string& a, const std::string& b) {
    return a < b ? std::pair{a, b} : std::pair{b, a};
  }
  // Rewrites `host`'s table from `pairs`.
  Result<> writeRules(const std::string& host);

  NetLab& lab;
  std::set<std::string> down;
  std::set<std::pair<std::string, std::string>> pairs;  // each pair once, smaller name first
};

}  // namespace qmr::netlab
