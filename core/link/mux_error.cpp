/*
 * Defines the multiplexer's sentinel errors, each a broad code plus a fixed text. The header's
 * extern declarations, included here, give these const objects external linkage; without them each
 * would be private to this file.
 */
#include "core/link/mux_error.h"

namespace qmr {

const Error errMuxSessionShutdown = sentinel(Code::Io, "session shutdown");

// MuxFrameReader::readHeader returns this only when the connection ends with no byte of the next
// header read; an end after 1 to 11 bytes is errUnexpectedEOF instead.
const Error errMuxPeerClosed = sentinel(Code::Io, "connection closed by peer");
const Error errMuxKeepAliveTimeout = sentinel(Code::Timeout, "keepalive timeout");
const Error errMuxWriteTimeout = sentinel(Code::Timeout, "connection write timeout");
const Error errMuxOpenTimeout = sentinel(Code::Timeout, "stream open timeout");
// checkMuxHeader picks between this and the next one, testing the version first.
const Error errMuxBadVersion = sentinel(Code::Protocol, "invalid protocol version");
const Error errMuxBadType = sentinel(Code::Protocol, "invalid msg type");
const Error errMuxBadStreamId = sentinel(Code::Protocol, "invalid stream id");
const Error errMuxDuplicateStream = sentinel(Code::Protocol, "duplicate stream initiated");
const Error errMuxWindowExceeded = sentinel(Code::Protocol, "recv window exceeded");
const Error errMuxWindowOverflow = sentinel(Code::Protocol, "send window overflow");
const Error errMuxRemoteProtocol = sentinel(Code::Protocol, "yamux protocol error");
const Error errMuxRemoteInternal = sentinel(Code::Io, "remote yamux internal error");
const Error errMuxRemoteGoAwayCode = sentinel(Code::Protocol, "unexpected go away received");

const Error errMuxRemoteGoAway =
    sentinel(Code::Unavailable, "remote end is not accepting connections");
const Error errMuxStreamReset = sentinel(Code::Io, "connection reset");
const Error errMuxStreamsExhausted = sentinel(Code::Unavailable, "streams exhausted");

}  // namespace qmr
