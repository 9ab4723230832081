// conn.h: a byte stream with Go-like deadlines. TCP sockets, TLS sessions, yamux streams,
// QUIC streams and in-process pipes all implement it, so links nest (TLS + yamux over a
// relayed stream). A Conn may be used by one reader and one writer thread at once, while any
// thread sets deadlines or closes it.
//
// Deadlines are times on the Conn's Clock (kNoDeadline: none). A deadline in the past fails the
// next call at once with errTimeout; changing a deadline wakes a blocked call, which then
// re-checks it. A timeout leaves the Conn usable once the deadline is moved. close() wakes every
// blocked call and is idempotent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/base/clock.h"
#include "core/base/error.h"

namespace qmr {

class Conn {
 public:
  virtual ~Conn() = default;

  // Blocks until at least one byte is read (returns 1..buf.size()), or fails with errEOF (the
  // other side ended the stream cleanly), errTimeout, errClosed (closed on this side), or
  // another error (Code::Io: reset, protocol failure below).
  virtual Result<size_t> read(std::span<uint8_t> buf) = 0;
  // Writes every byte or fails (errTimeout, errClosed, Io). After a failure an unknown prefix
  // may have been sent.
  virtual Result<> write(std::span<const uint8_t> data) = 0;
  Result<> write(std::string_view data) {
    return write(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  }
  virtual void close() = 0;

  virtual void setReadDeadline(Time t) = 0;
  virtual void setWriteDeadline(Time t) = 0;
  void setDeadline(Time t) {
    setReadDeadline(t);
    setWriteDeadline(t);
  }

  // The clock the deadlines are read on.
  virtual Clock& clock() = 0;
  // Printable addresses ("10.0.0.2:47781", "[::1]:5000", "pipe"); informational.
  virtual std::string localAddr() const = 0;
  virtual std::string remoteAddr() const = 0;
};

// Reads exactly buf.size() bytes. A clean end before the first byte is errEOF; an end after it
// is errUnexpectedEOF.
Result<> readFull(Conn& c, std::span<uint8_t> buf);

// The unexpected-end sentinel used by readFull and frame readers.
extern const Error errUnexpectedEOF;  // "unexpected EOF"

}  // namespace qmr
