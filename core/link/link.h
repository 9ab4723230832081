// link.h: a link, an authenticated, multiplexed connection to one other device of the
// account. Every transport (TLS + yamux over TCP or a relayed stream, QUIC) implements Link,
// and the engine sees only these operations. A link is shared (std::shared_ptr): the engine's
// registry, its acceptor, control sender and watcher tasks each keep it alive.
// All operations may be called from any thread, concurrently. open() and accept() give
// streams: Conns with deadlines, on which the opening side first sends an "open" message.
#pragma once

#include <memory>
#include <string>

#include "core/base/conn.h"
#include "core/base/error.h"
#include "core/base/signal.h"
#include "core/link/path.h"

namespace qmr {

class Context;  // core/base: cancellation with a deadline

class Link {
 public:
  virtual ~Link() = default;

  // Waits for the next stream the peer opens. Fails once the link has ended. A transport may
  // ignore `ctx` (it then waits until a stream arrives or the link ends).
  virtual Result<std::shared_ptr<Conn>> accept(Context& ctx) = 0;
  // Ends the link and every stream on it; never waits on the peer.
  virtual Result<> close() = 0;
  // Fires once the link has ended, for whatever reason.
  virtual Signal& done() = 0;
  // The link ID: 16 lower-case hex digits both ends compute alike; "" when it could not be
  // derived (it then sorts first).
  virtual const std::string& id() const = 0;
  // The device ID of the side that started the link (ours when we dialled).
  virtual const std::string& initiator() const = 0;
  // Opens a new stream to the peer. A transport may ignore `ctx` and apply its own limit.
  virtual Result<std::shared_ptr<Conn>> open(Context& ctx) = 0;
  virtual const Path& path() const = 0;
  // The peer's device ID, as the handshake authenticated it.
  virtual const std::string& peer() const = 0;
};

}  // namespace qmr
