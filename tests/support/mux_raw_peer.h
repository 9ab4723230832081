// mux_raw_peer.h: a scripted multiplexer peer for tests. It writes and reads raw 12-byte
// frame headers on one end of a connection, encoding them itself (not with the code under
// test), so tests can send exactly the frames a misbehaving peer would. Used from the test's
// thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <span>
#include <vector>

#include "core/base/conn.h"

namespace qmr {

namespace raw {
inline constexpr uint8_t kData = 0, kWindow = 1, kPing = 2, kGoAway = 3;
inline constexpr uint16_t kSyn = 1, kAck = 2, kFin = 4, kRst = 8;
}  // namespace raw

struct RawFrame {
  uint8_t version = 0;
  uint8_t type = 0;
  uint16_t flags = 0;
  uint32_t id = 0;
  uint32_t length = 0;
  std::vector<uint8_t> body;  // Data frames only
  bool operator==(const RawFrame&) const = default;
};

// "type 1 flags 0x1 id 3 length 8126464 body 0 bytes", for test failure messages.
std::ostream& operator<<(std::ostream& out, const RawFrame& f);

// Encodes one header (and appends the body) the way the wire carries it.
std::vector<uint8_t> rawFrameBytes(uint8_t type, uint16_t flags, uint32_t id, uint32_t length,
                                   std::span<const uint8_t> body = {}, uint8_t version = 0);

class MuxRawPeer {
 public:
  explicit MuxRawPeer(std::shared_ptr<Conn> conn) : c(std::move(conn)) {}

  Result<> send(uint8_t type, uint16_t flags, uint32_t id, uint32_t length,
                std::span<const uint8_t> body = {});
  Result<> sendBytes(std::span<const uint8_t> bytes) { return c->write(bytes); }
  // One frame, with the body of a Data frame (at most 64 MiB).
  Result<RawFrame> read();
  // Pings with a fresh value and returns the frames read before the answer: the session's
  // reader handles frames in order, so everything sent before has been handled by then.
  Result<std::vector<RawFrame>> sync();
  Conn& conn() { return *c; }

 private:
  std::shared_ptr<Conn> c;
  uint32_t nextPing = 0x5eed0000;
};

}  // namespace qmr
