// conn_pair.h: two in-process Conns joined back to back, like Go's net.Pipe but buffered:
// each direction holds up to `capacity` bytes, after which write blocks (backpressure, as a
// socket's send buffer would). Deadlines run on the given clock (a FakeClock in most tests).
// close() on one end: the other end reads what is buffered, then errEOF; its writes fail.
#pragma once

#include <memory>
#include <utility>

#include "core/base/conn.h"

namespace qmr {

std::pair<std::shared_ptr<Conn>, std::shared_ptr<Conn>> connPair(Clock& clock = realClock(),
                                                                 size_t capacity = 64 * 1024);

}  // namespace qmr
