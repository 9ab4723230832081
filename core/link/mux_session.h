// mux_session.h: a multiplexed session (HashiCorp's yamux protocol) over one Conn: many
// independent two-way streams share the connection, each with its own flow control.
//
// The dialling side is the client (opens odd stream IDs from 1), the accepting side the
// server (even IDs from 2). Each stream's receive window starts at the protocol's initial
// window and grows towards settings.maxStreamWindow while its reader keeps up (see
// MuxSettings::maxStreamWindow).
//
// Ownership: shared. The session owns its connection (closed when the session ends) and two
// threads: a reader and a writer (see mux_core.h); a stream's reader may read the connection
// in the reader thread's stead. Streams keep the session's state alive,
// not the session: dropping the last MuxSession closes it. Every method may be called from
// any thread.
//
// A session ends when close() is called, the connection fails or ends, a write to it takes
// longer than connectionWriteTimeout, a keep-alive ping stays unanswered for
// connectionWriteTimeout, a stream we opened gets no ACK within streamOpenTimeout, the peer
// breaks the protocol (answered with GoAway "protocol error" where the peer could learn from
// it), or the peer's GoAway carries an error code. Then every blocked open, accept, read and
// write returns at once and later calls fail with errMuxSessionShutdown wrapping the reason;
// right after, the reader thread fires done() (once; its subscribers run on that thread) and
// closes the connection. The threads exit by themselves; close() or the destructor joins
// them. Stream reads first return what was buffered.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/base/clock.h"
#include "core/base/conn.h"
#include "core/base/error.h"
#include "core/base/signal.h"
#include "core/link/mux_settings.h"
#include "core/link/mux_stream.h"

namespace qmr {

class Context;
class MuxCore;
enum class MuxRole;

class MuxSession {
  struct Private {};

 public:
  // Starts a session over `conn` (which must be at the start of the multiplexed byte stream
  // and have no deadlines left). Invalid for bad settings (checkMuxSettings).
  static Result<std::shared_ptr<MuxSession>> client(std::shared_ptr<Conn> conn,
                                                    const MuxSettings& settings = {});
  static Result<std::shared_ptr<MuxSession>> server(std::shared_ptr<Conn> conn,
                                                    const MuxSettings& settings = {});

  MuxSession(Private, std::shared_ptr<Conn> conn, MuxRole role, const MuxSettings& settings);
  ~MuxSession();  // close()
  MuxSession(const MuxSession&) = delete;
  MuxSession& operator=(const MuxSession&) = delete;

  // Opens a stream: sends SYN and returns without waiting for the peer. Blocks only while
  // acceptBacklog of our streams await their ACK. Fails with errMuxRemoteGoAway after the
  // peer's GoAway, errMuxStreamsExhausted when the IDs are used up, or the session's error.
  Result<std::shared_ptr<MuxStream>> open();
  // Waits for a stream the peer opened and acknowledges it. errTimeout at `deadline`, or the
  // session's error.
  Result<std::shared_ptr<MuxStream>> accept(Time deadline = kNoDeadline);
  // The same, also giving up once `ctx` is done (at its deadline, or when cancelled) with the
  // context's error (errCanceled, errDeadlineExceeded). A stream that is already there is
  // returned even when the context is done.
  Result<std::shared_ptr<MuxStream>> open(Context& ctx);
  Result<std::shared_ptr<MuxStream>> accept(Context& ctx);
  // Ends the session and every stream: closes the connection and joins the threads. Never
  // waits on the peer. Idempotent; unless it had ended before, the session's error is then
  // errMuxSessionShutdown wrapping errClosed (Code::Cancelled).
  void close();
  // Fires once the session has ended, for whatever reason. Subscribers must not block; one
  // may drop the last reference to the session.
  Signal& done();
  // done().waitUntil(deadline): true once ended and fired, false if `deadline` came first.
  bool waitDone(Time deadline = kNoDeadline);
  // True from the moment the session ends (done() fires right after).
  bool isClosed();
  // Why the session ended: errMuxSessionShutdown wrapping the reason. Only after the end.
  Error err();

  // Round trip of a ping. Waits until `deadline`, at most connectionWriteTimeout: errTimeout
  // then, or the session's error.
  Result<Duration> ping(Time deadline = kNoDeadline);
  // Tells the peer to open no more streams (GoAway "normal"); streams it opens later are
  // refused with RST, open ones go on. Does not wait for the send.
  Result<> goAway();

  size_t numStreams();  // streams not yet freed
  Clock& clock();
  std::string localAddr() const;
  std::string remoteAddr() const;

  void setNextStreamIdForTest(uint32_t id);
  // Bytes of frames waiting for the next writer (control frames, small Data frames).
  size_t queuedBytesForTest();
  // The stream whose reader holds the reading role (mux_core.h); 0 when none does.
  uint32_t readingStreamForTest();
  // Stream readers parked until they are handed that role.
  size_t seekersForTest();

 private:
  const std::shared_ptr<MuxCore> core;
  std::once_flag joined;
  std::jthread reader;  // last: started once the fields above exist
  std::jthread writer;
};

}  // namespace qmr
