/*
 * Builds and parses 12-byte frame headers by hand, with multi-byte fields in big-endian order, and
 * exchanges them over one Conn. Sending passes the fields on as given, so a test can announce a
 * length that disagrees with the body it sends. sync() is built from send() and read(), and keeps
 * the frames that arrive ahead of its own ping's answer.
 */
#include "tests/support/mux_raw_peer.h"

#include <cstring>

namespace qmr {

std::vector<uint8_t> rawFrameBytes(uint8_t type, uint16_t flags, uint32_t id, uint32_t length,
                                   std::span<const uint8_t> body, uint8_t version) {
  std::vector<uint8_t> out(12 + body.size());
  const uint8_t header[12] = {version,
                              type,
                              uint8_t(flags >> 8),
                              uint8_t(flags),
                              uint8_t(id >> 24),
                              uint8_t(id >> 16),
                              uint8_t(id >> 8),
                              uint8_t(id),
                              uint8_t(length >> 24),
                              uint8_t(length >> 16),
                              uint8_t(length >> 8),
                              uint8_t(length)};
  std::memcpy(out.data(), header, 12);
  // An empty span may hold a null pointer, which memcpy must not get even for zero bytes.
  if (!body.empty()) std::memcpy(out.data() + 12, body.data(), body.size());
  return out;
}

std::ostream& operator<<(std::ostream& out, const RawFrame& f) {
  out << "{version " << int(f.version) << " type " << int(f.type) << " flags 0x" << std::hex
      << f.flags << std::dec << " id " << f.id << " length " << f.length << " body "
      << f.body.size() << " bytes}";
  return out;
}

Result<> MuxRawPeer::send(uint8_t type, uint16_t flags, uint32_t id, uint32_t length,
                          std::span<const uint8_t> body) {
  return c->write(rawFrameBytes(type, flags, id, length, body));
}

Result<RawFrame> MuxRawPeer::read() {
  uint8_t h[12];
  if (auto r = readFull(*c, h); !r) return r.error();
  RawFrame f;
  f.version = h[0];
  f.type = h[1];
  f.flags = uint16_t(h[2] << 8 | h[3]);
  // Each byte is widened before its shift, since a value from 0x80 up would not fit a signed int
  // when shifted by 24.
  f.id = uint32_t(h[4]) << 24 | uint32_t(h[5]) << 16 | uint32_t(h[6]) << 8 | h[7];
  f.length = uint32_t(h[8]) << 24 | uint32_t(h[9]) << 16 | uint32_t(h[10]) << 8 | h[11];
  // In a ping, length carries the ping's value, not a count of bytes to read.
  if (f.type == raw::kData && f.length > 0) {
    if (f.length > 64u << 20) return fail(Code::Protocol, "raw peer: frame too large");
    f.body.resize(f.length);
    if (auto r = readFull(*c, f.body); !r) return r.error();
  }
  return f;
}

Result<std::vector<RawFrame>> MuxRawPeer::sync() {
  uint32_t value = nextPing++;
  if (auto r = send(raw::kPing, raw::kSyn, 0, value); !r) return r.error();
  std::vector<RawFrame> seen;
  for (;;) {
    auto f = read();
    if (!f) return f.error();
    // The value must match too: an answer to some other ping lands in the returned frames.
    if (f->type == raw::kPing && f->flags == raw::kAck && f->length == value) return seen;
    seen.push_back(std::move(*f));
  }
}

}  // namespace qmr
