// mux_core.h: the shared state and the protocol logic of one multiplexed session; internal
// to core/link (users hold MuxSession and MuxStream).
//
// Ownership: MuxSession (the handle) owns the session's two threads and a reference to its
// MuxCore; each thread, each MuxStream and each running timer callback holds one too, so
// nothing is freed under a running task. Timer callbacks capture weak references. The
// handle's destructor closes and joins; no thread here holds a handle, so it runs on a
// session thread only when a done() subscriber drops the last one, and then it leaves that
// thread to finish by itself instead of joining it.
//
// Reading: one thread at a time holds the reading role: it alone reads the connection and
// decodes frames (MuxFrameReader `in`, the frame being read, pendingWakes are its state). The
// reader thread (readLoop) holds it from the start. A stream reader that would wait with no
// read deadline, on the real clock, takes a free role itself (readAs): it reads frames, hands
// other streams' bytes to their buffers and wakes their readers, and stops as soon as its own
// stream has bytes or changes; so a reply goes from the socket to the caller waiting for it
// without a thread hand-off. The reader thread, before a read of the connection that may wait,
// gives the role to such a waiting stream reader (a `seeker`) when it is the only one; a holder
// that stops gives it to the only seeker, else leaves it free. The reader thread takes a free
// role back at once when several seekers wait (most bytes are then for others, and it hands
// them out best) or someone waits for a frame only the connection brings (`readWaiters`: an
// accept, a ping, an open or a write waiting for the peer, a stream reader with a deadline), or
// after kMuxRoleIdle, so that the peer's pings, resets and data are never left unread for long.
// Whoever changes the state of a stream whose reader holds the role while it may be blocked in
// the connection (close, a new read deadline, a timer's reset) interrupts that read by moving
// the connection's read deadline to now; only the session sets that deadline, so a holder that
// meets errTimeout while the session lives clears it and looks again (nothing read is lost).
//
// The end: once the session has ended and the role is free, the reader thread fires `done`,
// sends a GoAway with the protocol-error code if one is due, and closes the connection.
// Whoever ends a session moves the connection's read deadline to the past to wake the holder,
// so neither a timer nor a writer stuck in the connection delays the end.
//
// Writing: writes are serialised by a token
// (`writing`): a stream writer that finds it free writes its Data frame itself, after the
// queued frames; the writer thread (writeLoop) takes the token to flush queued frames nobody
// else flushes. Queued frames are control frames (SYN, ACK, window updates, FIN, RST, pings)
// and small Data frames whose writers found the token taken: they wait, in order, for the
// next token holder to send them all in one connection write (so many streams writing at once
// cost one write and one wake-up per batch, not per frame). So no call but a Data write waits
// for the network, and the role's holder never blocks on a full connection except for frames
// the peer provokes (ping answers, refusals) while kMuxControlQueueMax control frames wait.
//
// Locking: one leaf mutex `mu` guards the session and every stream's fields; it is never
// held across connection I/O, and nothing but the clock's internal lock is taken under it.
// The reading role and the write token are flags under `mu`, not locks: their holders do the
// connection's reads and writes with `mu` released.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "core/base/clock.h"
#include "core/base/conn.h"
#include "core/base/error.h"
#include "core/base/mutex.h"
#include "core/base/signal.h"
#include "core/link/mux_frame.h"
#include "core/link/mux_settings.h"

