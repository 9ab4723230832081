// loopback_server.h: the tiny HTTP server a browser sign-in runs on the loopback interface for
// the few minutes the user spends in the browser. It reads request headers only (a body is
// never used, only drained before the close so that the close does not reset the page), hands
// each request to a handler on a thread of its own, answers once and closes the connection.
// Nothing a local process sends can stall it: headers are capped (8 KiB, else 431) and must
// arrive within 10 s, connections are capped (a new one evicts the oldest still sending its
// header), and handlers run concurrently (a few; beyond that 503).
//
// Owned by its SignInFlow. One io thread runs listeners, timers and sockets; handlers run on
// threads of their own, never on the io thread, so a handler may drop the last reference to
// the server's owner. The destructor joins the io thread and the handler threads (the one it
// runs on is joined later, by the next server's start or at exit); a handler must therefore end
// soon after its `gone` is done. Takes only leaf locks.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "core/base/context.h"
#include "core/base/error.h"

namespace qmr {

struct LoopbackRequest {
  std::string method;
  std::string path;                          // the request target before "?", as sent
  std::map<std::string, std::string> query;  // form-decoded, first value of a key wins
};

struct LoopbackAnswer {
  int status = 200;
  std::string contentType;
  std::string body;
};

// Runs on a thread of its own. `gone` is done when the browser's connection goes away or the
// server closes; a long handler (a token exchange) must end then.
using LoopbackHandler =
    std::function<LoopbackAnswer(const LoopbackRequest& req, const std::shared_ptr<Context>& gone)>;

struct LoopbackOptions {
  // Also listen on [::1] at the IPv4 port. A port held on [::1] by someone else would take the
  // browser's request (browsers try ::1 first for "localhost"), so both addresses move to a new
  // port then; only a host without IPv6 loopback leaves the server on IPv4 alone.
  bool ipv6 = false;
  uint16_t firstPort = 0;  // the port of the first try; 0: the system's choice
  std::chrono::milliseconds headerTimeout{10'000};
  size_t maxHeaderBytes = 8 * 1024;
  size_t maxConnections = 32;
  size_t maxHandlers = 4;
};

class LoopbackServer {
 public:
  // Binds 127.0.0.1 (and [::1]) without serving yet, so the owner can finish what the handler
  // reads. Fails with the system's error when 127.0.0.1 cannot be bound, or when [::1] stays
  // taken after a few new ports; nothing is left open then.
  static Result<std::unique_ptr<LoopbackServer>> listen(const LoopbackOptions& options);
  ~LoopbackServer();  // close(), then join the io thread and the handler threads

  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Starts the io thread: from now on every request goes to `handler`. Call once.
  void serve(LoopbackHandler handler);

  uint16_t port() const;
  bool listensOnIpv6() const;

  // Closes listeners and connections at once and ends every handler's `gone`. Idempotent;
  // never blocks.
  void close();
  // close() after `delay` (so an answer being written still reaches the browser). Never blocks.
  void closeAfter(std::chrono::milliseconds delay);
  // Destroys `server` after `delay` on a thread of its own, which is joined by the next listen()
  // or at exit (never detached). Never blocks, unless no thread can be started: then the server
  // is destroyed at once.
  static void destroyAfter(std::unique_ptr<LoopbackServer> server, std::chrono::milliseconds delay);

  struct State;

 private:
  explicit LoopbackServer(std::shared_ptr<State> state);
  std::shared_ptr<State> state;  // shared with the io thread's handlers and the handler threads
  std::thread io;                // runs state's io_context; joined by the destructor
};

// Whether a bind error on [::1] means the host has no IPv6 loopback (EADDRNOTAVAIL,
// EAFNOSUPPORT, EPROTONOSUPPORT), the only case in which IPv4 alone is acceptable.
bool ipv6LoopbackMissing(int err);

}  // namespace qmr
