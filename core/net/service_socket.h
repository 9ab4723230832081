// service_socket.h: one WebSocket connection to the coordination service (ws or wss), as the
// Service drives it: dial with the upgrade, the sign-in deadline, whole-message reads, one
// queue of writes, the keep-alive, the closing handshake. The Beast client behind it lives in
// service_socket.cpp alone (slow to compile); nothing here includes it.
//
// Threads: the Service's thread owns the connection. It calls dial, startHandshake,
// handshakeDone, read, writeNow and finish, and while it is inside dial, read or writeNow it
// also runs everything other threads hand over (their writes, the closing handshake, an
// abort) and the timers, one at a time: that thread is the connection's strand. Other threads
// call write, closeNormal and abort; their work waits for the Service's thread to run it.
// Shared: the Service and a writer each hold it while they use it.
// Lock: one private leaf lock over the write queue; nothing is taken under it.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/net/service_address.h"

namespace qmr {

// The socket's limits, on the network library's own timers (real time). Tests shorten them.
struct SocketLimits {
  std::chrono::milliseconds connect{20000};    // resolve, TCP, TLS and upgrade together
  std::chrono::milliseconds handshake{20000};  // from startHandshake to handshakeDone
  std::chrono::milliseconds idle{60000};       // no frame at all; a control ping at half
  std::chrono::milliseconds ping{25000};       // the "ping" text, after handshakeDone
  std::chrono::milliseconds pingWrite{10000};  // each "ping" write
  std::chrono::milliseconds close{5000};       // the closing handshake
  size_t maxMessage = 1 << 20;                 // bytes of one message read
};

class ServiceSocket {
 public:
  // `caFile`: trust only the authorities in this PEM file (tests); empty: the system's store.
  ServiceSocket(SocketLimits limits, std::string caFile);
  ~ServiceSocket();
  ServiceSocket(const ServiceSocket&) = delete;
  ServiceSocket& operator=(const ServiceSocket&) = delete;

  // ---- the Service's thread ----

  // Resolves, connects, runs TLS for wss (server name sent and checked) and asks for the
  // upgrade, all within limits.connect. `status` is the HTTP status of the answer to the
  // upgrade (101 on success, 0 when none came). Errors: Timeout "i/o timeout" past the limit,
  // Cancelled "use of closed network connection" after abort(), Io "the service answered HTTP
  // <status>" for a refused upgrade, Io with the network's reason otherwise.
  Result<> dial(const ConnectAddress& address, int& status);
  // Starts the sign-in deadline: limits.handshake from now, the connection drops.
  void startHandshake();
  // Stops it, and starts the "ping" text every limits.ping.
  void handshakeDone();
  // The next whole message (text or binary). Errors: Timeout "i/o timeout" (sign-in deadline,
  // idle limit, a write that outlived its limit), Io "the service closed the connection"
  // after a closing handshake the service began, Protocol "message too big" past
  // limits.maxMessage, Cancelled "use of closed network connection" after abort(), finish()
  // or closeNormal(), Io otherwise.
  Result<std::string> read();
  // Writes one text message and waits until it is written; the sign-in deadline bounds it.
  Result<> writeNow(std::string text);
  // Drops the connection at once (no closing handshake): queued writes fail, waiters wake,
  // later writes fail at once. Idempotent.
  void finish();

  // ---- any other thread ----

  // Queues one text message and waits until it is written, `ctx` is done, or the connection
  // ends. At `ctx`'s end a message still queued is taken back and fails alone (ctx's error);
  // one already being written cannot be recalled, so the connection is dropped. Errors:
  // ctx's, Cancelled "use of closed network connection" when the connection has ended, the
  // network's.
  Result<> write(std::string text, Context& ctx);
  // The closing handshake with status 1000 and no reason; waits for it at most limits.close
  // and then drops the connection. Once only; returns at once when finished already.
  void closeNormal();
  // Drops the connection (Cancelled); never blocks.
  void abort();

  // The write queue as it stands: lets a test know where a write is before its deadline.
  struct WritesForTest {
    size_t waiting = 0;    // queued, not yet handed to the connection
    bool writing = false;  // one is on the wire
  };
  WritesForTest writesForTest() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl;
};

}  // namespace qmr
