// raw_http.h: a bare HTTP/1.1 client over a plain socket, for tests of small HTTP servers that
// must cope with what real browsers and hostile local processes send: any bytes, slow or
// partial, on 127.0.0.1 or [::1]. Every read has a generous time limit, so a server that
// never answers fails the test instead of hanging it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/fd.h"

namespace qmr {

struct RawHttpAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

// Connects to host ("127.0.0.1" or "::1") and port. Io on failure (errno text).
Result<Fd> rawConnect(const std::string& host, uint16_t port);
// Writes all of `bytes`.
Result<> rawSend(const Fd& fd, std::string_view bytes);
// Reads until the server closes (EOF). Io on a reset (even after some bytes: a reset can
// destroy an answer at a real browser) or a read time-out (30 s).
Result<std::string> rawReadAll(const Fd& fd);
// Parses a whole HTTP/1.1 answer (status line, headers, body to the end).
Result<RawHttpAnswer> parseRawAnswer(std::string_view text);
// Connect, send, read to the end, parse.
Result<RawHttpAnswer> rawHttp(const std::string& host, uint16_t port, std::string_view request);
// "GET target HTTP/1.1" with a Host header and nothing else.
std::string rawGet(std::string_view target);

}  // namespace qmr
