#include "core/base/tcp_conn.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "core/base/context.h"
#include "core/base/mutex.h"
#include "core/base/sock_addr.h"

namespace qmr {
namespace {

Result<Fd> makeEventFd() {
  int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return sysError("eventfd");
  return Fd(fd);
}

// Makes a waiter's poll return. Never blocks: a saturated counter is just as readable.
void signal(const Fd& fd) {
  uint64_t one = 1;
  ssize_t n = ::write(fd.get(), &one, sizeof one);
  (void)n;
}

void drain(const Fd& fd) {
  uint64_t value;
  ssize_t n = ::read(fd.get(), &value, sizeof value);
  (void)n;
}

// Waits until `fd` reports `events` (or an error or hang-up) or `waker` is signalled, then
// consumes the signal. The caller re-checks its state either way: whoever signals changed that
// state first, so a signal consumed here is never one the next check would miss.
Result<> waitFor(int fd, short events, const Fd& waker) {
  pollfd p[2] = {{fd, events, 0}, {waker.get(), POLLIN, 0}};
  while (::poll(p, 2, -1) < 0) {
    if (errno != EINTR) return sysError("poll");
  }
  if (p[1].revents & POLLIN) drain(waker);
  return {};
}

bool isTcp(int fd) {
  int domain = 0;
  socklen_t len = sizeof domain;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0) return false;
  return domain == AF_INET || domain == AF_INET6;
}

std::string localOf(int fd) {
  SockAddr a;
  a.len = sizeof a.storage;
  if (::getsockname(fd, a.get(), &a.len) != 0) return "";
  return a.str();
}

std::string remoteOf(int fd) {
  SockAddr a;
  a.len = sizeof a.storage;
  if (::getpeername(fd, a.get(), &a.len) != 0) return "";
  return a.str();
}

// The eventfds a blocked read or write waits on besides the socket. One per direction, because
// each waiter consumes its signals: a shared one could be drained by the reader while the
// writer still needed it. Shared with the deadline timers, which may fire after the Conn is
// gone.
struct Wakers {
  Fd read;
  Fd write;
};

class TcpConn final : public Conn {
 public:
  TcpConn(Fd sock, std::shared_ptr<const Wakers> w, Clock& clock, bool tcp)
      : fd(std::move(sock)),
        wakers(std::move(w)),
        clk(clock),
        kind(tcp ? "tcp" : "unix"),
        local(localOf(fd.get())),
        remote(remoteOf(fd.get())) {}

  ~TcpConn() override {
    Timer r, w;
    {
      Lock l(mu);
      r = readSide.timer;
      w = writeSide.timer;
    }
    r.stop();
    w.stop();
  }

  Result<size_t> read(std::span<uint8_t> buf) override {
    for (;;) {
      if (closed.load()) return errClosed;
      if (expired(readSide)) return errTimeout;
      if (buf.empty()) return size_t{0};
      // After a short read the socket was empty: wait first rather than fail a recv.
      if (drained) {
        drained = false;
        auto w = waitFor(fd.get(), POLLIN, wakers->read);
        if (!w) return w.error();
        continue;
      }
      ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
      if (n > 0) {
        drained = size_t(n) < buf.size();
        return size_t(n);
      }
      if (n == 0) return closed.load() ? errClosed : errEOF;
      int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        auto w = waitFor(fd.get(), POLLIN, wakers->read);
        if (!w) return w.error();
        continue;
      }
      if (closed.load()) return errClosed;
      return sysError("read " + kind + " " + local + "->" + remote, err);
    }
  }

