#include "core/link/mux_buffer.h"

#include <gtest/gtest.h>

#include <numeric>

namespace qmr {
namespace {

TEST(MuxBuffer, KeepsOrderAcrossAppendAndReadSizes) {
  struct Case {
    std::vector<size_t> appends;
    size_t readSize;
  };
  const Case cases[] = {
      {{1, 1, 1}, 1},
      {{5, 0, 7}, 100},
      {{100000}, 4096},
      {{3, 20000, 3, 16384, 1}, 7},
      {{16384, 16384, 16384}, 16384},
      {{40000, 1, 40000}, 65536},
      {{16000, 2 * 65536 + 1, 5}, 65536},
      {{300000, 65536, 65535}, 100000},
  };
  for (const auto& c : cases) {
    MuxBuffer b;
    std::vector<uint8_t> want;
    uint8_t next = 0;
    for (size_t n : c.appends) {
      std::vector<uint8_t> piece(n);
      for (auto& x : piece) x = next++;
      b.append(piece);
      want.insert(want.end(), piece.begin(), piece.end());
      EXPECT_EQ(b.size(), want.size());
    }
    std::vector<uint8_t> got;
    std::vector<uint8_t> chunk(c.readSize);
    while (!b.empty()) {
      size_t n = b.read(chunk);
      ASSERT_GT(n, 0u);
      got.insert(got.end(), chunk.begin(), chunk.begin() + long(n));
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(b.read(chunk), 0u);
  }
}

TEST(MuxBuffer, InterleavedAppendReadAndClear) {
  MuxBuffer b;
  std::vector<uint8_t> in(50000);
  std::iota(in.begin(), in.end(), uint8_t(0));
  b.append(std::span(in).first(30000));
  std::vector<uint8_t> out(20000);
  ASSERT_EQ(b.read(out), 20000u);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), in.begin()));
  b.append(std::span(in).subspan(30000));
  std::vector<uint8_t> rest(40000);
  ASSERT_EQ(b.read(rest), 30000u);
  EXPECT_TRUE(std::equal(rest.begin(), rest.begin() + 30000, in.begin() + 20000));
  b.append(in);
  b.clear();
  EXPECT_EQ(b.size(), 0u);
  EXPECT_EQ(b.read(rest), 0u);
}

// Bytes streaming through (appends and reads taking turns, as a receiving stream's reader
// and its user do) come out in order while chunks read to their end are used again for later
// appends, whatever their sizes.
TEST(MuxBuffer, StreamsThroughReusedChunksInOrder) {
  const size_t sizes[] = {kMuxSpareChunk, 16384, 1, 200000, kMuxSpareChunk + 1, 7, kMuxSpareChunk};
  MuxBuffer b;
  std::vector<uint8_t> want, got;
  uint8_t next = 0;
  std::vector<uint8_t> out(100000);
  for (int round = 0; round < 3; round++) {
    for (size_t n : sizes) {
      std::vector<uint8_t> piece(n);
      for (auto& x : piece) x = next++;
      b.append(piece);
      want.insert(want.end(), piece.begin(), piece.end());
      // The reader takes a little less than came, so chunks are both partly and wholly read.
      size_t take = std::min(out.size(), n > 3 ? n - 3 : n);
      size_t r = b.read(std::span(out).first(take));
      got.insert(got.end(), out.begin(), out.begin() + long(r));
      EXPECT_EQ(b.size(), want.size() - got.size());
    }
  }
  while (!b.empty()) {
    size_t r = b.read(out);
    got.insert(got.end(), out.begin(), out.begin() + long(r));
  }
  EXPECT_TRUE(got == want);
  b.append(std::span(want).first(10));
  b.clear();
  EXPECT_EQ(b.size(), 0u);
  EXPECT_EQ(b.read(out), 0u);
}

}  // namespace
}  // namespace qmr
