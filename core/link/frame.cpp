#include "core/link/frame.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "core/link/plain_index.h"

namespace qmr {

namespace {
// First step of the body buffer; it then doubles with what has arrived.
constexpr size_t kFirstBodyStep = 64 * 1024;
// The text of an index message is made this much at a time.
constexpr size_t kIndexPiece = 64 * 1024;
}  // namespace

Result<> writeMsg(BufWriter& w, const Msg& m) { return writeFrame(w, encodeMsg(m)); }

Result<> writeFrame(BufWriter& w, std::string_view body) {
  if (auto r = bufferFrame(w, body); !r) return r;
  return w.flush();
}

Result<> writeIndexFrame(BufWriter& w, IndexSnapshot& snap) {
  const size_t total = snap.textSize();
  if (total > UINT32_MAX) return fail(Code::Internal, "message too large");
  const uint8_t header[4] = {uint8_t(total >> 24), uint8_t(total >> 16), uint8_t(total >> 8),
                             uint8_t(total)};
  if (auto r = w.write(header); !r) return r;
  std::string piece;
  piece.reserve(kIndexPiece + 4096);
  [[maybe_unused]] size_t written = 0;
  while (snap.nextText(piece, kIndexPiece)) {
    written += piece.size();
    if (auto r = w.write(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(piece.data()), piece.size()));
        !r) {
      return r;
    }
    piece.clear();
  }
  assert(written == total);
  return w.flush();
}

bool msgBuffered(const BufReader& r) {
  auto b = r.peekBuffered();
  if (b.size() < 4) return false;
  size_t len = size_t(b[0]) << 24 | size_t(b[1]) << 16 | size_t(b[2]) << 8 | size_t(b[3]);
  return b.size() - 4 >= len;
}

Result<> bufferMsg(BufWriter& w, const Msg& m) { return bufferFrame(w, encodeMsg(m)); }

Result<> bufferFrame(BufWriter& w, std::string_view body) {
  if (body.size() > UINT32_MAX) return fail(Code::Internal, "message too large");
  uint32_t n = uint32_t(body.size());
  const uint8_t header[4] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
  if (auto r = w.write(header); !r) return r;
  if (auto r = w.write(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
      !r) {
    return r;
  }
  return {};
}

namespace {

// Reads a frame's length; "message too large" past kMaxMsgSize.
Result<size_t> readLength(BufReader& r) {
  uint8_t header[4];
  if (auto h = r.readFull(header); !h) return h.error();
  size_t len = size_t(header[0]) << 24 | size_t(header[1]) << 16 | size_t(header[2]) << 8 |
               size_t(header[3]);
  if (len > kMaxMsgSize) return fail(Code::Protocol, "message too large");
  return len;
}

// A frame's body as the decoder's text, a piece of at most kPiece bytes at a time.
class BodySource final : public TextSource {
 public:
  static constexpr size_t kPiece = 64 * 1024;

  BodySource(BufReader& r, size_t len) : r(r), left(len) {}

  std::string_view next() override {
    if (left == 0 || err) return {};
    if (!piece) piece = std::make_unique_for_overwrite<char[]>(kPiece);
    auto n =
        r.read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(piece.get()), std::min(left, kPiece)));
    if (!n) {
      err = n.error().is(errEOF) ? errUnexpectedEOF : n.error();
      return {};
    }
    left -= *n;
    return {piece.get(), *n};
  }

  // Reads what is left of the body, dropping it; whether anything was left.
  bool skipRest() {
    bool any = false;
    while (!next().empty()) any = true;
    return any;
  }

  std::optional<Error> err;  // the stream's failure, if reading failed

 private:
  BufReader& r;
  size_t left;  // bytes of the body not yet read
  std::unique_ptr<char[]> piece;
};

// decodeMsgFrom over the whole of `body`: the frame is read to its end whatever the decoder
// made of it, so the stream stays aligned on the next frame, and a failure of the stream
// comes first.
Result<Msg> decodeBody(BodySource& body, EntrySink& files) {
  auto m = decodeMsgFrom(body, files);
  const bool rest = body.skipRest();
  if (body.err) return *body.err;
  // The decoder reads to the end of its text unless it fails, so this never shows; were it to,
  // bytes of the frame taken as the start of the next would be a message nobody sent.
  if (m && rest) return fail(Code::Protocol, "bad message: trailing bytes");
  return m;
}

}  // namespace

Result<Msg> readMsgInto(BufReader& r, EntrySink& files) {
  auto len = readLength(r);
  if (!len) return len.error();
  BodySource body(r, *len);
  return decodeBody(body, files);
}

Result<std::optional<Msg>> readIndexReplyInto(BufReader& r, EntrySink& files) {
  auto len = readLength(r);
  if (!len) return len.error();
  BodySource body(r, *len);
  if (*len <= BodySource::kPiece) {
    // A small index, or a refusal: not worth a second way of reading.
    auto m = decodeBody(body, files);
    if (!m) return m.error();
    return std::optional<Msg>(std::move(*m));
  }
  const bool plain = decodePlainIndexFrom(body, files);
  body.skipRest();
  if (body.err) return *body.err;
  if (!plain) return std::optional<Msg>();
  Msg m;
  m.T = "index";
  return std::optional<Msg>(std::move(m));
}

Result<Msg> readMsg(BufReader& r) {
  auto length = readLength(r);
  if (!length) return length.error();
  const size_t len = *length;
  // Grown by doubling as bytes arrive (never zero-filled): a peer announcing 64 MiB and sending
  // little makes us hold little.
  std::unique_ptr<uint8_t[]> body;
  size_t cap = 0;
  size_t got = 0;
  while (got < len) {
    if (got == cap) {
      size_t next = std::min(len, std::max(kFirstBodyStep, 2 * cap));
      auto bigger = std::make_unique_for_overwrite<uint8_t[]>(next);
      if (got > 0) std::memcpy(bigger.get(), body.get(), got);
      body = std::move(bigger);
      cap = next;
    }
    auto n = r.read(std::span<uint8_t>(body.get() + got, cap - got));
    if (!n) {
      if (n.error().is(errEOF)) return errUnexpectedEOF;
      return n.error();
    }
    got += *n;
  }
  return decodeMsg(std::string_view(reinterpret_cast<const char*>(body.get()), len));
}

}  // namespace qmr
