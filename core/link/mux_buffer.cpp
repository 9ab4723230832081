#include "core/link/mux_buffer.h"

#include <algorithm>
#include <cstring>

namespace qmr {
namespace {

// Small appends share a chunk of this size; bigger ones get a chunk of their own size.
constexpr size_t kChunk = 16 * 1024;

}  // namespace

void MuxBuffer::append(std::span<const uint8_t> data) {
  if (data.empty()) return;
  if (!chunks.empty()) {
    auto& last = chunks.back();
    size_t room = last.capacity() - last.size();
    if (room >= data.size()) {
      last.insert(last.end(), data.begin(), data.end());
      total += data.size();
      return;
    }
  }
  std::vector<uint8_t> chunk;
  chunk.reserve(std::max(kChunk, data.size()));
  chunk.assign(data.begin(), data.end());
  chunks.push_back(std::move(chunk));
  total += data.size();
}

size_t MuxBuffer::read(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size() && !chunks.empty()) {
    auto& front = chunks.front();
    size_t n = std::min(out.size() - done, front.size() - head);
    std::memcpy(out.data() + done, front.data() + head, n);
    done += n;
    head += n;
    if (head == front.size()) {
      chunks.pop_front();
      head = 0;
    }
  }
  total -= done;
  return done;
}

void MuxBuffer::clear() {
  chunks.clear();
  head = 0;
  total = 0;
}

}  // namespace qmr
