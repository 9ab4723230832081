// http_client.h: one HTTP(S) exchange over libcurl, bounded by a Context, for the core's few
// calls to web services (the account service, a sign-in provider's token endpoint).
//
// The exchange runs on the calling thread. The context's deadline is the only time limit
// (given to libcurl as the time left); its cancellation ends the exchange at once. No redirect
// is followed: a 3xx is returned as the answer. Only http and https are spoken; TLS trusts the
// system's certificate store. The answer body is kept up to a limit; the rest is received and
// dropped, so an over-long answer still yields its status. No signal is used (safe in a
// threaded process); no lock is taken.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"

namespace qmr {

struct HttpRequest {
  std::string method;                // "GET", "POST", "DELETE", ...
  std::string url;                   // absolute http:// or https:// address
  std::vector<std::string> headers;  // "Name: value", sent as given
  std::optional<std::string> body;   // sent with Content-Length; none: no body
};

struct HttpResponse {
  long status = 0;         // the HTTP status code
  std::string body;        // at most the limit given to httpExchange
  bool truncated = false;  // the body was longer than the limit
};

// Sends `request` and reads the answer, keeping at most `maxBody` bytes of its body. Blocks
// until the answer is complete, ctx is done, or the transfer fails. Errors:
//   Invalid, nothing sent: the request cannot be built: "invalid address \"URL\": <reason>"
//     (malformed, or a scheme other than http and https), "invalid request: <reason>" (a
//     method that is not a token, a header holding a line break);
//   the context's error (errCanceled, errDeadlineExceeded) when it was done before or during
//     the exchange, or libcurl's time limit (the time left) ran out;
//   Unavailable "<libcurl's text>: <detail>": any other failure to send or to receive
//     (connection refused, name resolution, TLS, a broken answer).
Result<HttpResponse> httpExchange(const std::shared_ptr<Context>& ctx, const HttpRequest& request,
                                  size_t maxBody);

// "CODE Reason", e.g. "401 Unauthorized", from a table of the registered HTTP status codes
// (HTTP/2 carries no reason phrase, so the answer's own is never used); a code not in the table
// gives the code alone ("599").
std::string httpStatusText(long status);

}  // namespace qmr
