/*
 * Opens a UDP socket and lets one thread wait on it until another ends the wait. The socket is
 * non-blocking, so recv tries to read first and sleeps in poll only when nothing is queued. The
 * closed flag says that the socket has ended, and the eventfd only gets a sleeping recv to look at
 * that flag.
 */
#include "core/net/beacon_socket.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace qmr {

Result<> reuseAddr(int fd) {
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return sysError("setsockopt SO_REUSEADDR");
  }
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
    return sysError("setsockopt SO_REUSEPORT");
  }
  return {};
}

BeaconSocket::BeaconSocket(Private, Fd sock, Fd wakeFd)
    : fd(std::move(sock)), wake(std::move(wakeFd)) {
  // With port 0 the kernel picks the number at bind, so it is read back here; if that fails,
  // boundPort stays 0.
  SockAddr a;
  a.len = sizeof a.storage;
  if (::getsockname(fd.get(), a.get(), &a.len) == 0) boundPort = a.port();
}

BeaconSocket::~BeaconSocket() = default;

Result<std::unique_ptr<BeaconSocket>> BeaconSocket::open(int port) {
  std::string what = "listen udp 0.0.0.0:" + std::to_string(port);
  // Checked before the cast to uint16_t below, which would turn 65536 into 0 and bind a port of
  // the system's choice.
  if (port < 0 || port > 65535) return fail(Code::Invalid, what + ": invalid port");
  Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!sock) return sysError(what);
  if (auto r = reuseAddr(sock.get()); !r) return wrap(what, std::move(r.error()));
  int one = 1;
  if (::setsockopt(sock.get(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0) {
    return sysError(what + ": setsockopt SO_BROADCAST");
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    return sysError(what);
  }
  Fd w(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!w) return sysError(what + ": eventfd");
  return std::make_unique<BeaconSocket>(Private(), std::move(sock), std::move(w));
}

Result<BeaconSocket::Datagram> BeaconSocket::recv(std::span<uint8_t> buf) {
  for (;;) {
    if (closed.load()) return errClosed;
    Datagram d;
    // The kernel reads this as the room available and overwrites it with the address length, so it
    // is set before each call.
    d.from.len = sizeof d.from.storage;
    // MSG_TRUNC makes the kernel report the datagram's whole length, so an oversized one is
    // known as such instead of passing for its first bytes.
    ssize_t n = ::recvfrom(fd.get(), buf.data(), buf.size(), MSG_TRUNC, d.from.get(), &d.from.len);
    if (n >= 0) {
      // With a 64-byte buffer, a 65-byte datagram gives n = 65, hence truncated and size 64. An n
      // of 0 is an empty datagram, not an end.
      d.truncated = size_t(n) > buf.size();
      d.size = d.truncated ? buf.size() : size_t(n);
      return d;
    }
    int err = errno;
    if (err == EINTR) continue;
    if (closed.load()) return errClosed;
    if (err != EAGAIN && err != EWOULDBLOCK) return sysError("read udp", err);
    // close() leaves `wake` signalled for good: nothing to consume.
    pollfd p[2] = {{fd.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return sysError("read udp: poll");
  }
}

Result<> BeaconSocket::sendTo(const SockAddr& to, std::string_view bytes) {
  if (closed.load()) return errClosed;
  ssize_t n =
      ::sendto(fd.get(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL, to.get(), to.len);
  if (n < 0) return sysError("write udp " + to.str());
  return {};
}

void BeaconSocket::close() {
  // The flag is set before the eventfd is written, so a recv woken by it finds closed at the top
  // of its loop.
  if (closed.exchange(true)) return;
  uint64_t one = 1;
  ssize_t n = ::write(wake.get(), &one, sizeof one);
  (void)n;
}

}  // namespace qmr
