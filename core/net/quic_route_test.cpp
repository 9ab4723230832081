/*
 * Feeds hand-built datagrams to classify and compares the route of each with a table. The builders
 * fill in the header fields and pad with a constant byte, so no case depends on a payload that can
 * be decrypted. The lookup passed to classify knows a single ID, kOurId, and counts its calls to
 * show that an empty datagram never reaches it.
 */
#include "core/net/quic_route.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/net/quic_adapter.h"

namespace qmr {
namespace {

const std::vector<uint8_t> kOurId(kQuicCidLen, 0x11);

// A short header (first byte `first`) to `dcid`, `size` bytes in all.
std::vector<uint8_t> shortHeader(uint8_t first, const std::vector<uint8_t>& dcid, size_t size) {
  // The size must be at least 1 + dcid.size(). The case cut before its ID passes an empty dcid and
  // kQuicCidLen bytes, one too few for the first byte and a full ID.
  std::vector<uint8_t> d(size, 0x5a);
  d[0] = first;
  std::copy(dcid.begin(), dcid.end(), d.begin() + 1);
  return d;
}

// A long header of `version` (first byte `first`) to `dcid` from an 8-byte source ID, with an
// empty token and a length field covering the rest: `size` bytes in all.
std::vector<uint8_t> longHeader(uint8_t first, uint32_t version, const std::vector<uint8_t>& dcid,
                                size_t size) {
  std::vector<uint8_t> d(size, 0x5a);
  size_t p = 0;
  d[p++] = first;
  for (int shift = 24; shift >= 0; shift -= 8) d[p++] = uint8_t(version >> shift);
  d[p++] = uint8_t(dcid.size());
  for (uint8_t b : dcid) d[p++] = b;
  d[p++] = 8;
  p += 8;
  d[p++] = 0;  // token length
  // The length field itself takes two bytes, hence the 2. With an 8-byte dcid and size 1200, p is
  // 24 here and rest is 1174 (0x496), written as 0x44 0x96: the 0x40 prefix marks a two-byte QUIC
  // integer, which holds up to 16383.
  size_t rest = size - p - 2;
  d[p++] = uint8_t(0x40 | (rest >> 8));
  d[p++] = uint8_t(rest);
  return d;
}

// The top two bits are set in each; the next two carry the version 1 packet type, here 0, 1 and 2.
constexpr uint8_t kInitial = 0xc0, kZeroRtt = 0xd0, kHandshake = 0xe0;
constexpr uint32_t kV1 = 1, kOther = 0x1a2a3a4a;

TEST(QuicRoute, ClassifyTable) {
  const std::vector<uint8_t> otherId(8, 0x22);
  struct Case {
    std::string name;
    std::vector<uint8_t> datagram;
    Route want;
  };
  const std::vector<Case> cases = {
      {"empty", {}, Route::Drop},
      {"one byte, top bits clear", {0x01}, Route::Raw},
      {"one byte, long header", {0xc0}, Route::Drop},
      {"short header to our ID", shortHeader(0x40, kOurId, 60), Route::Conn},
      // A known ID goes first: a greased short header is not taken for STUN.
      {"greased short header to our ID", shortHeader(0x00, kOurId, 60), Route::Conn},
      {"short header to another ID", shortHeader(0x40, otherId, 60), Route::Drop},
      {"greased short header to another ID", shortHeader(0x00, otherId, 60), Route::Raw},
      {"short header cut before its ID", shortHeader(0x40, {}, kQuicCidLen), Route::Drop},
      {"handshake packet to our ID", longHeader(kHandshake, kV1, kOurId, 300), Route::Conn},
      {"handshake packet to another ID", longHeader(kHandshake, kV1, otherId, 300), Route::Drop},
      {"Initial", longHeader(kInitial, kV1, otherId, 1200), Route::Initial},
      {"Initial to our ID", longHeader(kInitial, kV1, kOurId, 1200), Route::Conn},
      {"Initial one byte short of 1200", longHeader(kInitial, kV1, otherId, 1199), Route::Drop},
      {"0-RTT before its Initial", longHeader(kZeroRtt, kV1, otherId, 1200), Route::Drop},
      {"unknown version, 1200 bytes", longHeader(kInitial, kOther, otherId, 1200), Route::Version},
      {"unknown version, 1199 bytes", longHeader(kInitial, kOther, otherId, 1199), Route::Drop},
      {"unknown version, small", longHeader(kInitial, kOther, otherId, 60), Route::Drop},
      {"unknown version to our ID", longHeader(kInitial, kOther, kOurId, 1200), Route::Conn},
      {"STUN",
       {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       Route::Raw},
      {"largest datagram, top bits clear", std::vector<uint8_t>(65507, 0x3f), Route::Raw},
  };
  for (const auto& c : cases) {
    int asked = 0;
    auto known = [&](std::span<const uint8_t> dcid) {
      asked++;
      // A span has no operator==, so the bytes are copied into a vector to compare them with
      // kOurId.
      return std::vector<uint8_t>(dcid.begin(), dcid.end()) == kOurId;
    };
    EXPECT_EQ(int(classify(c.datagram, known)), int(c.want)) << c.name;
    if (c.datagram.empty()) {
      EXPECT_EQ(asked, 0);
    }
  }
}

}  // namespace
}  // namespace qmr