  Result<> write(std::span<const uint8_t> data) override {
    for (;;) {
      if (closed.load()) return errClosed;
      if (expired(writeSide)) return errTimeout;
      if (data.empty()) return {};
      ssize_t n = ::send(fd.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n >= 0) {
        data = data.subspan(size_t(n));
        continue;
      }
      int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        auto w = waitFor(fd.get(), POLLOUT, wakers->write);
        if (!w) return w.error();
        continue;
      }
      if (closed.load()) return errClosed;
      return sysError("write " + kind + " " + local + "->" + remote, err);
    }
  }

  void close() override {
    if (closed.exchange(true)) return;
    // Sends our end of stream and makes a poll on the socket return; the descriptor itself
    // stays open until the destructor.
    ::shutdown(fd.get(), SHUT_RDWR);
    signal(wakers->read);
    signal(wakers->write);
  }

  void setReadDeadline(Time t) override { setDeadline(readSide, t, wakers->read); }
  void setWriteDeadline(Time t) override { setDeadline(writeSide, t, wakers->write); }

  Clock& clock() override { return clk; }
  std::string localAddr() const override { return local; }
  std::string remoteAddr() const override { return remote; }

  int socket() const { return fd.get(); }

 private:
  struct Side {
    Time deadline = kNoDeadline;
    Timer timer;  // signals the side's waker at `deadline`
  };

  bool expired(const Side& side) {
    Time d;
    {
      Lock l(mu);
      d = side.deadline;
    }
    return d != kNoDeadline && clk.now() >= d;
  }

  void setDeadline(Side& side, Time t, const Fd& waker) {
    Timer old;
    {
      Lock l(mu);
      side.deadline = t;
      old = side.timer;
      side.timer = Timer();
      if (t != kNoDeadline && clk.now() < t) {
        // The timer holds the wakers, not the Conn: it may fire after the Conn is gone.
        bool isRead = &waker == &wakers->read;
        side.timer =
            clk.afterFunc(t, [w = wakers, isRead] { signal(isRead ? w->read : w->write); });
      }
    }
    old.stop();
    signal(waker);  // a blocked call re-checks against the new deadline
  }

  Fd fd;  // closed only by the destructor
  std::shared_ptr<const Wakers> wakers;
  Clock& clk;              // outlives the Conn (see connFromFd)
  const std::string kind;  // "tcp" or "unix", for error texts
  const std::string local;
  const std::string remote;
  std::atomic<bool> closed{false};
  bool drained = false;  // reader only: the last read took less than it asked for

  Mutex mu{"leaf"};
  Side readSide QMR_GUARDED_BY(mu);
  Side writeSide QMR_GUARDED_BY(mu);
};

Result<std::shared_ptr<Conn>> wrapSocket(Fd sock, Clock& clock) {
  bool tcp = isTcp(sock.get());
  if (tcp) {
    int one = 1;
    if (::setsockopt(sock.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
      return sysError("set TCP_NODELAY");
    }
  }
  auto r = makeEventFd();
  if (!r) return r.error();
  auto w = makeEventFd();
  if (!w) return w.error();
  auto wakers = std::make_shared<const Wakers>(Wakers{std::move(*r), std::move(*w)});
  return std::shared_ptr<Conn>(
      std::make_shared<TcpConn>(std::move(sock), std::move(wakers), clock, tcp));
}

}  // namespace

Result<std::shared_ptr<Conn>> connFromFd(Fd fd, Clock& clock) {
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    return sysError("make socket non-blocking");
  }
  return wrapSocket(std::move(fd), clock);
}

bool noDelayForTest(Conn& c) {
  auto* t = dynamic_cast<TcpConn*>(&c);
  if (t == nullptr) return false;
  int value = 0;
  socklen_t len = sizeof value;
  if (::getsockopt(t->socket(), IPPROTO_TCP, TCP_NODELAY, &value, &len) != 0) return false;
  return value != 0;
}

