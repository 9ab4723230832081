// mux_buffer.h: the bytes a stream has received and its reader has not taken yet. A list of
// chunks, so that appending never moves what is already stored and memory follows the amount
// buffered (an idle stream holds none). Not synchronised: the owning stream's lock guards it.
// The stream's receive window bounds its size; the buffer itself does not check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace qmr {

class MuxBuffer {
 public:
  void append(std::span<const uint8_t> data);
  // Moves up to out.size() bytes to `out`, oldest first; returns how many.
  size_t read(std::span<uint8_t> out);
  size_t size() const { return total; }
  bool empty() const { return total == 0; }
  void clear();

 private:
  std::deque<std::vector<uint8_t>> chunks;
  size_t head = 0;   // bytes of chunks.front() already read
  size_t total = 0;  // bytes stored and not yet read
};

}  // namespace qmr
