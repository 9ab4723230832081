/*
 * Finds the default IPv4 gateway and the local address used to reach it. defaultGateway reads the
 * whole route file, parseRouteTable picks the best row, and the result becomes a socket address
 * with the gateway port. localIPToward takes such an address and asks the kernel which source
 * address it would choose.
 */
#include "core/portmap/gateway.h"

#include <arpa/inet.h>
#include <net/route.h>
#include <sys/socket.h>

#include <charconv>
#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

#include "core/base/fd.h"
#include "core/portmap/mapper.h"

namespace qmr {
namespace {

// A run of spaces or tabs counts as one separator, so padded columns give no empty fields. The
// views point into line and are valid only as long as its text.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Accepts the text only if all of it is a number that fits T: "0000000G" stops at the G and is
// refused.
template <class T>
bool number(std::string_view text, int base, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::optional<in_addr> parseRouteTable(std::string_view table) {
  std::optional<in_addr> best;
  uint32_t bestMetric = std::numeric_limits<uint32_t>::max();
  bool header = true;
  while (!table.empty()) {
    size_t nl = table.find('\n');
    std::string_view line = table.substr(0, nl);
    // A last line without a newline is still parsed; the table then becomes empty and the loop
    // ends.
    table = nl == std::string_view::npos ? std::string_view() : table.substr(nl + 1);
    if (header) {  // "Iface Destination Gateway Flags RefCnt Use Metric Mask ..."
      header = false;
      continue;
    }
    auto f = fields(line);
    // The mask, f[7], is the last column read, so eight fields are enough.
    if (f.size() < 8) continue;
    uint32_t dest = 0, gw = 0, flags = 0, metric = 0, mask = 0;
    if (!number(f[1], 16, dest) || !number(f[2], 16, gw) || !number(f[3], 16, flags) ||
        !number(f[6], 10, metric) || !number(f[7], 16, mask)) {
      continue;
    }
    if (dest != 0 || mask != 0) continue;
    // Both bits must be set, and others are ignored: flags 0003 and 0013 pass, 0001 and 0002 do
    // not.
    if ((flags & (RTF_UP | RTF_GATEWAY)) != (RTF_UP | RTF_GATEWAY)) continue;
    // Using >= keeps the first of equal metrics: rows with 600, 100 and 100 give the second.
    // Testing best first lets a row with the largest possible metric qualify too.
    if (best && metric >= bestMetric) continue;
    in_addr a{};
    a.s_addr = gw;  // already in network order: the kernel printed the raw value
    best = a;
    bestMetric = metric;
  }
  return best;
}

std::optional<SockAddr> defaultGateway(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  auto gw = parseRouteTable(text.str());
  if (!gw) return std::nullopt;
  SockAddr out;
  auto* sin = reinterpret_cast<sockaddr_in*>(&out.storage);
  sin->sin_family = AF_INET;
  sin->sin_addr = *gw;
  sin->sin_port = htons(kGatewayPort);
  out.len = sizeof(sockaddr_in);
  return out;
}

std::optional<IP16> localIPToward(const SockAddr& gateway) {
  if (gateway.family() != AF_INET) return std::nullopt;
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::nullopt;
  // Connecting a UDP socket makes the kernel choose a route and a source address, which
  // getsockname then reads.
  if (::connect(fd.get(), gateway.get(), gateway.len) != 0) return std::nullopt;
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    return std::nullopt;
  }
  if (local.ss_family != AF_INET) return std::nullopt;
  return mapped4(reinterpret_cast<const sockaddr_in*>(&local)->sin_addr);
}

}  // namespace qmr
