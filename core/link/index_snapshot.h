// index_snapshot.h: a compact copy of a folder's index, from which its index message is
// written piece by piece. A device serving its index takes the copy under the folder's lock
// and writes the message afterwards with no lock held; the copy keeps each entry in about 20
// bytes (paths share their prefix with the one before, numbers are variable-length, origins
// are numbered), where the index itself takes about 150 and the message's text about 100.
// The text is encodeIndexMsg's, byte for byte.
//
// A plain value: one thread at a time. The origins it holds are pooled (intern.h), so the copy
// stays valid whatever becomes of the index it was taken from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/base/intern.h"
#include "core/link/msg.h"

namespace qmr {

class IndexSnapshot {
 public:
  // Copies `files` (costs about what encoding it would; call it under the index's lock).
  explicit IndexSnapshot(const Index& files);
  IndexSnapshot(IndexSnapshot&&) = default;
  IndexSnapshot& operator=(IndexSnapshot&&) = default;

  // The length of the whole message text in bytes.
  size_t textSize() const { return size; }
  // Appends the next part of the text to `out`, whole entries, until `out` holds at least
  // `atLeast` bytes or the text is complete. Returns false once the whole text was given
  // (then appends nothing).
  bool nextText(std::string& out, size_t atLeast);
  // Bytes the copy holds, for the benchmarks and tests: less as the text is given, since
  // the records already given are let go a block at a time.
  size_t bytesHeld() const;

 private:
  void put(uint64_t v);  // a variable-length number into `blocks`
  uint64_t take();       // the next one, at the read position
  void append(const uint8_t* p, size_t n);

  std::vector<std::string> blocks;       // the entries' records; a record never spans two
  std::vector<Interned> origins;         // numbered origins
  std::vector<std::string> originTexts;  // each origin's JSON text, quotes included
  size_t size = 0;                       // text bytes
  size_t count = 0;                      // entries

  // Where nextText stands.
  enum class Step { Start, Entries, Done } step = Step::Start;
  size_t block = 0, at = 0;  // read position in `blocks`
  size_t given = 0;          // entries given
  std::string path;          // the last entry's path
  int64_t mtime = 0;         // the last entry's modification time
};

}  // namespace qmr
