// frame.h: the peer protocol's framing: a 4-byte big-endian length, then that many bytes of a
// Msg's compact JSON. Used by every session (session.h) and by anything else that speaks the
// protocol on a stream. Same threading as the buffered reader and writer it is given.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "core/base/error.h"
#include "core/link/buf_io.h"
#include "core/link/index_snapshot.h"
#include "core/link/msg.h"

namespace qmr {

// The largest frame a reader takes: 64 MiB, exactly this much is allowed.
inline constexpr size_t kMaxMsgSize = 64 * 1024 * 1024;

// Writes one frame and flushes. Returns the write error (the stream is then unusable).
Result<> writeMsg(BufWriter& w, const Msg& m);
// The same for a message already encoded (encodeMsg, encodeIndexMsg).
Result<> writeFrame(BufWriter& w, std::string_view body);
// Writes the index message of `snap` as one frame, a piece at a time (never the whole text
// at once), and flushes. Uses up `snap`'s text. Errors as writeFrame.
Result<> writeIndexFrame(BufWriter& w, IndexSnapshot& snap);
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

// readMsg, decoding the body as it arrives and handing the entries of an index to `files`
// one at a time (decodeMsgFrom): only a small piece of the body is held at once. Reads the
// same frames as readMsg and gives the same results, however the stream's reads cut them.
// Fails as readMsg does, with the same precedence: a stream error anywhere in the frame comes
// before a decode error, and after a decode error the rest of the frame is read and dropped,
// so the stream is still aligned on the next frame. Entries handed over before a failure are
// the caller's to drop.
Result<Msg> readMsgInto(BufReader& r, EntrySink& files);

// readMsgInto for the reply to an index request, reading a large index message written in
// the plain form this system writes (plain_index.h) without the general parser. Gives no
// message when the frame is larger than 64 KiB and not in that form: it was read whole and
// dropped, so the stream is still aligned, and the entries handed over are the caller's to
// drop (it may ask again and read the reply with readMsgInto). Otherwise as readMsgInto, and
// a plain index message gives a Msg with only `T` set, as decodeMsgFrom does.
Result<std::optional<Msg>> readIndexReplyInto(BufReader& r, EntrySink& files);

}  // namespace qmr
