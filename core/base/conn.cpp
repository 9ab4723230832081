/*
 * Fills a whole buffer from repeated short reads; an empty buffer succeeds without touching the
 * Conn, even at its end.
 */
#include "core/base/conn.h"

namespace qmr {

const Error errUnexpectedEOF = sentinel(Code::Io, "unexpected EOF");

Result<> readFull(Conn& c, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = c.read(buf.subspan(got));
    if (!n) {
      if (got > 0 && n.error().is(errEOF)) return errUnexpectedEOF;
      return n.error();
    }
    got += *n;
  }
  return {};
}

}  // namespace qmr
