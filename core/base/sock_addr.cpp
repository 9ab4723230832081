/*
 * Turns socket addresses into text and back, and switches IPv4 addresses between their plain and
 * IPv6-mapped forms. Parsing first cuts the text into host, port and zone, then lets inet_pton
 * fill a zeroed sockaddr_storage; printing branches on the stored family. New addresses get their
 * length last, after family, port and address bytes are in place, and a failed parse returns an
 * error instead of a partial address. Ports and IPv4 bytes stay in network order inside the
 * storage, so conversions between forms copy them as they are.
 */
#include "core/base/sock_addr.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <charconv>
#include <cstring>

namespace qmr {
namespace {

bool isMappedV4(const in6_addr& a) {
  static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a.s6_addr, prefix, 12) == 0;
}

Error bad(std::string_view text, const char* reason) {
  return fail(Code::Invalid, "address " + std::string(text) + ": " + reason);
}

// Takes the address in network order but the port in host order, so callers apply ntohs first.
std::string formatV4(const in_addr& a, uint16_t port) {
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(port);
}

}  // namespace

uint16_t SockAddr::port() const {
  if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
  if (family() == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  }
  return 0;
}

std::string SockAddr::str() const {
  if (len == 0) return "";
  if (family() == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(&storage);
    return formatV4(in->sin_addr, ntohs(in->sin_port));
  }
  if (family() == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      in_addr v4;
      std::memcpy(&v4, &in6->sin6_addr.s6_addr[12], 4);
      return formatV4(v4, ntohs(in6->sin6_port));
    }
    char buf[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    std::string out = "[";
    out += buf;
    if (in6->sin6_scope_id != 0) {
      char name[IF_NAMESIZE];
      out += '%';
      // An interface may have gone since the address was recorded; its number is printed then, a
      // form parseSockAddr also accepts.
      if (if_indextoname(in6->sin6_scope_id, name) != nullptr) {
        out += name;
      } else {
        out += std::to_string(in6->sin6_scope_id);
      }
    }
    out += "]:" + std::to_string(ntohs(in6->sin6_port));
    return out;
  }
  if (family() == AF_UNIX) {
    auto* un = reinterpret_cast<const sockaddr_un*>(&storage);
    // The path's extent comes from len, because an abstract name starts with a NUL and a path need
    // not end in one. A len covering just the family leaves zero bytes, which means unnamed.
    size_t pathLen =
        len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
    if (pathLen == 0) return "unix";
    if (un->sun_path[0] == '\0') return "@" + std::string(un->sun_path + 1, pathLen - 1);
    // The length may count the terminating NUL, so strnlen stops there, or at pathLen when there
    // is none.
    return std::string(un->sun_path, strnlen(un->sun_path, pathLen));
  }
  return "unknown address family " + std::to_string(family());
}

