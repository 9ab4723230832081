// service_address.h: where the coordination service is. The configured base address (or the
// built-in default) becomes the base every service address is built from, and the WebSocket
// address of the connection is derived from it. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/base/error.h"

namespace qmr {

// The service a device uses when none is configured: qmr-service at its default listen
// address on this computer.
inline constexpr std::string_view kDefaultServiceAddress = "http://127.0.0.1:47790";

// serviceBase: an empty address becomes kDefaultServiceAddress; then every trailing "/" goes.
std::string serviceBase(std::string_view configured);

// The WebSocket address of the connection, split the way the client dials it.
struct ConnectAddress {
  bool tls = false;        // "wss": the base was "https"
  std::string host;        // name or IP address, without IPv6 brackets
  std::string port;        // decimal; 443 (wss) or 80 (ws) when the base names none
  std::string hostHeader;  // the base's host and port as written, for the upgrade request
  std::string target;      // "/v1/connect?account=…&device=…"
  std::string url;         // the whole address: "ws://" or "wss://", hostHeader, target
};

// Parses `base` as scheme "://" host [":" port] [path] ["?" query] ["#" fragment]; the scheme
// becomes "wss" for "https" (any letter case) and "ws" for anything else, the path is
// replaced by "/v1/connect" and the query by account and device, each URL-encoded. User
// information before an "@" is dropped. Errors (Code::Invalid):
// `parse "<base>": <why>` with why one of "missing protocol scheme", "missing host",
// `invalid port ":<port>" after host`, "invalid IPv6 host", "invalid character in host".
Result<ConnectAddress> connectAddress(std::string_view base, std::string_view account,
                                      std::string_view device);

// Query-value encoding: letters, digits and "-_.~" stay, a blank becomes "+", every other
// byte "%XX" (upper-case hex).
std::string queryEscape(std::string_view s);

}  // namespace qmr
