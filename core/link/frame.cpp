#include "core/link/frame.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace qmr {

namespace {
// First step of the body buffer; it then doubles with what has arrived.
constexpr size_t kFirstBodyStep = 64 * 1024;
}  // namespace

Result<> writeMsg(BufWriter& w, const Msg& m) { return writeFrame(w, encodeMsg(m)); }

Result<> writeFrame(BufWriter& w, std::string_view body) {
  if (auto r = bufferFrame(w, body); !r) return r;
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

Result<Msg> readMsg(BufReader& r) {
  uint8_t header[4];
  if (auto h = r.readFull(header); !h) return h.error();
  size_t len = size_t(header[0]) << 24 | size_t(header[1]) << 16 | size_t(header[2]) << 8 |
               size_t(header[3]);
  if (len > kMaxMsgSize) return fail(Code::Protocol, "message too large");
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
