// mux_error.h: the errors of the stream multiplexer. All are sentinels, so callers test them
// with Error::is through any wrapping. A session that has ended answers every call with
// errMuxSessionShutdown wrapping the reason (one of the others, or the connection's error).
#pragma once

#include "core/base/error.h"

namespace qmr {

// The session has ended; the cause says why ("session shutdown: keepalive timeout").
extern const Error errMuxSessionShutdown;  // "session shutdown" (Io)

// Reasons a session ends.
extern const Error errMuxPeerClosed;        // "connection closed by peer" (Io)
extern const Error errMuxKeepAliveTimeout;  // "keepalive timeout" (Timeout)
extern const Error errMuxWriteTimeout;      // "connection write timeout" (Timeout)
extern const Error errMuxOpenTimeout;       // "stream open timeout" (Timeout)
// The peer broke the protocol (Protocol). The first two end the session silently, the rest
// after a GoAway with the protocol-error code.
extern const Error errMuxBadVersion;       // "invalid protocol version"
extern const Error errMuxBadType;          // "invalid msg type"
extern const Error errMuxBadStreamId;      // "invalid stream id"
extern const Error errMuxDuplicateStream;  // "duplicate stream initiated"
extern const Error errMuxWindowExceeded;   // "recv window exceeded"
extern const Error errMuxWindowOverflow;   // "send window overflow"
// The peer's GoAway ended the session.
extern const Error errMuxRemoteProtocol;    // "yamux protocol error" (Protocol)
extern const Error errMuxRemoteInternal;    // "remote yamux internal error" (Io)
extern const Error errMuxRemoteGoAwayCode;  // "unexpected go away received" (Protocol)

// Per call.
extern const Error errMuxRemoteGoAway;  // "remote end is not accepting connections" (Unavailable)
extern const Error errMuxStreamReset;   // "connection reset" (Io)
extern const Error errMuxStreamsExhausted;  // "streams exhausted" (Unavailable)

}  // namespace qmr
