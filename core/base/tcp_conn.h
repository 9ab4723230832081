// tcp_conn.h: Conn over a connected stream socket (TCP, or AF_UNIX in tests), the dialler and
// the listener that make them.
//
// Every socket here is non-blocking. A blocked call waits in poll(2) on its socket and on an
// eventfd; setting a deadline, the deadline's timer (an afterFunc on the Conn's Clock, so a
// FakeClock drives it) and close() write that eventfd, and the woken call re-checks its state.
// close() shuts the socket down but never closes the descriptor, which another thread may be
// polling: descriptors are closed by the destructor, when nobody can use the object any more.
// Each TCP socket has TCP_NODELAY set: links write small frames and want them sent now.
//
// Errors of a Conn: errTimeout (a deadline passed), errEOF (the peer ended the stream),
// errClosed (close() was called here), otherwise Code::Io with the system's text:
// "read tcp 127.0.0.1:40312->127.0.0.1:47781: connection reset by peer".
// Addresses print as in sock_addr.h ("127.0.0.1:5000", "[::1]:5000"; IPv4-mapped peers of a
// dual-stack listener as plain IPv4); an unnamed AF_UNIX socket prints as "unix".
//
// The Conns are shared-owned (a link's reader and writer tasks each hold one). No lock is held
// across any system call that can block.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/clock.h"
#include "core/base/conn.h"
#include "core/base/error.h"
#include "core/base/fd.h"

namespace qmr {

class Context;

// Wraps a connected stream socket, taking ownership. Makes it non-blocking and, for TCP, sets
// TCP_NODELAY. Deadlines run on `clock`, which must outlive the Conn. Fails (Io) when the
// descriptor is not a usable socket or no eventfd can be made.
Result<std::shared_ptr<Conn>> connFromFd(Fd fd, Clock& clock = realClock());

// Connects to "host:port" (numeric host, "[v6]:port" for IPv6). Blocks until connected, the
// clock reaches `deadline`, or `stop` (optional; the caller keeps it alive for the call) is
// done. Errors, all prefixed "dial tcp <address>: ": bad address (Invalid), errTimeout
// ("dial tcp 127.0.0.1:9: i/o timeout"), the context's error, refused/unreachable (Io).
Result<std::shared_ptr<Conn>> dialTcpAddress(std::string_view address, Time deadline,
                                             Clock& clock = realClock(), Context* stop = nullptr);
struct ListenOptions {
  // For an IPv6 address: accept IPv4 peers too (IPV6_V6ONLY off). When the kernel has no IPv6
  // and the address is "[::]:port", listen on "0.0.0.0:port" instead.
  bool dualStack = false;
  int backlog = 128;  // pending connections the kernel keeps before dropping new ones
};

// A listening TCP socket. Owned by one object, which runs one accept loop and stops it with
// close(); destroy it only after that loop has returned.
class TcpListener {
 public:
  // Binds `address` ("127.0.0.1:0", "[::]:47781": port 0 picks a free port; read it back with
  // port()) with SO_REUSEADDR and listens. Errors: bad address (Invalid), bind/listen (Io, e.g.
  // "listen tcp 127.0.0.1:47781: Address already in use").
  static Result<std::unique_ptr<TcpListener>> listen(std::string_view address,
                                                     Clock& clock = realClock(),
                                                     ListenOptions options = {});
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  uint16_t port() const { return boundPort; }
  std::string addr() const { return boundAddr; }  // "127.0.0.1:40312", "[::]:47781"

  // Blocks until a peer connects; its Conn runs on this listener's clock. Fails with errClosed
  // once close() was called (also when called while waiting), or Io for a failed accept
  // (EMFILE and the like: the caller waits a little and retries).
  Result<std::shared_ptr<Conn>> accept();

  // Stops accepting and wakes accept(). Idempotent; any thread.
  void close();

  struct Private {
    explicit Private() = default;
  };
  TcpListener(Private, Fd fd, Fd wake, Clock& clock);

 private:
  Fd fd;         // closed only by the destructor
  Fd wake;       // eventfd written by close()
  Clock& clock;  // the application's, outlives the listener
  std::atomic<bool> closed{false};
  uint16_t boundPort = 0;
  std::string boundAddr;
};

// Whether TCP_NODELAY is set on a Conn made here (false for other Conns).
bool noDelayForTest(Conn& c);

}  // namespace qmr
