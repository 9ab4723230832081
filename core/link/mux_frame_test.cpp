/*
 * Pins the 12-byte frame header to exact bytes, both when built and when parsed, and checks which
 * version and type values are accepted. Each encoding case goes through encodeMuxHeader, is
 * compared with literal wire bytes, and the same output is then fed to decodeMuxHeader. Acceptance
 * is tested apart, on headers filled in by hand.
 */
#include "core/link/mux_frame.h"

#include <gtest/gtest.h>

#include "core/link/mux_error.h"
#include "tests/support/mux_raw_peer.h"

namespace qmr {
namespace {

TEST(MuxFrame, EncodesBigEndianFields) {
  struct Case {
    MuxType type;
    uint16_t flags;
    uint32_t id;
    uint32_t length;
    std::vector<uint8_t> wire;
  };
  // The first length is 8388608 - 262144 = 8126464, which is 0x7c0000, hence the wire bytes 0,
  // 0x7c, 0, 0.
  const Case cases[] = {
      {MuxType::WindowUpdate,
       kMuxSyn,
       1,
       8 * 1024 * 1024 - 256 * 1024,
       {0, 1, 0, 1, 0, 0, 0, 1, 0, 0x7c, 0, 0}},
      {MuxType::Data, 0, 2, 5, {0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 5}},
      {MuxType::Ping, kMuxAck, 0, 0xdeadbeef, {0, 2, 0, 2, 0, 0, 0, 0, 0xde, 0xad, 0xbe, 0xef}},
      {MuxType::GoAway, 0, 0, kGoAwayProtocol, {0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {MuxType::WindowUpdate,
       kMuxFin | kMuxRst,
       0xfffffffe,
       0,
       {0, 1, 0, 12, 0xff, 0xff, 0xff, 0xfe, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    auto got = encodeMuxHeader(c.type, c.flags, c.id, c.length);
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.end()), c.wire);
    // The test peer's independent encoder agrees.
    EXPECT_EQ(rawFrameBytes(uint8_t(c.type), c.flags, c.id, c.length), c.wire);
    auto h = decodeMuxHeader(got);
    EXPECT_EQ(h.version, 0);
    EXPECT_EQ(h.type, uint8_t(c.type));
    EXPECT_EQ(h.flags, c.flags);
    EXPECT_EQ(h.streamId, c.id);
    EXPECT_EQ(h.length, c.length);
  }
}

TEST(MuxFrame, ChecksVersionAndType) {
  struct Case {
    uint8_t version;
    uint8_t type;
    const Error* want;  // null: acceptable
  };
  // Type 3 is accepted and 4 is the first value refused. The bad versions carry the valid type 0,
  // so only the version can cause their error.
  const Case cases[] = {
      {0, 0, nullptr},           {0, 3, nullptr},
      {1, 0, &errMuxBadVersion}, {255, 0, &errMuxBadVersion},
      {0, 4, &errMuxBadType},    {0, 255, &errMuxBadType},
  };
  for (const auto& c : cases) {
    MuxHeader h;
    h.version = c.version;
    h.type = c.type;
    auto r = checkMuxHeader(h);
    if (c.want == nullptr) {
      EXPECT_TRUE(r.has_value()) << int(c.version) << "/" << int(c.type);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().is(*c.want));
      EXPECT_EQ(r.error().code, Code::Protocol);
    }
  }
  EXPECT_EQ(errMuxBadVersion.message, "invalid protocol version");
  EXPECT_EQ(errMuxBadType.message, "invalid msg type");
}

}  // namespace
}  // namespace qmr
