// mux_frame.h: the 12-byte frame header of the stream multiplexer (HashiCorp's yamux wire
// format, version 0), and the protocol's constants. Pure functions, no state.
//
// Layout, all integers big-endian: version (1 byte), type (1), flags (2), stream ID (4),
// length (4). The meaning of `length` depends on the type: Data = body bytes that follow,
// WindowUpdate = window delta, Ping = opaque value echoed in the answer, GoAway = reason code.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/base/error.h"

namespace qmr {

inline constexpr size_t kMuxHeaderSize = 12;
inline constexpr uint8_t kMuxVersion = 0;
// Every stream starts with this window in each direction; a bigger one is granted by a
// window update, so both ends agree on the start without negotiating.
inline constexpr uint32_t kMuxInitialWindow = 256 * 1024;

// Largest Data frame we send (we accept any size within the window): bounds how long one
// stream holds the connection, so that the streams of a session interleave.
inline constexpr size_t kMuxMaxDataFrame = 256 * 1024;

enum class MuxType : uint8_t { Data = 0, WindowUpdate = 1, Ping = 2, GoAway = 3 };

// Flags, combinable.
inline constexpr uint16_t kMuxSyn = 1;  // opens a stream; on Ping: a request
inline constexpr uint16_t kMuxAck = 2;  // accepts a stream; on Ping: the answer
inline constexpr uint16_t kMuxFin = 4;  // half-close: the sender writes no more
inline constexpr uint16_t kMuxRst = 8;  // abort the stream at once

// GoAway reason codes.
inline constexpr uint32_t kGoAwayNormal = 0;    // no new streams, open ones go on
inline constexpr uint32_t kGoAwayProtocol = 1;  // the receiver broke the protocol
inline constexpr uint32_t kGoAwayInternal = 2;  // the sender failed

struct MuxHeader {
  uint8_t version = kMuxVersion;
  uint8_t type = 0;  // raw, so that a bad type can be reported; see checkMuxHeader
  uint16_t flags = 0;
  uint32_t streamId = 0;
  uint32_t length = 0;
};

using MuxHeaderBytes = std::array<uint8_t, kMuxHeaderSize>;

MuxHeaderBytes encodeMuxHeader(MuxType type, uint16_t flags, uint32_t streamId, uint32_t length);
// Takes the fields as they are; judging them is checkMuxHeader's job.
MuxHeader decodeMuxHeader(std::span<const uint8_t, kMuxHeaderSize> bytes);
// A header this implementation can act on: errMuxBadVersion or errMuxBadType (Protocol).
Result<> checkMuxHeader(const MuxHeader& h);

}  // namespace qmr
