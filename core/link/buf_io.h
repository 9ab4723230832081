// buf_io.h: buffered reading and writing on a Conn, as the peer protocol uses them: a
// session reads frames through a BufReader and writes them through a BufWriter, flushing
// after every message. Reader is the small interface a file body is handed out through.
// A BufReader or BufWriter belongs to one task at a time; neither takes a lock. Both only
// refer to their Conn: whoever owns them (a session) keeps the Conn alive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "core/base/conn.h"
#include "core/base/error.h"

namespace qmr {

// A source of bytes: read() returns 1..buf.size() bytes, or fails (errEOF at a clean end).
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<size_t> read(std::span<uint8_t> buf) = 0;
};

// Reads `r` to its clean end, dropping the bytes; the first other failure is returned.
Result<> drain(Reader& r);

class BufReader final : public Reader {
 public:
  // The buffer (`size` bytes) is allocated at the first read.
  explicit BufReader(Conn& conn, size_t size);

  // Buffered bytes first; otherwise one read of the Conn (straight into `buf` when it is at
  // least as large as the buffer). The Conn's errors pass through unchanged.
  Result<size_t> read(std::span<uint8_t> buf) override;
  // Exactly buf.size() bytes: errEOF when the stream ends before the first, errUnexpectedEOF
  // when it ends after it.
  Result<> readFull(std::span<uint8_t> buf);
  size_t buffered() const { return end - start; }
  // The buffered bytes, not consumed; valid until the next read.
  std::span<const uint8_t> peekBuffered() const { return {buf.get() + start, end - start}; }

 private:
  Conn* conn;  // kept alive by the owner of this reader
  size_t size;
  std::unique_ptr<uint8_t[]> buf;
  size_t start = 0;  // buf[start, end) holds unread bytes
  size_t end = 0;
};

class BufWriter {
 public:
  explicit BufWriter(Conn& conn, size_t size);

  // Buffers `data`, writing full buffers to the Conn; data at least as large as the buffer
  // goes straight to the Conn when nothing is buffered. After a failed write every later
  // write and flush fails with the same error: an unknown prefix may have been sent.
  Result<> write(std::span<const uint8_t> data);
  // Writes what is buffered, in one write of the Conn.
  Result<> flush();
  size_t buffered() const { return used; }

 private:
  Conn* conn;  // kept alive by the owner of this writer
  size_t size;
  std::unique_ptr<uint8_t[]> buf;
  size_t used = 0;
  std::shared_ptr<const Error> failed;  // the first write error, sticky
};

}  // namespace qmr