Result<SockAddr> parseSockAddr(std::string_view text) {
  std::string_view host;
  std::string_view portText;
  bool bracketed = false;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return bad(text, "missing ']' in address");
    // The end test comes first so that "[::1]" does not index past the text; "[::1]80" fails on
    // the second half.
    if (close + 1 == text.size() || text[close + 1] != ':') {
      return bad(text, "missing port in address");
    }
    host = text.substr(1, close - 1);
    portText = text.substr(close + 2);
    bracketed = true;
  } else {
    // Splitting at the last colon leaves any earlier one in the host: "::1:80" gives host "::1",
    // refused below as ambiguous without brackets. Stray brackets are checked before that, so
    // "::1]:80" reports the bracket and not the colons.
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return bad(text, "missing port in address");
    host = text.substr(0, colon);
    portText = text.substr(colon + 1);
    if (host.find_first_of("[]") != std::string_view::npos) {
      return bad(text, "missing ']' in address");
    }
    if (host.find(':') != std::string_view::npos) return bad(text, "too many colons in address");
  }

  unsigned port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // from_chars takes no sign for an unsigned value and may stop early, so the end pointer must
  // reach the end of the text ("8o" stops at the 'o'). Parsing into an unsigned rather than a
  // uint16_t lets 65536 be seen and refused by the range test.
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() ||
      port > 65535) {
    return bad(text, "invalid port");
  }

  SockAddr out;
  std::string zone;
  if (bracketed) {
    size_t pct = host.find('%');
    if (pct != std::string_view::npos) {
      zone = std::string(host.substr(pct + 1));
      host = host.substr(0, pct);
    }
  }
  // inet_pton needs a NUL-terminated string, which a slice of the input is not.
  std::string hostStr(host);
  if (!bracketed) {
    auto* in = reinterpret_cast<sockaddr_in*>(&out.storage);
    if (inet_pton(AF_INET, hostStr.c_str(), &in->sin_addr) != 1) {
      return bad(text, "not a numeric IP address");
    }
    in->sin_family = AF_INET;
    in->sin_port = htons(uint16_t(port));
    out.len = sizeof(sockaddr_in);
    return out;
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
  if (inet_pton(AF_INET6, hostStr.c_str(), &in6->sin6_addr) != 1) {
    return bad(text, "not a numeric IP address");
  }
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(uint16_t(port));
  if (!zone.empty()) {
    // The name is tried first and a decimal index second. Zero is refused in both cases, since it
    // stands for no interface.
    unsigned index = if_nametoindex(zone.c_str());
    if (index == 0) {
      auto [zend, zec] = std::from_chars(zone.data(), zone.data() + zone.size(), index);
      if (zec != std::errc() || zend != zone.data() + zone.size() || index == 0) {
        return bad(text, "unknown zone");
      }
    }
    in6->sin6_scope_id = index;
  }
  out.len = sizeof(sockaddr_in6);
  return out;
}

SockAddr sockAddrFrom(const sockaddr* sa, socklen_t len) {
  SockAddr out;
  if (sa == nullptr || len == 0) return out;
  // Socket calls can report a length larger than the buffer they filled; clamping keeps the copy
  // inside both storage and len's valid range.
  if (len > socklen_t(sizeof out.storage)) len = sizeof out.storage;
  std::memcpy(&out.storage, sa, len);
  out.len = len;
  return out;
}

SockAddr normAddr(const SockAddr& a) {
  if (a.family() == AF_INET) {
    // Built field by field from zeroes instead of copied, so padding bytes and length come out the
    // same for the same IPv4 address and port, whichever form it arrived in.
    SockAddr out;
    auto* in = reinterpret_cast<sockaddr_in*>(out.get());
    const auto* src = reinterpret_cast<const sockaddr_in*>(a.get());
    in->sin_family = AF_INET;
    in->sin_port = src->sin_port;
    in->sin_addr = src->sin_addr;
    out.len = sizeof(sockaddr_in);
    return out;
  }
  if (a.family() == AF_INET6) {
    const auto* src = reinterpret_cast<const sockaddr_in6*>(a.get());
    if (!isMappedV4(src->sin6_addr)) return a;
    SockAddr out;
    auto* in = reinterpret_cast<sockaddr_in*>(out.get());
    in->sin_family = AF_INET;
    in->sin_port = src->sin6_port;
    std::memcpy(&in->sin_addr, src->sin6_addr.s6_addr + 12, 4);
    out.len = sizeof(sockaddr_in);
    return out;
  }
  return a;
}

SockAddr mappedAddr(const SockAddr& a) {
  if (a.family() != AF_INET) return a;
  const auto* src = reinterpret_cast<const sockaddr_in*>(a.get());
  SockAddr out;
  auto* in6 = reinterpret_cast<sockaddr_in6*>(out.get());
  in6->sin6_family = AF_INET6;
  in6->sin6_port = src->sin_port;
  in6->sin6_addr.s6_addr[10] = 0xff;
  in6->sin6_addr.s6_addr[11] = 0xff;
  std::memcpy(in6->sin6_addr.s6_addr + 12, &src->sin_addr, 4);
  out.len = sizeof(sockaddr_in6);
  return out;
}

}  // namespace qmr
