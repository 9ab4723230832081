// server.h: qmr-service, the coordination service the devices of an account share: one
// listener (HTTP, or HTTPS when given a certificate) serving "/v1/join" and the "/v1/connect"
// WebSocket, the account side ("/v1/app/…") and a test OIDC provider ("/oidc/…", see
// account_api.h), with its state in a directory (see store.h).
// After an accept error (out of descriptors, say) the loop closes an idle connection and waits
// before accepting again (10 ms, doubling to 1 s while it keeps failing), so it never spins.
// A Server runs one loop thread that owns every connection, the hub and the store; the calls
// below are safe from any other thread and block until the loop has carried them out. None
// may be called from the loop thread itself, nor at the same time as stop(). Tests reach the
// hub, the account side and the fault knobs through server_testing.h.
// Lock: one leaf lock for the change counter that the test API's waits wait on.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/base/clock.h"
#include "core/base/error.h"
#include "services/device_list.h"
#include "services/hub.h"

namespace qmr::svc {

// The address qmr-service listens on unless told otherwise, and that the core uses when no
// service address is configured.
inline constexpr const char* kDefaultListen = "127.0.0.1:47790";

struct ServerOptions {
  std::string stateDir;                 // must exist; holds "qmr-service.db"
  std::string listen = kDefaultListen;  // "ADDR:PORT" or "[V6ADDR]:PORT"; port 0 picks one
  std::string tlsCert;                  // PEM certificate chain file; with tlsKey: HTTPS/WSS
  std::string tlsKey;                   // PEM private key file
  Clock* clock = nullptr;  // wall time of stored times and token expiry; null: realClock()

  // Limits, shortened by tests.
  std::chrono::milliseconds requestTime{20000};    // TLS handshake; one HTTP request, whole
  std::chrono::milliseconds handshakeTime{20000};  // upgrade accepted until "ready"
  std::chrono::milliseconds idleTime{60000};       // no frame at all; a ping goes at half
  size_t outgoingCap = 4 << 20;  // bytes queued to one session; past it the session is dropped
  // Open connections (conn_gate.h): at most this many in all (0: the descriptor limit,
  // RLIMIT_NOFILE, less kSpareDescriptors, at least 8), and from one source network.
  size_t maxConnections = 0;
  size_t maxPerSource = 64;
  HubLimits hub;
};

// Descriptors the service keeps for itself beside its connections: standard streams, the
// listener, the event loop's, the state database with its log and shared memory, and room for
// files opened for a moment.
inline constexpr size_t kSpareDescriptors = 24;

class Server {
 public:
  // Opens the state, listens, starts the loop. Errors: the store's, Invalid for a bad listen
  // address or TLS file pair, Io "listen on ADDR:PORT: <why>".
  static Result<std::unique_ptr<Server>> start(ServerOptions opts);
  ~Server();  // stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Ends the loop and drops every connection without a closing handshake, as a killed process
  // would; every acknowledged change is already stored. Idempotent. Later calls of the test API
  // fail with Unavailable "the service is stopped".
  void stop();

  uint16_t port() const { return boundPort; }
  // "http://ADDR:PORT" or "https://ADDR:PORT", the address as listened on ([…] for IPv6).
  const std::string& url() const { return boundUrl; }

  // The account side and its test OIDC provider: see account_api.h for the endpoints.
  std::string oidcIssuer() const { return boundUrl + "/oidc"; }

  struct Impl;

 private:
  friend struct ServerTesting;  // server_testing.h: the test API reaches the loop through impl

  explicit Server(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl;
  uint16_t boundPort = 0;
  std::string boundUrl;
};

}  // namespace qmr::svc
