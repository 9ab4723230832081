/*
 * Turns the addresses that STUN servers reported into a verdict on the NAT, and converts that
 * verdict to and from JSON. classifyNAT records every distinct answer but judges only the IPv4
 * ones, comparing their text with the set localIPs builds, so both must print an address the same
 * way. The names of the kinds live in toText alone, and parseNatKind searches it in reverse.
 */
#include "core/net/nat_info.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "core/net/broadcast_targets.h"

namespace qmr {
namespace {

// The IPv4 address of an AF_INET or IPv4-mapped AF_INET6 address, or none.
std::optional<in_addr> v4Of(const SockAddr& a) {
  if (a.family() == AF_INET) return reinterpret_cast<const sockaddr_in*>(a.get())->sin_addr;
  if (a.family() == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(a.get());
    if (!IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) return std::nullopt;
    in_addr v4;
    std::memcpy(&v4, &in6->sin6_addr.s6_addr[12], 4);
    return v4;
  }
  return std::nullopt;
}

std::string dotted(const in_addr& a) {
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

}  // namespace

std::string_view toText(NatKind k) {
  switch (k) {
    case NatKind::None:
      return "";
    case NatKind::Unknown:
      return "unknown";
    case NatKind::Easy:
      return "easy";
    case NatKind::Hard:
      return "hard";
    case NatKind::Open:
      return "open";
  }
  return "";
}

std::optional<NatKind> parseNatKind(std::string_view text) {
  // A new kind must be added to this list too, or its own text would not parse.
  for (NatKind k : {NatKind::None, NatKind::Unknown, NatKind::Easy, NatKind::Hard, NatKind::Open}) {
    if (toText(k) == text) return k;
  }
  return std::nullopt;
}

void to_json(ordered_json& j, const natInfo& n) {
  j = ordered_json::object();
  j["kind"] = std::string(toText(n.Kind));
  if (!n.Public4.empty()) j["public4"] = n.Public4;
  if (!n.Ports.empty()) j["ports"] = n.Ports;
  if (!n.Srflx.empty()) j["srflx"] = n.Srflx;
}

Result<natInfo> natInfoFromJSON(const json& j) {
  if (!j.is_object()) return fail(Code::Invalid, "nat: not an object");
  natInfo n;
  auto text = [&](const char* key, std::string& out) -> Result<> {
    auto it = j.find(key);
    if (it == j.end()) return {};
    if (!it->is_string()) return fail(Code::Invalid, std::string("nat: ") + key + ": not a string");
    out = it->get<std::string>();
    return {};
  };
  std::string kind;
  if (auto r = text("kind", kind); !r) return r.error();
  // A missing "kind" leaves the text empty, which parses as None; only a text that names no kind
  // falls back to Unknown.
  n.Kind = parseNatKind(kind).value_or(NatKind::Unknown);
  if (auto r = text("public4", n.Public4); !r) return r.error();
  if (auto it = j.find("ports"); it != j.end()) {
    if (!it->is_array()) return fail(Code::Invalid, "nat: ports: not a list");
    for (const auto& p : *it) {
      auto v = jsonInt(p, 0, 65535);
      if (!v) return wrap("nat: ports", v.error());
      n.Ports.push_back(int(*v));
    }
  }
  if (auto it = j.find("srflx"); it != j.end()) {
    if (!it->is_array()) return fail(Code::Invalid, "nat: srflx: not a list");
    for (const auto& s : *it) {
      if (!s.is_string()) return fail(Code::Invalid, "nat: srflx: not a string");
      n.Srflx.push_back(s.get<std::string>());
    }
  }
  return n;
}

natInfo classifyNAT(std::vector<res> answers, const std::set<std::string>& local,
                    uint16_t socketPort, Time at) {
  // Server order decides which answer becomes v[0], and with it Public4 and the Open test below.
  std::stable_sort(answers.begin(), answers.end(),
                   [](const res& a, const res& b) { return a.i < b.i; });
  natInfo n;
  n.Kind = NatKind::Unknown;
  n.at = at;
  struct V4 {
    std::string ip;
    uint16_t port;
  };
  std::vector<V4> v;
  for (const auto& a : answers) {
    std::string text = a.addr.str();
    if (std::find(n.Srflx.begin(), n.Srflx.end(), text) == n.Srflx.end()) n.Srflx.push_back(text);
    if (auto ip = v4Of(a.addr)) v.push_back({dotted(*ip), a.addr.port()});
  }
  // With IPv6 answers only, the kind stays Unknown while Srflx still lists them.
  if (v.empty()) return n;

  n.Public4 = v[0].ip;
  n.Kind = NatKind::Easy;
  for (const auto& a : v) {
    n.Ports.push_back(a.port);
    // Comparing with the first answer is enough to find any difference: ports 40000, 40000, 40001
    // turn Hard at the third.
    if (a.ip != v[0].ip || a.port != v[0].port) n.Kind = NatKind::Hard;
  }
  // Runs after the loop so that Open overrides Hard, and before the single-answer rule so that one
  // matching answer is enough for Open.
  if (local.contains(v[0].ip) && v[0].port == socketPort) n.Kind = NatKind::Open;
  if (v.size() == 1 && n.Kind == NatKind::Easy) n.Kind = NatKind::Unknown;
  return n;
}

std::set<std::string> localIPs() {
  std::set<std::string> out;
  for (const auto& i : systemInterfaces()) {
    if (!i.addr) continue;
    IP ip = i.addr->unmapped();
    char buf[INET6_ADDRSTRLEN];
    if (inet_ntop(ip.v4 ? AF_INET : AF_INET6, ip.bytes.data(), buf, sizeof buf) != nullptr) {
      out.insert(buf);
    }
  }
  return out;
}

}  // namespace qmr
