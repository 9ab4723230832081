// beacon_socket.h: the UDP socket LAN beacons go out from and come in on: IPv4, every local
// address, broadcasts allowed, address and port reuse set before binding (so several cores, or
// a core and a leftover socket of its last run, can share the beacon port).
//
// On Linux close(2) does not wake a thread blocked in recvfrom(2), and the descriptor number
// may be reused at once: recv waits in poll(2) on the socket and on an eventfd that close()
// writes, and the descriptor is closed only by the destructor, after the receiving loop ended.
//
// Owned by one lanNet. One thread receives, one sends; close() from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "core/base/error.h"
#include "core/base/fd.h"
#include "core/base/sock_addr.h"

namespace qmr {

// Sets SO_REUSEADDR, then SO_REUSEPORT, both at socket level with value 1, on `fd` (before it
// is bound). The first failure is returned: "setsockopt SO_REUSEADDR: <system text>" or
// "setsockopt SO_REUSEPORT: …" (Code::Io).
Result<> reuseAddr(int fd);

class BeaconSocket {
 public:
  // Opens the socket on 0.0.0.0:`port` (0: the system picks; read it back with port()).
  // Errors (Code::Io), prefixed "listen udp 0.0.0.0:<port>: ": the socket, reuseAddr, the
  // broadcast option, the bind ("Address already in use"), the eventfd.
  static Result<std::unique_ptr<BeaconSocket>> open(int port);
  ~BeaconSocket();
  BeaconSocket(const BeaconSocket&) = delete;
  BeaconSocket& operator=(const BeaconSocket&) = delete;

  uint16_t port() const { return boundPort; }

  struct Datagram {
    size_t size = 0;         // bytes placed in the buffer
    bool truncated = false;  // the datagram was longer than the buffer
    SockAddr from;
  };
  // Blocks until a datagram arrives and copies what fits into `buf`. Fails with errClosed once
  // close() was called (also while waiting), or Io for a failed read.
  Result<Datagram> recv(std::span<uint8_t> buf);
  // Sends one datagram without blocking (Io on failure: ENETUNREACH, EAGAIN, …).
  Result<> sendTo(const SockAddr& to, std::string_view bytes);

  // Wakes recv and makes every later call fail with errClosed. Idempotent; any thread.
  void close();

  struct Private {
    explicit Private() = default;
  };
  BeaconSocket(Private, Fd fd, Fd wake);

 private:
  Fd fd;    // closed only by the destructor
  Fd wake;  // eventfd written by close()
  std::atomic<bool> closed{false};
  uint16_t boundPort = 0;
};

}  // namespace qmr