namespace qmr {

class MuxStream;
class MuxFrameReader;

enum class MuxRole { Client, Server };

// How long the reader may spend telling a peer that broke the protocol so.
inline constexpr Duration kMuxGoAwayLimit = std::chrono::seconds(1);
// Control frames the reader thread may queue before it waits for the writer.
inline constexpr size_t kMuxControlQueueMax = 1024;
// The connection's write deadline lags connectionWriteTimeout by at most this much.
inline constexpr Duration kMuxDeadlineStep = std::chrono::seconds(1);
// A stream write this small that finds the token taken queues its frame instead of waiting.
inline constexpr size_t kMuxQueuedDataMax = 16 * 1024;
// How long the reading role may stay free, nobody reading the connection, before the reader
// thread takes it back.
inline constexpr Duration kMuxRoleIdle = std::chrono::milliseconds(5);

enum class MuxReadRole { Thread, Stream, Free };

class MuxCore : public std::enable_shared_from_this<MuxCore> {
 public:
  MuxCore(std::shared_ptr<Conn> conn, MuxRole role, const MuxSettings& settings);
  ~MuxCore();

  // Arms the keep-alive; once, after the core is shared.
  void start();
  void readLoop();   // the reader thread: reads while it holds the role, then finish()
  void writeLoop();  // the writer thread

  // The session operations; MuxSession documents them. A waiting open or accept also gives
  // up, with errCanceled, once `stop` (optional) is set and wakeWaiters() has been called.
  Result<std::shared_ptr<MuxStream>> open(const std::atomic<bool>* stop = nullptr);
  Result<std::shared_ptr<MuxStream>> accept(Time deadline, const std::atomic<bool>* stop = nullptr);
  void wakeWaiters();
  Result<Duration> ping(Time deadline);
  Result<> goAway();
  // Ends the session (first reason wins; later calls do nothing) and wakes the reader thread
  // to finish it, with a GoAway "protocol error" when `protocolGoAway` is set. Never blocks
  // on the network.
  void end(Error reason, bool protocolGoAway = false);
  bool ended();
  Error endError();
  size_t numStreams();
  void setNextStreamIdForTest(uint32_t id);
  size_t queuedBytesForTest();
  uint32_t readingStreamForTest();
  size_t seekersForTest();

  Clock& clock;
  const std::shared_ptr<Conn> conn;
  const MuxSettings settings;
  Signal done{clock};  // fired by the reader thread once the session has ended

 private:
  friend class MuxStream;

  bool isOurs(uint32_t id) const { return (id % 2 == 1) == (role == MuxRole::Client); }

  // ---- the reading role ----
  // The reader thread's turns with the role: reads until the session ends or a seeker waits
  // at a read that may block, then gives the role on.
  void readAsThread();
  // Stream `s`'s reader takes the role (free, or handed to it) and reads frames until its
  // stream has bytes or changes or the session ends; then gives the role on. Lock held on entry
  // and exit, released while reading.
  void readAsLocked(MuxStream& s, Lock& l) QMR_REQUIRES(mu);
  // May `s`'s reader, about to wait for bytes, read the connection itself now?
  bool mayReadLocked(const MuxStream& s) const QMR_REQUIRES(mu);
  // The holder gives the role up: to the only seeker, else free (the reader thread is called
  // at once when several seekers or someone else wait for a frame, or the session has ended).
  void releaseRoleLocked(Lock& l) QMR_REQUIRES(mu);
  // A wait for a frame only the connection brings begins or ends (see readWaiters).
  void awaitFrameLocked() QMR_REQUIRES(mu);
  void awaitedFrameLocked() QMR_REQUIRES(mu) { readWaiters--; }
  // True when `s`'s reader holds the role: whoever changed its state then calls interruptRead
  // once the lock is released.
  bool holdsRoleLocked(const MuxStream& s) const QMR_REQUIRES(mu) {
    return readRole == MuxReadRole::Stream && roleStream == &s;
  }
  void interruptRead();

  // One step of reading, by the role's holder: a header and the whole of a frame without a
  // body, or a piece of a Data frame's body. False once the session has ended.
  bool readStep();
  bool bodyStep();
  // Would the next step read the connection (and maybe wait)?
  bool readMayBlock() const;
  // A failed read of the connection: an interruption (errTimeout while the session lives)
  // clears the deadline and goes on; anything else ends the session.
  bool readFailed(const Error& err);
  // Frame handlers of the role's holder; false once the session has ended.
  bool onStreamFrame(const MuxHeader& h);
  bool onPing(const MuxHeader& h);
  bool onGoAway(const MuxHeader& h);
  bool protocolErrorLocked(const Error& reason) QMR_REQUIRES(mu);

