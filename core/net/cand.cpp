/*
 * Builds lists of connection candidates and converts single ones to and from JSON. addHostCands
 * takes this computer's addresses and addPredCands the ports that predictPorts expects next; both
 * append through addCand, which drops repeats and keeps the order of first arrival. The list
 * belongs to the caller and may already hold entries.
 */
#include "core/net/cand.h"

#include <arpa/inet.h>

#include <algorithm>

namespace qmr {
namespace {

std::string hostPort(const IP& ip, uint16_t port) {
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(ip.v4 ? AF_INET : AF_INET6, ip.bytes.data(), buf, sizeof buf);
  if (ip.v4) return std::string(buf) + ":" + std::to_string(port);
  return "[" + std::string(buf) + "]:" + std::to_string(port);
}

bool skipped(const IP& ip) {
  const auto& b = ip.bytes;
  if (ip.v4) {
    // The last test matches first bytes 224 to 239, the IPv4 multicast range.
    return b[0] == 127 || (b[0] == 169 && b[1] == 254) || (b[0] & 0xf0) == 224;
  }
  static constexpr uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // The mask keeps the top two bits of the second byte, so fe80 through febf count as link-local.
  return std::equal(b.begin(), b.end(), kLoopback) || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) ||
         b[0] == 0xff;
}

}  // namespace

void to_json(ordered_json& j, const Cand& c) { j = ordered_json{{"a", c.A}, {"t", c.T}}; }

Result<Cand> candFromJSON(const json& j) {
  if (!j.is_object()) return fail(Code::Invalid, "candidate: not an object");
  Cand c;
  // "a" is checked before "t", so an object with both wrong reports "a".
  for (auto [key, out] : {std::pair{"a", &c.A}, std::pair{"t", &c.T}}) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) {
      return fail(Code::Invalid, std::string("candidate: ") + key + ": not a string");
    }
    *out = it->get<std::string>();
  }
  return c;
}

void addCand(std::vector<Cand>& list, Cand c) {
  if (std::find(list.begin(), list.end(), c) == list.end()) list.push_back(std::move(c));
}

void addHostCands(std::vector<Cand>& list, const std::vector<IfAddr>& interfaces, uint16_t udpPort,
                  std::optional<uint16_t> tcpPort) {
  // The address alone decides here; the entry's `up` and `loopback` flags are not consulted.
  for (const auto& i : interfaces) {
    if (!i.addr) continue;
    IP ip = i.addr->unmapped();
    if (skipped(ip)) continue;
    addCand(list, {hostPort(ip, udpPort), ip.v4 ? "host" : "v6"});
    if (tcpPort) addCand(list, {hostPort(ip, *tcpPort), "tcp"});
  }
}

std::vector<uint16_t> predictPorts(const natInfo& n) {
  std::vector<uint16_t> out;
  if (n.Kind != NatKind::Hard || n.Ports.size() < 2) return out;
  // Plain int lets the sum pass 65535 without wrapping. After 65526 and 65530 the step is 4, so
  // 65534 is kept and 65538 and later are dropped.
  int last = n.Ports.back();
  int step = last - n.Ports[n.Ports.size() - 2];
  if (step < 1 || step > 16) return out;
  for (int k = 1; k <= 12; k++) {
    int port = last + k * step;
    if (port < 65536) out.push_back(uint16_t(port));
  }
  return out;
}

void addPredCands(std::vector<Cand>& list, const natInfo& n) {
  for (uint16_t port : predictPorts(n))
    addCand(list, {n.Public4 + ":" + std::to_string(port), "pred"});
}

}  // namespace qmr
