// sock_addr.h: socket addresses in and out of text, the way logs and paths show them:
// "127.0.0.1:5000", "[::1]:5000", "[fe80::1%eth0]:5000". An IPv4-mapped IPv6 address
// (::ffff:10.0.0.2, what a dual-stack listener reports for an IPv4 peer) prints as plain IPv4.
// Pure functions; no lock, no name resolution (every address the core dials is numeric).
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace qmr {

struct SockAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;  // 0: empty

  int family() const { return storage.ss_family; }
  // The port of an AF_INET or AF_INET6 address; 0 for others.
  uint16_t port() const;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
  // The printed form (see the top of this file). AF_UNIX: the path ("@name" for an abstract
  // one), "unix" when unnamed.
  std::string str() const;
};

// Parses "host:port" with a numeric host: "10.0.0.2:47781", "[::1]:0", "[fe80::1%lo]:80"
// (zone by interface name or number). Fails with Code::Invalid, message
// "address <text>: <reason>", reason one of "missing port in address",
// "missing ']' in address", "too many colons in address", "invalid port",
// "not a numeric IP address", "unknown zone".
Result<SockAddr> parseSockAddr(std::string_view hostPort);

// Copies what accept/getsockname/recvfrom filled in.
SockAddr sockAddrFrom(const sockaddr* sa, socklen_t len);

// An IPv4 or IPv4-mapped IPv6 address as plain IPv4 with the same port and no zone; any other
// address unchanged.
SockAddr normAddr(const SockAddr& a);
// The form a dual-stack socket sends to: IPv4 mapped into IPv6; others unchanged.
SockAddr mappedAddr(const SockAddr& a);

}  // namespace qmr
