/*
 * Implements a connection over a non-blocking IPv4 loopback socket, plus the listener and dial
 * function that create it. Reads and writes loop: copy the deadline under the mutex, then try the
 * socket without blocking and wait in short polls, so a deadline moved or a close made by another
 * thread is noticed. The mutex guards just the flag and the deadlines and is never held during a
 * wait or transfer.
 */
#include "tests/interop/loopback_tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

namespace qmr {
namespace {

using namespace std::chrono_literals;

constexpr auto kSlice = 20ms;  // how stale a moved deadline may be seen

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Waits until `fd` is ready for `events`, or the slice ends; true when ready.
bool pollSlice(int fd, short events, Time deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - realClock().now());
  // At least 1 ms, so a remainder cut to 0 doesn't spin; 5 ms left waits 5, 3 s left waits 20.
  // Callers check the deadline themselves.
  int ms = int(std::clamp<int64_t>(left.count(), 1, kSlice.count()));
  pollfd p{fd, events, 0};
  // A hang-up or socket error also counts as ready; the caller's next socket call then reports it.
  // A failed poll looks like an expired slice.
  return ::poll(&p, 1, ms) > 0;
}

class TcpConn final : public Conn {
 public:
  explicit TcpConn(Fd f) : fd(std::move(f)) {
    // Small writes go out at once instead of waiting for earlier data to be acknowledged.
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~TcpConn() override { close(); }

  Result<size_t> read(std::span<uint8_t> buf) override {
    // A zero-length recv could return 0, which below means the end of the stream.
    if (buf.empty()) return size_t{0};
    for (;;) {
      Time deadline;
      {
        std::lock_guard g(m);
        if (closed) return errClosed;
        deadline = readDeadline;
      }
      if (realClock().now() >= deadline) return errTimeout;
      if (!pollSlice(fd.get(), POLLIN, deadline)) continue;
      ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), MSG_DONTWAIT);
      // Our own shutdown makes recv return 0 too; checking the flag first tells a local close from
      // the peer's end of stream.
      if (isClosed()) return errClosed;
      if (n > 0) return size_t(n);
      if (n == 0) return errEOF;
      if (errno == EAGAIN || errno == EINTR) continue;
      return sysError("read");
    }
  }

  // Returns success only once all of `data` is handed to the kernel; on an error or timeout, a
  // leading part may already have been sent.
  Result<> write(std::span<const uint8_t> data) override {
    while (!data.empty()) {
      Time deadline;
      {
        std::lock_guard g(m);
        if (closed) return errClosed;
        deadline = writeDeadline;
      }
      if (realClock().now() >= deadline) return errTimeout;
      ssize_t n = ::send(fd.get(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        data = data.subspan(size_t(n));
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) return sysError("write");
      // The result doesn't matter: the loop checks the state again and retries the send either
      // way.
      pollSlice(fd.get(), POLLOUT, deadline);
    }
    return {};
  }

  void close() override {
    std::lock_guard g(m);
    if (closed) return;
    // The descriptor stays open until the object is destroyed, so a thread still inside poll or
    // recv can't hit a reused descriptor number.
    closed = true;
    ::shutdown(fd.get(), SHUT_RDWR);  // wakes both directions; the descriptor goes with us
  }

  void setReadDeadline(Time t) override {
    std::lock_guard g(m);
    readDeadline = t;
  }
  void setWriteDeadline(Time t) override {
    std::lock_guard g(m);
    writeDeadline = t;
  }
  Clock& clock() override { return realClock(); }
  std::string localAddr() const override { return name(::getsockname); }
  std::string remoteAddr() const override { return name(::getpeername); }

 private:
  bool isClosed() {
    std::lock_guard g(m);
    return closed;
  }
  // `get` is getsockname or getpeername, which share a signature; "?" stands for an address that
  // can't be had, as when the peer is gone.
  std::string name(int (*get)(int, sockaddr*, socklen_t*)) const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (get(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return "?";
    char host[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a.sin_port));
  }

  Fd fd;
  std::mutex m;  // test code: below every lock of the core
  bool closed = false;
  Time readDeadline = kNoDeadline;
  Time writeDeadline = kNoDeadline;
};

}  // namespace

Result<LoopbackListener> LoopbackListener::open() {
  LoopbackListener l;
  l.fd = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!l.fd) return sysError("socket");
  auto a = loopback(0);
  if (::bind(l.fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return sysError("bind");
  if (::listen(l.fd.get(), 16) != 0) return sysError("listen");
  // Bound with port 0, so the port the kernel chose has to be read back into `a`.
  socklen_t len = sizeof a;
  ::getsockname(l.fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  l.boundPort = ntohs(a.sin_port);
  return l;
}

Result<std::shared_ptr<Conn>> LoopbackListener::accept(Time deadline) {
  for (;;) {
    // Tried before the deadline check, so a connection already queued is accepted even at a past
    // deadline.
    int c = ::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c >= 0) return std::shared_ptr<Conn>(std::make_shared<TcpConn>(Fd(c)));
    if (errno != EAGAIN && errno != EINTR) return sysError("accept");
    if (realClock().now() >= deadline) return errTimeout;
    pollSlice(fd.get(), POLLIN, deadline);
  }
}

Result<std::shared_ptr<Conn>> dialLoopback(uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return sysError("socket");
  auto a = loopback(port);
  // The socket is still blocking here, so connect returns with the outcome rather than "in
  // progress"; it turns non-blocking afterwards, as accepted sockets are from the start.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    return sysError("connect");
  int flags = ::fcntl(fd.get(), F_GETFL);
  ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
  return std::shared_ptr<Conn>(std::make_shared<TcpConn>(std::move(fd)));
}

}  // namespace qmr