Result<std::shared_ptr<Conn>> dialTcpAddress(std::string_view address, Time deadline, Clock& clock,
                                             Context* stop) {
  std::string what = "dial tcp " + std::string(address);
  auto addr = parseSockAddr(address);
  if (!addr) return wrap("dial tcp", std::move(addr.error()));
  if (stop != nullptr) {
    if (auto why = stop->err()) return wrap(what, std::move(*why));
  }
  if (clock.now() >= deadline) return wrap(what, errTimeout);

  Fd sock(::socket(addr->family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!sock) return sysError(what);
  if (::connect(sock.get(), addr->get(), addr->len) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return sysError(what);

    auto wakeFd = makeEventFd();
    if (!wakeFd) return wrap(what, std::move(wakeFd.error()));
    auto wake = std::make_shared<const Fd>(std::move(*wakeFd));
    Timer timer;
    if (deadline != kNoDeadline) timer = clock.afterFunc(deadline, [wake] { signal(*wake); });
    Subscription sub;
    if (stop != nullptr) sub = stop->onDone([wake] { signal(*wake); });
    struct StopTimer {
      Timer& t;
      ~StopTimer() { t.stop(); }
    } stopTimer{timer};

    for (;;) {
      if (stop != nullptr) {
        if (auto why = stop->err()) return wrap(what, std::move(*why));
      }
      if (clock.now() >= deadline) return wrap(what, errTimeout);
      pollfd p[2] = {{sock.get(), POLLOUT, 0}, {wake->get(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return sysError(what);
      }
      if (p[0].revents != 0) break;
      drain(*wake);
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return sysError(what);
    if (err != 0) return sysError(what, err);
  }
  return wrapSocket(std::move(sock), clock);
}

TcpListener::TcpListener(Private, Fd sock, Fd wakeFd, Clock& clock)
    : fd(std::move(sock)), wake(std::move(wakeFd)), clock(clock) {
  SockAddr a;
  a.len = sizeof a.storage;
  if (::getsockname(fd.get(), a.get(), &a.len) == 0) {
    boundPort = a.port();
    boundAddr = a.str();
  }
}

TcpListener::~TcpListener() = default;

Result<std::unique_ptr<TcpListener>> TcpListener::listen(std::string_view address, Clock& clock,
                                                         ListenOptions options) {
  std::string what = "listen tcp " + std::string(address);
  auto addr = parseSockAddr(address);
  if (!addr) return wrap("listen tcp", std::move(addr.error()));

  Fd sock(::socket(addr->family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!sock && errno == EAFNOSUPPORT && options.dualStack && addr->family() == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr->get());
    if (IN6_IS_ADDR_UNSPECIFIED(&in6->sin6_addr)) {
      auto v4 = parseSockAddr("0.0.0.0:" + std::to_string(addr->port()));
      if (!v4) return wrap(what, std::move(v4.error()));
      addr = std::move(v4);
      sock = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    }
  }
  if (!sock) return sysError(what);
  int one = 1;
  if (::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return sysError(what);
  }
  if (addr->family() == AF_INET6) {
    int v6only = options.dualStack ? 0 : 1;
    if (::setsockopt(sock.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) != 0) {
      return sysError(what);
    }
  }
  if (::bind(sock.get(), addr->get(), addr->len) != 0) return sysError(what);
  if (::listen(sock.get(), options.backlog) != 0) return sysError(what);
  auto wakeFd = makeEventFd();
  if (!wakeFd) return wrap(what, std::move(wakeFd.error()));
  return std::make_unique<TcpListener>(Private(), std::move(sock), std::move(*wakeFd), clock);
}

Result<std::shared_ptr<Conn>> TcpListener::accept() {
  for (;;) {
    if (closed.load()) return errClosed;
    int c = ::accept4(fd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c >= 0) return wrapSocket(Fd(c), clock);
    int err = errno;
    if (err == EINTR || err == ECONNABORTED) continue;
    if (closed.load()) return errClosed;  // shutdown() makes accept fail with EINVAL
    if (err == EAGAIN || err == EWOULDBLOCK) {
      // Only close() signals `wake`, and it stays signalled: nothing to consume.
      pollfd p[2] = {{fd.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) return sysError("accept tcp " + boundAddr);
      continue;
    }
    return sysError("accept tcp " + boundAddr, err);
  }
}

void TcpListener::close() {
  if (closed.exchange(true)) return;
  // Resets connections still waiting in the backlog; the port is released with the descriptor.
  ::shutdown(fd.get(), SHUT_RDWR);
  signal(wake);
}

}  // namespace qmr
