// tcp_pair.h: two ends of one loopback TCP connection (core/base's TCP Conns on the real
// clock), for tests that need a real socket under TLS: 127.0.0.1, a port the system picks.
#pragma once

#include <memory>
#include <utility>

#include "core/base/conn.h"
#include "core/base/error.h"

namespace qmr {

// {dialled end, accepted end}; the listener is gone when this returns. Io when the loopback
// interface cannot be used.
Result<std::pair<std::shared_ptr<Conn>, std::shared_ptr<Conn>>> tcpConnPair();

}  // namespace qmr
