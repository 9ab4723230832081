// mux_stream.h: one stream of a multiplexed session, a Conn of its own. Made by
// MuxSession::open and accept; shared-owned by its users and, until it is freed, by the
// session. Like every Conn it takes one reader and one writer thread at once, while any
// thread sets deadlines or closes it. Its fields are guarded by the session's lock.
//
// Flow control: the peer may send at most our receive window, which is what bounds the
// bytes buffered here; reading grants the space again once half the window is free. The
// window starts at kMuxInitialWindow and doubles at a grant that comes soon after the
// previous one (the reader keeps up and the window holds the sender back), up to
// maxStreamWindow; it never shrinks. A write waits for the peer's grant; such a wait never
// ends the session, only the write deadline.
//
// Wake-ups: whoever holds the session's reading role hands received bytes to a sleeping reader
// once per batch the connection gives (MuxCore::wakePending); on the real clock the reader
// sleeps on a futex word, which every change it waits for bumps, rather than on its condition
// variable. A reader without a read deadline, on the real clock, reads the connection itself
// when nobody else does, or waits to be handed that role (mux_core.h), so that bytes for it
// reach it without a hand-off between threads.
//
// Ends: closeWrite() sends FIN (reads go on until the peer's FIN gives errEOF); close()
// sends FIN and stops reading. The session frees the stream after both FINs, or resets it
// when the peer's FIN is missing streamCloseTimeout after ours. On a session's end a read
// returns the buffered bytes, then the session's error (errEOF only if the peer's FIN came
// first); never a clean end the peer did not send.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/base/clock.h"
#include "core/base/conn.h"
#include "core/base/mutex.h"
#include "core/link/mux_buffer.h"
#include "core/link/mux_frame.h"

namespace qmr {

class MuxCore;

class MuxStream final : public Conn, public std::enable_shared_from_this<MuxStream> {
 public:
  // Made by MuxCore only.
  MuxStream(std::shared_ptr<MuxCore> core, uint32_t id);
  // Takes no lock: the session may drop its reference while holding its own.
  ~MuxStream() override = default;

  // Conn. read: buffered bytes first; then errEOF after the peer's FIN, errMuxStreamReset,
  // the session's error, errClosed after close(), errTimeout. write: every byte, in frames no
  // larger than the peer's window; errClosed after closeWrite() or close(), errMuxStreamReset,
  // the session's error, errTimeout (a prefix may have been sent).
  Result<size_t> read(std::span<uint8_t> buf) override;
  Result<> write(std::span<const uint8_t> data) override;
  using Conn::write;
  // FIN (if not sent) and stop reading: later reads fail with errClosed, bytes that still
  // arrive are dropped. Never blocks on the network; idempotent.
  void close() override;
  void setReadDeadline(Time t) override;
  void setWriteDeadline(Time t) override;
  Clock& clock() override;
  std::string localAddr() const override;
  std::string remoteAddr() const override;

  // Half-close: FIN, after which writes fail with errClosed while reads go on. Idempotent;
  // errMuxStreamReset or the session's error when the stream is already gone.
  Result<> closeWrite();
  uint32_t id() const { return streamId; }
  // The receive window as it has grown so far, and the bytes received and not yet read.
  uint32_t windowForTest();
  size_t bufferedForTest();

 private:
  friend class MuxCore;

  // Wakes the threads blocked on cv or parked on `changes`; nothing to do while none sleeps.
  void signalLocked() {
    changes.fetch_add(1, std::memory_order_release);
    if (sleepers > parked) cv.notifyAll();
    if (parked > 0) wakeParked();
  }
  void wakeParked();  // any thread, with or without the lock

  const std::shared_ptr<MuxCore> core;
  const uint32_t streamId;

  // All guarded by core->mu.
  CondVar cv;                               // this stream's readers and window waiters
  MuxBuffer recvBuf;                        // received, not yet read
  uint32_t recvWindow = kMuxInitialWindow;  // bytes the peer may still send
  uint32_t recvMax = kMuxInitialWindow;     // the window: buffered + incoming + recvWindow <= it
  Time lastGrant;                           // of the last window update we sent, or the open
  Time probeSent = kNoDeadline;  // a grant the peer was waiting for: its data times a round trip
  uint32_t incoming = 0;         // of the Data frame being read, not yet buffered
  uint64_t sendWindow = kMuxInitialWindow;  // bytes we may still send; never above 2^32-1
  bool live = true;                         // in the session's table
  bool awaitingAck = false;                 // we opened it and the peer has not acknowledged
  bool localFin = false;                    // we sent FIN: no more writes
  bool remoteFin = false;                   // the peer sent FIN: reads end after the buffer
  bool readClosed = false;  // close() was called: reads fail, arriving bytes are dropped
  bool reset = false;       // RST sent or received
  Time readDeadline = kNoDeadline;
  Time writeDeadline = kNoDeadline;
  int sleepers = 0;  // threads blocked on cv: a reader waiting for data, a writer for window
  int parked = 0;    // of those, a reader parked on `changes` instead of cv (real clock only)
  // Bumped under the lock with every change a sleeper waits for; a parked reader sleeps in the
  // kernel on this word, so that its wake-up costs one system call on each side (a condition
  // variable costs a third: the woken thread's unlock of the contended lock).
  std::atomic<uint32_t> changes{0};
  Timer openTimer;   // streamOpenTimeout after our SYN
  Timer closeTimer;  // streamCloseTimeout after our FIN
};

}  // namespace qmr
