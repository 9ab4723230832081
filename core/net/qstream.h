// qstream.h: one bidirectional QUIC stream used as a byte connection (Conn). Reads and writes
// move bytes through the stream's buffers in the QUIC adapter; the adapter's loop thread does
// the sending and returns flow-control credit as this side reads.
//
// Threads: like every Conn, one reader and one writer at once, while any thread sets deadlines
// or closes it. Blocked calls wait on the connection's leaf lock with the Conn's Clock, so a
// deadline change, close() or the connection's end wakes them.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "core/base/conn.h"
#include "core/net/quic_adapter.h"

namespace qmr {

class qstream final : public Conn {
 public:
  // Made by the adapter (QuicConn::openStream / acceptStream).
  qstream(std::shared_ptr<QuicConnState> c, std::shared_ptr<QuicStreamState> s);
  ~qstream() override;  // closes

  // Errors: errEOF after the peer's end of stream and every byte before it; errTimeout;
  // errClosed after close(); "stream reset: code {}" (Io) when the peer reset the stream;
  // the connection's end error.
  Result<size_t> read(std::span<uint8_t> buf) override;
  // Blocks while more than the adapter's send cap is unacknowledged (or the peer's window is
  // full and the cap reached). Errors: errTimeout; errClosed after close();
  // "stream stopped: code {}" (Io) when the peer stopped reading; the connection's end error.
  Result<> write(std::span<const uint8_t> data) override;
  // Stops reading with code 0 (unread and later incoming data is discarded), then ends the
  // sending side after the data already written (the peer reads that, then end of stream).
  // Never waits on the peer. Idempotent.
  void close() override;

  void setReadDeadline(Time t) override;
  void setWriteDeadline(Time t) override;
  Clock& clock() override;
  std::string localAddr() const override;
  std::string remoteAddr() const override;

  // The QUIC stream ID.
  int64_t id() const;

 private:
  std::shared_ptr<QuicConnState> c;
  std::shared_ptr<QuicStreamState> s;
};

}  // namespace qmr
