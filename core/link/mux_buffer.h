// mux_buffer.h: the bytes a stream has received and its reader has not taken yet. A list of
// chunks, so that appending never moves what is already stored and memory follows the amount
// buffered (an idle stream holds none). Not synchronised: the owning stream's lock guards it.
// The stream's receive window bounds its size; the buffer itself does not check.
// Chunks read to their end are kept as spares (at most kMuxSpares, each of at most
// kMuxSpareChunk bytes) for later appends: bytes streaming through then land in memory
// already in use, where a fresh chunk each time would cost the allocator a round trip through
// the kernel (the reading and the appending threads differ, so a freed chunk tends to go back
// to the system and the next one to come from it again, page by page). clear() gives the
// spares back too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace qmr {

inline constexpr size_t kMuxSpares = 2;
inline constexpr size_t kMuxSpareChunk = 256 * 1024;

class MuxBuffer {
 public:
  void append(std::span<const uint8_t> data);
  // Moves up to out.size() bytes to `out`, oldest first; returns how many.
  size_t read(std::span<uint8_t> out);
  size_t size() const { return total; }
  bool empty() const { return total == 0; }
  void clear();

 private:
  // Appends at most one chunk's worth (a chunk of its own when it does not fit the last).
  void appendChunk(std::span<const uint8_t> data);
  // Keeps a chunk read to its end as a spare, if there is room or it beats the smallest.
  void keep(std::vector<uint8_t> chunk);

  std::deque<std::vector<uint8_t>> chunks;
  std::vector<std::vector<uint8_t>> spares;  // empty, their capacity kept
  size_t head = 0;                           // bytes of chunks.front() already read
  size_t total = 0;                          // bytes stored and not yet read
};

}  // namespace qmr
