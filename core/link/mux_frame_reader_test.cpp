/*
 * Feeds the frame reader raw bytes from the far end of a connection pair, which is closed before
 * reading starts. One test reads whole frames through a tiny buffer, the other cuts a frame short.
 * Together they separate an end between frames from an end inside one.
 */
#include "core/link/mux_frame_reader.h"

#include <gtest/gtest.h>

#include "core/link/mux_error.h"
#include "tests/support/conn_pair.h"
#include "tests/support/fake_clock.h"
#include "tests/support/mux_raw_peer.h"

namespace qmr {
namespace {

TEST(MuxFrameReader, HeadersAndBodiesAcrossBufferEdges) {
  FakeClock clock;
  auto [a, b] = connPair(clock, 1 << 20);
  std::vector<uint8_t> body(50);
  for (size_t i = 0; i < body.size(); i++) body[i] = uint8_t(i);
  std::vector<uint8_t> wire;
  for (uint32_t id = 1; id <= 5; id++) {
    auto f = rawFrameBytes(raw::kData, 0, id, 50, body);
    wire.insert(wire.end(), f.begin(), f.end());
  }
  ASSERT_TRUE(b->write(wire).has_value());
  b->close();

  // A fill here can bring at most a header and 5 body bytes.
  MuxFrameReader in(*a, 17);  // smaller than a frame: headers straddle refills
  for (uint32_t id = 1; id <= 5; id++) {
    auto h = in.readHeader();
    ASSERT_TRUE(h.has_value()) << h.error().text();
    EXPECT_EQ(h->streamId, id);
    ASSERT_EQ(h->length, 50u);
    // Even ids use skip and odd ones peek with consume; if either stopped at the wrong byte, the
    // next header's id or length would not match.
    if (id % 2 == 0) {
      ASSERT_TRUE(in.skip(50).has_value());
      continue;
    }
    std::vector<uint8_t> got;
    while (got.size() < 50) {
      // Asking only for what remains keeps peek from handing out bytes of the next header.
      auto p = in.peek(50 - got.size());
      ASSERT_TRUE(p.has_value());
      ASSERT_LE(p->size(), 17u);
      got.insert(got.end(), p->begin(), p->end());
      in.consume(p->size());
    }
    EXPECT_EQ(got, body);
  }
  // All 5 frames of 62 bytes are consumed, so the connection ends cleanly between frames.
  auto end = in.readHeader();
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(end.error().is(errMuxPeerClosed));
  EXPECT_FALSE(end.error().is(errEOF));
}

TEST(MuxFrameReader, TruncationIsUnexpectedEOF) {
  struct Case {
    const char* name;
    size_t headerBytes;  // of a 12-byte header announcing 10 body bytes
    size_t bodyBytes;
  };
  // 5 bytes make readHeader fail; 12 + 3 give a whole header, then skip(10) fails after 3.
  const Case cases[] = {{"inside header", 5, 0}, {"inside body", 12, 3}};
  for (const auto& c : cases) {
    FakeClock clock;
    auto [a, b] = connPair(clock);
    std::vector<uint8_t> body(10, 7);
    auto f = rawFrameBytes(raw::kData, 0, 1, 10, body);
    ASSERT_TRUE(b->write(std::span(f).first(c.headerBytes + c.bodyBytes)).has_value());
    b->close();
    MuxFrameReader in(*a);
    Result<> r;
    auto h = in.readHeader();
    if (!h) {
      r = h.error();
    } else {
      r = in.skip(h->length);
    }
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error().is(errUnexpectedEOF)) << c.name << ": " << r.error().text();
  }
}

}  // namespace
}  // namespace qmr
