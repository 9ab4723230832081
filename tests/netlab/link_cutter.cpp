/*
 * Cuts hosts off by running ip and nft inside them, while two sets record what is cut. Link
 * changes update their set after the command succeeds; blocks change theirs first, because each
 * host's whole table is regenerated from it.
 */
#include "tests/netlab/link_cutter.h"

#include <fmt/format.h>

#include <fstream>

namespace qmr::netlab {

Result<> LinkCutter::unplug(const std::string& host) {
  auto r = lab.exec(host, {"ip", "link", "set", lab.iface(host, 0), "down"});
  if (!r) return r.error();
  down.insert(host);
  return {};
}

Result<> LinkCutter::plug(const std::string& host) {
  auto r = lab.exec(host, {"ip", "link", "set", lab.iface(host, 0), "up"});
  if (!r) return r.error();
  down.erase(host);
  return {};
}

Result<> LinkCutter::block(const std::string& a, const std::string& b) {
  pairs.insert(ordered(a, b));
  if (auto r = writeRules(a); !r) return r;
  return writeRules(b);
}

Result<> LinkCutter::unblock(const std::string& a, const std::string& b) {
  pairs.erase(ordered(a, b));
  if (auto r = writeRules(a); !r) return r;
  return writeRules(b);
}

Result<> LinkCutter::restoreAll() {
  Result<> first;
  // Later failures are dropped, but the remaining hosts are still restored.
  auto keep = [&](Result<> r) {
    if (!r && first) first = std::move(r);
  };
  // Iterates over a copy, since plug erases from the set.
  for (auto host : std::set<std::string>(down)) keep(plug(host));
  auto was = pairs;
  // Must precede the rewrites, so that each script only deletes the table.
  pairs.clear();
  std::set<std::string> hosts;
  for (const auto& [a, b] : was) {
    hosts.insert(a);
    hosts.insert(b);
  }
  for (const auto& h : hosts) keep(writeRules(h));
  return first;
}

Result<> LinkCutter::writeRules(const std::string& host) {
  std::string from;
  for (const auto& [a, b] : pairs) {
    // For host "b", pairs (a,b) and (b,c) yield the addresses of a and c.
    const std::string* other = a == host ? &b : b == host ? &a : nullptr;
    if (other == nullptr) continue;
    from += (from.empty() ? "" : ", ") + lab.host(*other).ip;
  }
  // Declaring the table first makes the delete succeed whether or not it existed.
  std::string script = "table inet qmrcut\ndelete table inet qmrcut\n";
  // nft applies a file as one transaction, so the old table gives way to the new without a gap.
  if (!from.empty()) {
    script += fmt::format(
        "table inet qmrcut {{\n  chain in {{\n    type filter hook input priority 0; policy "
        "accept;\n    ip saddr {{ {} }} drop\n  }}\n}}\n",
        from);
  }
  std::string file = lab.dir() + "/nft-" + host + ".rules";
  {
    // Leaving this scope closes the file, flushing it before nft reads it.
    std::ofstream out(file, std::ios::trunc);
    out << script;
    if (!out) return fail(Code::Io, "write " + file);
  }
  auto r = lab.exec(host, {"nft", "-f", file});
  if (!r) return r.error();
  return {};
}

}  // namespace qmr::netlab
