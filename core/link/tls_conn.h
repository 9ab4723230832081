// tls_conn.h: a TLS session that runs over another Conn (a TCP socket, a relayed stream, a
// stream of another link) and is itself a Conn. GnuTLS does the protocol; its transport
// callbacks read and write the lower Conn, so the lower Conn's deadlines bound every step:
// set them here and they pass straight through.
//
// Threads: like every Conn, one reader and one writer at once, while any thread sets deadlines
// or closes. Writers take turns (GnuTLS allows one sender per session); the turn is a flag, not
// a lock held across the lower write, and waiting for it honours the write deadline. GnuTLS
// reports every transport failure as "Error in the pull function.", so the lower Conn's own
// error (timeout, end, closed) is kept per session and returned instead.
//
// Syscalls, not encryption, are what a link's throughput is made of: the reader reads ahead
// from the lower Conn (up to 128 KiB) and a read returns every whole record already there;
// a write hands the lower Conn the records of the whole call in writes of up to 256 KiB.
// Locks: one leaf lock for the turn flags and the kept errors; nothing is called under it.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/account/tls_config.h"
#include "core/base/conn.h"
#include "core/base/error.h"
#include "core/base/mutex.h"

namespace qmr {

// How long close() may spend sending close_notify.
inline constexpr auto kCloseNotifyLimit = std::chrono::seconds(1);

class TlsConn final : public Conn {
 public:
  // Runs the handshake of `session` (dialler or acceptor, as it was made; its transport is
  // set here) over `lower`; blocks until it ends. The caller bounds it with deadlines on
  // `lower` and clears them afterwards. On failure `lower` is closed (after an alert telling
  // the peer why, when the failure was ours to report) and the error is:
  // - the peer check's refusal, exactly as it made it ("connected to itself", errUntrusted…);
  // - "tls handshake" wrapping the lower Conn's error (errTimeout, errEOF, errClosed…);
  // - "remote error: <alert>" (Code::Protocol) when the peer sent a fatal alert;
  // - "tls handshake: <GnuTLS text>" (Code::Protocol) for anything else (not TLS, an old
  //   version, no common protocol…), at once, without waiting for a deadline.
  // In TLS 1.3 a dialler refused by the acceptor completes its handshake: it learns of the
  // refusal at its first read.
  static Result<std::shared_ptr<TlsConn>> handshake(std::shared_ptr<Conn> lower,
                                                    std::unique_ptr<TlsSession> session);
  ~TlsConn() override;  // closes

  // Waits for one record, then adds whole records already read ahead while at least 16 KiB of
  // `buf` is left; never waits for those. Errors, once no data is left to return:
  // errEOF after the peer's close_notify; errUnexpectedEOF when the stream ends without one;
  // "remote error: <alert>" when the peer sent an alert; errTimeout (the lower read deadline)
  // leaves the session usable once the deadline is moved; errClosed after close().
  Result<size_t> read(std::span<uint8_t> buf) override;
  // Sends the data in full records (16 KiB each). A failure, a timeout included, breaks the
  // session for writing: a record may have gone out in part, so every later write fails with
  // the same error. Once the reading side has met a fatal error (the peer's alert), GnuTLS
  // refuses to send; a write then fails with the reader's error.
  Result<> write(std::span<const uint8_t> data) override;
  // Sends the parts as if they were one write, packed into as few records as possible: a
  // frame header and a small body written together leave as one record.
  Result<> writeParts(std::span<const std::span<const uint8_t>> parts);
  // Sends close_notify when no write is in progress (bounded by kCloseNotifyLimit, never
  // waiting for the peer's answer), then closes the lower Conn, which wakes every blocked call.
  // Idempotent.
  void close() override;

  void setReadDeadline(Time t) override;
  void setWriteDeadline(Time t) override;
  Clock& clock() override;
  std::string localAddr() const override;
  std::string remoteAddr() const override;

  // 16 lower-case hex digits of keying material exported from the session (see linkID).
  const std::string& id() const { return linkId; }
  // The session, for reading its state (peerFromState). Valid while this object lives.
  gnutls_session_t native() const { return tls->get(); }
  Conn& lowerConn() { return *lower; }

  // For the transport callbacks only.
  long pullBytes(void* buf, size_t n);
  long pushBytes(std::span<const std::span<const uint8_t>> parts);
  bool hasReadAhead() const { return inPos < inEnd; }

  TlsConn(std::shared_ptr<Conn> lower, std::unique_ptr<TlsSession> session);  // use handshake()

 private:
  Result<> sendRecords(std::span<const std::span<const uint8_t>> parts);
  Result<> flushGathered();  // writes what the writer's records left in outBuf
  // After a first record: more records into `buf`, as long as whole ones were read ahead and
  // fit. Never blocks.
  size_t readMore(std::span<uint8_t> buf);
  bool wholeRecordReadAhead() const;
  void readFailed(long code);  // records a fatal read error in readBroken and readFatal
  Error recordError(long code, const std::optional<Error>& lowerErr);
  Error readSideError(long code);  // for a send GnuTLS refused because the reader failed
  void takeLowerErr(std::optional<Error>& out);

  std::shared_ptr<Conn> lower;
  std::unique_ptr<TlsSession> tls;
  std::string linkId;
  std::vector<uint8_t> scratch;  // gathers parts into one record; the send turn's holder only

  // The last failure of the lower Conn seen by the transport callbacks during the current
  // call; reset before each GnuTLS call. Reader-side fields belong to the reading thread.
  std::optional<Error> pullErr;     // reader (and handshake) only
  bool pullEnded = false;           // reader only: the lower Conn ended (errEOF)
  std::optional<Error> readBroken;  // reader only: a fatal read error, returned again
  std::vector<uint8_t> inBuf;       // reader only: bytes read ahead from the lower Conn
  size_t inPos = 0, inEnd = 0;      // reader only: inBuf[inPos, inEnd) is not yet pulled
  bool noBlock = false;             // reader only: a pull finding nothing fails with EAGAIN

  std::atomic<bool> closedFlag{false};  // `closed`, for the reader without the lock

  Mutex mu{"leaf"};
  CondVar cv;
  bool closed QMR_GUARDED_BY(mu) = false;
  bool established QMR_GUARDED_BY(mu) = false;  // the handshake succeeded
  bool sending QMR_GUARDED_BY(mu) = false;      // a writer holds the send turn
  bool pushing QMR_GUARDED_BY(mu) = false;      // a transport callback is writing the lower Conn
  std::thread::id gatherer QMR_GUARDED_BY(mu);  // the writer whose records wait in outBuf
  std::vector<uint8_t> outBuf;  // records not yet written; whoever holds `pushing` only
  Time writeDeadline QMR_GUARDED_BY(mu) = kNoDeadline;
  std::optional<Error> pushErr QMR_GUARDED_BY(mu);
  std::optional<Error> readFatal QMR_GUARDED_BY(mu);  // the reader's fatal error, for writers
  std::optional<Error> writeBroken QMR_GUARDED_BY(mu);
};

// The link ID of a finished handshake: 8 bytes exported with the label "EXPORTER-qmr-link" and
// no context (the RFC 8446 exporter), as 16 lower-case hex digits; "" when the export fails.
std::string linkID(gnutls_session_t session);

}  // namespace qmr
