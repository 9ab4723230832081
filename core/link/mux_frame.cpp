/*
 * Converts frame headers to and from their 12 wire bytes, and separately judges version and type,
 * since decoding accepts any bytes.
 */
#include "core/link/mux_frame.h"

#include "core/link/mux_error.h"

namespace qmr {

MuxHeaderBytes encodeMuxHeader(MuxType type, uint16_t flags, uint32_t streamId, uint32_t length) {
  return {kMuxVersion,
          static_cast<uint8_t>(type),
          static_cast<uint8_t>(flags >> 8),
          static_cast<uint8_t>(flags),
          static_cast<uint8_t>(streamId >> 24),
          static_cast<uint8_t>(streamId >> 16),
          static_cast<uint8_t>(streamId >> 8),
          static_cast<uint8_t>(streamId),
          static_cast<uint8_t>(length >> 24),
          static_cast<uint8_t>(length >> 16),
          static_cast<uint8_t>(length >> 8),
          static_cast<uint8_t>(length)};
}

MuxHeader decodeMuxHeader(std::span<const uint8_t, kMuxHeaderSize> b) {
  auto u32 = [&](size_t at) {
    // Widening each byte first keeps the shift by 24 out of int's sign bit; bytes 0, 0, 1, 2 give
    // 258.
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 |
           uint32_t(b[at + 3]);
  };
  MuxHeader h;
  h.version = b[0];
  h.type = b[1];
  h.flags = static_cast<uint16_t>(b[2] << 8 | b[3]);
  h.streamId = u32(4);
  h.length = u32(8);
  return h;
}

Result<> checkMuxHeader(const MuxHeader& h) {
  if (h.version != kMuxVersion) return errMuxBadVersion;
  // GoAway has the highest value, 3, so 4 and above fail; a type added after it needs this bound
  // moved.
  if (h.type > static_cast<uint8_t>(MuxType::GoAway)) return errMuxBadType;
  return {};
}

}  // namespace qmr
