/*
 * Small transfers are copied through a buffer made on first use, while large ones pass directly
 * between the caller and the Conn. Unread input lies in buf[start, end), pending output in the
 * first `used` bytes. Output may wait there until flush, and a failed write ends the writer's use
 * for good.
 */
#include "core/link/buf_io.h"

#include <algorithm>
#include <cstring>

namespace qmr {

BufReader::BufReader(Conn& conn, size_t size) : conn(&conn), size(size) {}

Result<size_t> BufReader::read(std::span<uint8_t> out) {
  if (out.empty()) return size_t{0};
  if (start == end) {
    // Reached only with nothing buffered, so reading straight into `out` cannot overtake earlier
    // bytes.
    if (out.size() >= size) return conn->read(out);
    if (!buf) buf = std::make_unique_for_overwrite<uint8_t[]>(size);
    auto n = conn->read(std::span<uint8_t>(buf.get(), size));
    if (!n) return n.error();
    start = 0;
    end = *n;
  }
  size_t n = std::min(out.size(), end - start);
  std::memcpy(out.data(), buf.get() + start, n);
  start += n;
  return n;
}

Result<> BufReader::readFull(std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    auto n = read(out.subspan(got));
    if (!n) {
      if (got > 0 && n.error().is(errEOF)) return errUnexpectedEOF;
      return n.error();
    }
    got += *n;
  }
  return {};
}

BufWriter::BufWriter(Conn& conn, size_t size) : conn(&conn), size(size) {}

Result<> BufWriter::write(std::span<const uint8_t> data) {
  if (failed) return *failed;
  while (!data.empty()) {
    // With size 64 and 10 bytes buffered, 200 bytes of data leave as one full buffer (54 copied
    // in), then 146 directly.
    if (used == 0 && data.size() >= size) {
      auto w = conn->write(data);
      if (!w) failed = std::make_shared<const Error>(w.error());
      return w;
    }
    if (!buf) buf = std::make_unique_for_overwrite<uint8_t[]>(size);
    size_t n = std::min(data.size(), size - used);
    std::memcpy(buf.get() + used, data.data(), n);
    used += n;
    data = data.subspan(n);
    if (used == size) {
      if (auto f = flush(); !f) return f;
    }
  }
  return {};
}

Result<> BufWriter::flush() {
  if (failed) return *failed;
  if (used == 0) return {};
  auto w = conn->write(std::span<const uint8_t>(buf.get(), used));
  // Cleared even when the write failed: `failed` stops later calls, so these bytes are never sent
  // twice.
  used = 0;
  if (!w) failed = std::make_shared<const Error>(w.error());
  return w;
}

Result<> drain(Reader& r) {
  uint8_t scratch[16 * 1024];
  for (;;) {
    auto got = r.read(scratch);
    if (!got) {
      if (got.error().is(errEOF)) return {};
      return got.error();
    }
  }
}

}  // namespace qmr
