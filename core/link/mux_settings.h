// mux_settings.h: the tunables of a multiplexed session. The defaults are the values every
// link uses, the same on both ends; tests shorten the times.
#pragma once

#include <chrono>
#include <cstdint>

#include "core/base/clock.h"
#include "core/base/error.h"

namespace qmr {

struct MuxSettings {
  // Streams the peer opened that wait for our accept; one more is refused with RST. Also the
  // number of our own opens that may await the peer's ACK before open() blocks.
  uint32_t acceptBacklog = 256;
  bool keepAlive = true;
  Duration keepAliveInterval = std::chrono::seconds(15);
  // A write to the connection that takes longer ends the session (the connection is stuck);
  // also how long a keep-alive ping may wait for its answer. The deadline on the connection
  // moves at most once a second, so a write may get up to a second less.
  Duration connectionWriteTimeout = std::chrono::seconds(30);
  // Largest receive window per stream. A stream starts at the protocol's initial window and
  // doubles it, up to this, each time its reader takes what was granted within
  // windowGrowTime (or two round trips of the link, if that is longer) of the previous
  // grant: the sender was held back by the window while the reader kept up. A reader slower
  // than the link keeps the window small, so the peer's bytes wait at the sender instead of
  // in our memory.
  uint32_t maxStreamWindow = 8 * 1024 * 1024;
  Duration windowGrowTime = std::chrono::milliseconds(1);
  // A stream we opened that the peer has not acknowledged by then ends the session.
  Duration streamOpenTimeout = std::chrono::seconds(20);
  // After our FIN, how long the peer has to send its own before the stream is reset and freed.
  Duration streamCloseTimeout = std::chrono::minutes(5);
};

// Invalid for a zero backlog, a non-positive interval or timeout, a window smaller than
// kMuxInitialWindow, or a negative windowGrowTime.
Result<> checkMuxSettings(const MuxSettings& s);

}  // namespace qmr
