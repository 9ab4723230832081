// loopback_tcp.h: a minimal TCP Conn for the interoperability tests, loopback only, until the
// core has its own TCP connection type. Deadlines run on the real clock; a blocked call
// re-reads them at least every 20 ms, and close() wakes it at once (shutdown of the socket).
#pragma once

#include <cstdint>
#include <memory>

#include "core/base/conn.h"
#include "core/base/fd.h"

namespace qmr {

class LoopbackListener {
 public:
  // Listens on 127.0.0.1 with a port the system picks.
  static Result<LoopbackListener> open();
  uint16_t port() const { return boundPort; }
  // One connection, or errTimeout at `deadline`.
  Result<std::shared_ptr<Conn>> accept(Time deadline);

 private:
  Fd fd;
  uint16_t boundPort = 0;
};

Result<std::shared_ptr<Conn>> dialLoopback(uint16_t port);

}  // namespace qmr
