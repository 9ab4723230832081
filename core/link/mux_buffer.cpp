#include "core/link/mux_buffer.h"

#include <algorithm>
#include <cstring>

namespace qmr {
namespace {

// Small appends share a chunk of this size; bigger ones get a chunk of their own size, up to
// kChunkMax.
constexpr size_t kChunk = 16 * 1024;
// Below the allocator's threshold for mapping a block of its own (128 KiB): such a block goes
// back to the system when freed, beyond the few spares, and unmapping it interrupts every CPU
// the process ran on for a TLB flush. A bulk stream whose reader fell behind freed dozens of
// them per GiB, at about a millisecond each of the reader's time (a fifth of what it spent
// writing the bytes out). Chunks of the heap are used again instead.
constexpr size_t kChunkMax = 64 * 1024;

}  // namespace

void MuxBuffer::append(std::span<const uint8_t> data) {
  while (data.size() > kChunkMax) {
    appendChunk(data.first(kChunkMax));
    data = data.subspan(kChunkMax);
  }
  appendChunk(data);
}

void MuxBuffer::appendChunk(std::span<const uint8_t> data) {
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
  const size_t want = std::max(kChunk, data.size());
  std::vector<uint8_t> chunk;
  for (auto& s : spares) {
    if (s.capacity() >= want) {
      chunk.swap(s);
      s.swap(spares.back());
      spares.pop_back();
      break;
    }
  }
  chunk.reserve(want);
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
      if (front.capacity() <= kMuxSpareChunk) keep(std::move(front));
      chunks.pop_front();
      head = 0;
    }
  }
  total -= done;
  return done;
}

void MuxBuffer::keep(std::vector<uint8_t> chunk) {
  chunk.clear();
  if (spares.size() < kMuxSpares) {
    spares.push_back(std::move(chunk));
    return;
  }
  // Full: the smallest spare makes way for a larger chunk.
  auto smallest = std::min_element(spares.begin(), spares.end(), [](const auto& a, const auto& b) {
    return a.capacity() < b.capacity();
  });
  if (smallest->capacity() < chunk.capacity()) smallest->swap(chunk);
}

void MuxBuffer::clear() {
  chunks.clear();
  spares.clear();
  spares.shrink_to_fit();
  head = 0;
  total = 0;
}

}  // namespace qmr
