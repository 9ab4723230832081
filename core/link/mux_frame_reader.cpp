#include "core/link/mux_frame_reader.h"

#include <algorithm>
#include <cstring>

#include "core/link/mux_error.h"

namespace qmr {

MuxFrameReader::MuxFrameReader(Conn& conn, size_t capacity) : conn(conn), buf(capacity) {}

Result<> MuxFrameReader::fill() {
  pos = end = 0;  // only called once everything read has been used
  auto n = conn.read(std::span(buf).subspan(end));
  if (!n) {
    if (n.error().is(errEOF)) return errUnexpectedEOF;
    return n.error();
  }
  end += *n;
  return {};
}

Result<MuxHeader> MuxFrameReader::readHeader() {
  std::array<uint8_t, kMuxHeaderSize> raw;
  size_t got = 0;
  while (got < raw.size()) {
    if (pos == end) {
      auto r = fill();
      if (!r) {
        if (got == 0 && r.error().is(errUnexpectedEOF)) return errMuxPeerClosed;
        return r.error();
      }
    }
    size_t n = std::min(raw.size() - got, end - pos);
    std::memcpy(raw.data() + got, buf.data() + pos, n);
    got += n;
    pos += n;
  }
  return decodeMuxHeader(raw);
}

Result<std::span<const uint8_t>> MuxFrameReader::peek(size_t max) {
  if (pos == end) {
    if (auto r = fill(); !r) return r.error();
  }
  return std::span<const uint8_t>(buf).subspan(pos, std::min(max, end - pos));
}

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
