// test_client.h: a small HTTP and WebSocket client for qmr-service's tests, loopback only.
// Each call runs the network until it completes or its time limit passes; a WsClient belongs to
// one test thread. After a timed-out WebSocket call the connection is closed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"

namespace qmr::svc {

using namespace std::chrono_literals;

struct ClientOptions {
  uint16_t port = 0;
  std::string address = "127.0.0.1";  // connected to
  bool tls = false;
  std::string caFile;      // trust anchor for TLS
  std::string serverName;  // SNI and the name the certificate must carry; empty: address
  // With a value the client ends a WebSocket session that receives no frame for that long
  // (a keep-alive ping goes at half of it), as the devices do.
  std::chrono::milliseconds idle{0};
};

struct HttpReply {
  int status = 0;
  std::string body;
  std::string contentType = {};
  std::string location = {};
};

// One request on a fresh connection. Errors: the connection's (Io), errTimeout.
Result<HttpReply> httpRequest(const ClientOptions& opts, const std::string& method,
                              const std::string& target, const std::string& body,
                              const std::vector<std::pair<std::string, std::string>>& headers = {},
                              std::chrono::milliseconds timeout = 10s);

class WsClient {
 public:
  explicit WsClient(ClientOptions opts);
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Connects and asks for the upgrade; the HTTP status of the answer (101 when accepted).
  Result<int> connect(const std::string& target, std::chrono::milliseconds timeout = 10s);
  // The next text message. Errors: errTimeout (this call's limit), Io "closed" when the
  // service ended the session with a closing handshake, Timeout "idle timeout" (the idle
  // limit of the options), Io with the cause otherwise.
  Result<std::string> read(std::chrono::milliseconds timeout = 10s);
  Result<> write(std::string_view text, std::chrono::milliseconds timeout = 10s);
  // One binary message, which no device sends.
  Result<> writeBinary(std::string_view bytes, std::chrono::milliseconds timeout = 10s);
  // A closing handshake with status 1000.
  Result<> close(std::chrono::milliseconds timeout = 10s);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl;
};

}  // namespace qmr::svc
