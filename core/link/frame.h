// frame.h: the peer protocol's framing: a 4-byte big-endian length, then that many bytes of a
// Msg's compact JSON. Used by every session (session.h) and by anything else that speaks the
// protocol on a stream. Same threading as the buffered reader and writer it is given.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/base/error.h"
#include "core/link/buf_io.h"
#include "core/link/msg.h"

namespace qmr {

// The largest frame a reader takes: 64 MiB, exactly this much is allowed.
inline constexpr size_t kMaxMsgSize = 64 * 1024 * 1024;

// Writes one frame and flushes. Returns the write error (the stream is then unusable).
Result<> writeMsg(BufWriter& w, const Msg& m);
// The same for a message already encoded (encodeMsg, encodeIndexMsg).
Result<> writeFrame(BufWriter& w, std::string_view body);
// Writes one frame into `w` without flushing: it leaves with the next flush, or as the buffer
// fills. For a writer that has more to say at once (a reply's header and its body, a few
// requests together), so they share one write of the stream.
Result<> bufferMsg(BufWriter& w, const Msg& m);
// The same for a message already encoded.
Result<> bufferFrame(BufWriter& w, std::string_view body);

// Whether a whole frame is buffered in `r`, so that readMsg would not read the stream.
bool msgBuffered(const BufReader& r);

// Reads one frame and decodes it. Fails with:
// - errEOF: the stream ended cleanly before the frame (between frames);
// - errUnexpectedEOF (Code::Io): it ended inside the length or the body;
// - "message too large" (Code::Protocol): the length exceeds kMaxMsgSize; nothing more is
//   read, the stream is out of step and its user closes it;
// - a decode error (Code::Protocol, "bad message: …"): the frame was consumed whole, so the
//   stream is still aligned on the next frame;
// - the stream's own errors (errTimeout when a deadline passes part-way, errClosed, …).
// The body buffer grows with the bytes that arrive, never ahead of them from the length.
Result<Msg> readMsg(BufReader& r);

}  // namespace qmr