  // True when this call ended the session: the caller then wakes the reader (wakeReader)
  // once it has released the lock.
  bool endLocked(Error reason, bool protocolGoAway) QMR_REQUIRES(mu);
  void wakeReader();
  void finish();  // the reader thread's last act
  // Wakes the sleeping readers of the streams that got bytes since the last call; the role's
  // holder calls it before each read of the connection that may wait, and before it gives the
  // role up.
  void wakePending();
  // Queues a control frame; wakes the writer thread. For frames we originate, at most a few
  // per stream, so the queue stays bounded by the number of streams.
  void queueLocked(const MuxHeaderBytes& frame) QMR_REQUIRES(mu);
  // Queues a small Data frame behind the frames queued so far (precondition: the token is
  // taken, so its holder or the writer thread sends it); returns its number for waitSent.
  uint64_t queueDataLocked(const MuxHeaderBytes& header, std::span<const uint8_t> body)
      QMR_REQUIRES(mu);
  // Waits until the queued Data frame `seq` has been written: errTimeout at `deadline` (it may
  // still go out), or the session's error.
  Result<> waitSentLocked(Lock& l, uint64_t seq, Time deadline) QMR_REQUIRES(mu);
  // Queues a frame the peer provoked; waits while the queue holds kMuxControlQueueMax. False
  // when the session ended meanwhile.
  bool queuePeerLocked(Lock& l, const MuxHeaderBytes& frame) QMR_REQUIRES(mu);
  // Takes the write token (precondition: free), writes the queued frames and then `header`
  // and `body` (either may be absent) with the lock released; ends the session on failure and
  // returns its error.
  Result<> writeLocked(Lock& l, const MuxHeaderBytes* header, std::span<const uint8_t> body)
      QMR_REQUIRES(mu);
  Result<> writeOut(const MuxHeaderBytes* header, std::span<const uint8_t> body);  // token only

  // Stream bookkeeping. Callers hold a reference to `s`: freeing drops the table's.
  // grantLocked with flags (SYN or ACK) always sends a window update; without, only once half
  // the window is free, and then it may grow the window (MuxSettings::maxStreamWindow).
  void grantLocked(MuxStream& s, uint16_t flags) QMR_REQUIRES(mu);
  // A round trip measured by a ping's answer or by the data a waiting peer sent on our grant.
  void noteRttLocked(Duration rtt) QMR_REQUIRES(mu);
  void ackLocked(MuxStream& s) QMR_REQUIRES(mu);
  void finLocked(MuxStream& s) QMR_REQUIRES(mu);
  void resetLocked(MuxStream& s) QMR_REQUIRES(mu);
  void sendFinLocked(MuxStream& s) QMR_REQUIRES(mu);
  void freeLocked(MuxStream& s) QMR_REQUIRES(mu);
  void armOpenTimerLocked(MuxStream& s) QMR_REQUIRES(mu);
  void armCloseTimerLocked(MuxStream& s) QMR_REQUIRES(mu);

  void armKeepAliveLocked(Time at) QMR_REQUIRES(mu);
  void onKeepAliveTimer();

  const MuxRole role;
  // Stream readers may take the reading role only on the real clock: a FakeClock drives
  // deadlines through condition variables, which a blocked connection read does not watch.
  const bool streamsRead;

  // The role's holder only.
  std::unique_ptr<MuxFrameReader> in;
  std::shared_ptr<MuxStream> bodyStream;  // of the Data frame being read; null: skipped
  uint32_t bodyLeft = 0;                  // its body bytes not yet read
  bool inBody = false;                    // a Data frame's body (and its FIN) is being read
  bool bodyFin = false;
  // Streams whose sleeping readers wait for bytes already buffered, each with whether its
  // reader is parked (MuxStream::changes) rather than waiting on its cv.
  std::vector<std::pair<std::shared_ptr<MuxStream>, bool>> pendingWakes;

