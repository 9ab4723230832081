// quic_adapter_testing.h: what tests read of a QUIC adapter beyond its interface. Production
// code does not include it; the adapter's tests, and those of the transports built on it,
// do.
#pragma once

#include <cstddef>

#include "core/net/quic_adapter.h"

namespace qmr {

// Connections the adapter's loop holds, handshakes included. Any thread; takes no lock (the
// loop keeps the count in an atomic). `adapter` is one QuicAdapter::start made.
size_t connectionsForTest(const QuicAdapter& adapter);

}  // namespace qmr
