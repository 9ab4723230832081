/*
 * Carries out the puller's requests on one stream: a call buffers or sends a request, then the
 * reply that answers it is read. Replies come back in the order of the requests, so files already
 * asked for must be taken before an index is requested. A file body passes through two layers:
 * BodyReader stops at the announced size, and deadlineReader renews the time limit. When a body
 * cannot be read to its end the stream is closed, since the start of the next reply is lost.
 */
#include "core/link/session.h"

#include <algorithm>

namespace qmr {

const Error errTransfer = sentinel(Code::Io, "transfer");
const Error errFileChanging = sentinel(Code::Unavailable, "file changed, try again");

// The code is read before `cause` is moved from, then set on the result, so a body that times out
// reads "transfer: i/o timeout" and still carries Code::Timeout.
Error transferError(Error cause) {
  Code code = cause.code;
  Error e = because(errTransfer, std::move(cause));
  e.code = code;
  return e;
}

namespace {

// At most `left` bytes of a file body, each read under its own deadline.
class BodyReader final : public Reader {
 public:
  BodyReader(deadlineReader& src, int64_t size) : src(src), left(std::max<int64_t>(size, 0)) {}

  Result<size_t> read(std::span<uint8_t> buf) override {
    // Tested ahead of the empty buffer, so at the end even a zero-length read reports errEOF.
    if (left == 0) return errEOF;
    if (buf.empty()) return size_t{0};
    // Capped at `left`, so bytes of the next reply stay in the session's reader: with 10 left, a
    // 16384-byte buffer gets at most 10.
    auto n = src.read(buf.first(size_t(std::min<int64_t>(left, int64_t(buf.size())))));
    if (!n) {
      // A stream that ends inside the body is a broken transfer, never a short file.
      if (n.error().is(errEOF)) return errUnexpectedEOF;
      return n.error();
    }
    left -= int64_t(*n);
    return n;
  }

  int64_t remaining() const { return left; }

 private:
  deadlineReader& src;
  int64_t left;
};

// The error for a reply of the wrong type: the peer's refusal text, or "unexpected reply".
Error refusalOrUnexpected(const Msg& reply) {
  // A refusal arrives as text alone, so the text is compared and the sentinel returned for callers
  // that match with is().
  if (reply.T == "err" && reply.Err == errFileChanging.message) return errFileChanging;
  if (reply.T == "err") return fail(Code::Unavailable, reply.Err);
  return fail(Code::Protocol, "unexpected reply");
}

}  // namespace

session::session(std::shared_ptr<Conn> conn, std::string peer)
    : stream(std::move(conn)),
      reader(*stream, kSessionBufferSize),
      writer(*stream, kSessionBufferSize),
      peerID(std::move(peer)) {}

session newSession(std::shared_ptr<Conn> conn, std::string peer) {
  return session(std::move(conn), std::move(peer));
}

void session::close() {
  stream->setWriteDeadline(stream->clock().now() + kByeLimit);
  Msg bye;
  bye.T = "bye";
  (void)send(bye);
  stream->close();
}

Result<Index> session::getIndex(const std::string& folder) {
  IndexCollector files;
  if (auto r = getIndexInto(folder, files); !r) return r.error();
  return std::move(files.index);
}

Result<> session::askIndex(const std::string& folder) {
  // Covers writing and reading alike, and is not renewed as parts of the reply arrive.
  stream->setDeadline(stream->clock().now() + kIndexLimit);
  Msg req;
  req.T = "index";
  req.F = folder;
  return send(req);
}

Result<> session::getIndexInto(const std::string& folder, EntrySink& files) {
  if (auto s = askIndex(folder); !s) return s.error();
  auto reply = readMsgInto(reader, files);
  if (!reply) return reply.error();
  if (reply->T != "index") return refusalOrUnexpected(*reply);
  return {};
}

Result<bool> session::getPlainIndexInto(const std::string& folder, EntrySink& files) {
  if (auto s = askIndex(folder); !s) return s.error();
  auto reply = readIndexReplyInto(reader, files);
  if (!reply) return reply.error();
  // An empty optional inside a successful result stands for the reply that was read and dropped.
  if (!*reply) return false;
  if ((*reply)->T != "index") return refusalOrUnexpected(**reply);
  return true;
}

Result<> session::getFile(const std::string& folder, const std::string& path,
                          const Receiver& receive) {
  if (auto s = askFile(folder, path); !s) return s;
  return takeFile(receive);
}

Result<> session::askFile(const std::string& folder, const std::string& path) {
  stream->setWriteDeadline(stream->clock().now() + kFileLimit);
  Msg req;
  req.T = "get";
  req.F = folder;
  req.P = path;
  if (auto r = bufferMsg(writer, req); !r) return r;
  // The count includes this request: with none held, 31 calls return without flushing and the 32nd
  // flushes.
  if (++asksHeld < kAsksHeldMax) return {};
  asksHeld = 0;
  return writer.flush();
}

Result<> session::takeFile(const Receiver& receive) {
  if (asksHeld > 0 && !msgBuffered(reader)) {
    // The reply to come may answer a request still held back: it must leave first.
    asksHeld = 0;
    stream->setWriteDeadline(stream->clock().now() + kFileLimit);
    if (auto r = writer.flush(); !r) return r;
  }
  stream->setReadDeadline(stream->clock().now() + kFileLimit);
  auto reply = recv();
  if (!reply) return reply.error();
  if (reply->T != "file") return refusalOrUnexpected(*reply);
  // The header's limit ends here; from now on each body read sets its own.
  stream->setDeadline(kNoDeadline);

  deadlineReader dr(*this);
  BodyReader body(dr, reply->Size);
  Entry e;
  e.Size = reply->Size;
  e.MTime = reply->MTime;
  auto origin = intern(reply->Origin);
  if (!origin) {
    if (body.remaining() > 0) {
      stream->close();
      return transferError(wrap("origin", origin.error()));
    }
    return wrap("origin", origin.error());
  }
  e.Origin = *origin;

  if (auto r = receive(e, body); !r) {
    if (body.remaining() > 0) {
      stream->close();  // the stream stands somewhere inside the body
      return transferError(r.error());
    }
    return r;
  }
  uint8_t scratch[16 * 1024];
  // Reads past what the receiver left, so that the next reply starts at a message boundary.
  while (body.remaining() > 0) {
    if (auto n = body.read(scratch); !n) {
      // The next reply would be parsed from file bytes: this stream is done.
      stream->close();
      break;
    }
  }
  return {};
}

Result<size_t> deadlineReader::read(std::span<uint8_t> buf) {
  // A deadline is a point in time, not a duration, so it is set anew before each read.
  s->conn().setReadDeadline(s->conn().clock().now() + kBodyReadLimit);
  return s->r().read(buf);
}

}  // namespace qmr
