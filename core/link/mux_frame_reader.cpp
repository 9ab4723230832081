/*
 * Cuts a connection's bytes into headers and body pieces through one fixed buffer, whose unread
 * bytes lie between pos and end. readHeader and peek call fill when those run short. After a
 * header the caller must take exactly its body bytes, or the next header is decoded from the wrong
 * place.
 */
#include "core/link/mux_frame_reader.h"

#include <algorithm>
#include <cstring>

#include "core/link/mux_error.h"

namespace qmr {

MuxFrameReader::MuxFrameReader(Conn& conn, size_t capacity)
    : conn(conn), buf(std::max(capacity, kMuxHeaderSize)) {}

Result<> MuxFrameReader::fill() {
  // Unused bytes (the start of a header) stay: they move to the front when too little room
  // is left behind them, so a failed read loses nothing.
  if (pos == end) {
    pos = end = 0;
  } else if (buf.size() - end < kMuxHeaderSize) {
    // With 17 bytes of buffer, pos 12 and end 17, the 5 unread bytes move to the front and leave
    // room for 12.
    std::memmove(buf.data(), buf.data() + pos, end - pos);
    end -= pos;
    pos = 0;
  }
  auto n = conn.read(std::span(buf).subspan(end));
  if (!n) {
    if (n.error().is(errEOF)) return errUnexpectedEOF;
    return n.error();
  }
  end += *n;
  return {};
}

Result<MuxHeader> MuxFrameReader::readHeader() {
  while (end - pos < kMuxHeaderSize) {
    if (auto r = fill(); !r) {
      if (pos == end && r.error().is(errUnexpectedEOF)) return errMuxPeerClosed;
      return r.error();
    }
  }
  std::array<uint8_t, kMuxHeaderSize> raw;
  std::memcpy(raw.data(), buf.data() + pos, raw.size());
  pos += raw.size();
  return decodeMuxHeader(raw);
}

Result<std::span<const uint8_t>> MuxFrameReader::peek(size_t max) {
  if (pos == end) {
    if (auto r = fill(); !r) return r.error();
  }
  return std::span<const uint8_t>(buf).subspan(pos, std::min(max, end - pos));
}

// n must not exceed buffered(), or end - pos wraps around.
void MuxFrameReader::consume(size_t n) { pos += n; }

Result<> MuxFrameReader::skip(uint64_t n) {
  while (n > 0) {
    auto piece = peek(static_cast<size_t>(std::min<uint64_t>(n, buf.size())));
    if (!piece) return piece.error();
    consume(piece->size());
    n -= piece->size();
  }
  return {};
}

}  // namespace qmr