  Mutex mu{"leaf"};
  CondVar cv;       // open, accept, ping and done waiters
  CondVar sendCv;   // the write token and room in the control queue
  CondVar flushCv;  // the writer thread: frames wait and the token is free
  CondVar sentCv;   // writers of queued Data frames
  CondVar roleCv;   // the reader thread, while it does not hold the role

  MuxReadRole readRole QMR_GUARDED_BY(mu) = MuxReadRole::Thread;
  MuxStream* roleStream QMR_GUARDED_BY(mu) = nullptr;  // the holder, when a stream's reader
  Time roleFreeSince QMR_GUARDED_BY(mu);
  // Parked stream readers (no deadline) that would take the role, first come first served.
  std::vector<MuxStream*> seekers QMR_GUARDED_BY(mu);
  int readWaiters QMR_GUARDED_BY(mu) = 0;  // threads waiting for a frame, not seekers
  bool dead QMR_GUARDED_BY(mu) = false;
  Error endErr QMR_GUARDED_BY(mu);  // errMuxSessionShutdown wrapping the reason, once dead
  bool finalGoAway QMR_GUARDED_BY(mu) = false;   // the writer sends GoAway(protocol) last
  bool localGoAway QMR_GUARDED_BY(mu) = false;   // we refuse new streams
  bool remoteGoAway QMR_GUARDED_BY(mu) = false;  // the peer refuses ours
  uint32_t nextId QMR_GUARDED_BY(mu);
  uint32_t inflight QMR_GUARDED_BY(mu) = 0;  // our opens awaiting ACK; <= acceptBacklog
  // stream ID -> stream, from SYN until both FINs, a reset or the session's end
  std::unordered_map<uint32_t, std::shared_ptr<MuxStream>> streams QMR_GUARDED_BY(mu);
  // peer-opened streams not yet accepted; at most acceptBacklog
  std::deque<std::shared_ptr<MuxStream>> acceptQueue QMR_GUARDED_BY(mu);

  bool writing QMR_GUARDED_BY(mu) = false;  // the write token is taken
  // Frames to send, whole and in order: control frames and queued Data frames. Holds at most
  // kMuxControlQueueMax control frames (controlCount) and one Data frame of at most
  // kMuxQueuedDataMax bytes per writing thread.
  std::vector<uint8_t> queued QMR_GUARDED_BY(mu);
  size_t controlCount QMR_GUARDED_BY(mu) = 0;
  uint64_t queuedSeq QMR_GUARDED_BY(mu) = 0;  // number of the last queued Data frame
  uint64_t sentSeq QMR_GUARDED_BY(mu) = 0;    // queued Data frames up to this one are written
  Time connWriteDeadline = kNoDeadline;       // token holder only: set on the connection
  std::vector<uint8_t> batch;                 // token holder only: the queued frames it writes
  std::vector<uint8_t> scratch;               // token holder only: one connection write

  // The shortest round trip seen on this connection; zero while none is known.
  Duration minRtt QMR_GUARDED_BY(mu) = Duration::zero();

  uint32_t nextPingId QMR_GUARDED_BY(mu) = 0;
  std::unordered_map<uint32_t, bool> pings QMR_GUARDED_BY(mu);  // our ping id -> answered
  bool keepAlivePending QMR_GUARDED_BY(mu) = false;
  uint32_t keepAliveId QMR_GUARDED_BY(mu) = 0;
  Time keepAliveSent QMR_GUARDED_BY(mu);
  Time keepAliveDeadline QMR_GUARDED_BY(mu);
  Timer keepAliveTimer QMR_GUARDED_BY(mu);
};

}  // namespace qmr
