// mux_frame_reader.h: buffered reading of multiplexer frames from a connection, so that small
// frames do not cost a read call each. Used by whoever holds the session's reading role
// (mux_core.h). Holds one fixed buffer; bodies are handed out in pieces of at most that size, never
// allocated from the length field. A failed read (a timeout, say) loses nothing: calling again goes
// on where the failed call stopped, even inside a header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/base/conn.h"
#include "core/link/mux_frame.h"

namespace qmr {

class MuxFrameReader {
 public:
  // `conn` must outlive the reader (the session's core holds both).
  explicit MuxFrameReader(Conn& conn, size_t capacity = 64 * 1024);

  // The next header, decoded but not judged. A clean end of the connection before its first
  // byte is errMuxPeerClosed; an end inside it errUnexpectedEOF; other read errors as they are.
  Result<MuxHeader> readHeader();
  // At least one and at most `max` (> 0) body bytes, valid until consume(). An end of the
  // connection is errUnexpectedEOF.
  Result<std::span<const uint8_t>> peek(size_t max);
  void consume(size_t n);
  // Reads and drops `n` body bytes.
  Result<> skip(uint64_t n);
  // Bytes read from the connection and not yet consumed: when 0, the next peek or header
  // reads the connection (and may block).
  size_t buffered() const { return end - pos; }

 private:
  Result<> fill();  // reads more after the unused bytes; errUnexpectedEOF at the end

  Conn& conn;
  std::vector<uint8_t> buf;
  size_t pos = 0;  // next unread byte
  size_t end = 0;  // one past the last byte read
};

}  // namespace qmr
