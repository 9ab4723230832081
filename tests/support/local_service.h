// local_service.h: qmr-service in the test's own process, on 127.0.0.1 and a free port, with its
// state in a temporary directory of its own (or one the test names), started again on the same
// directory and port as a restarted program would be. The test API (services/server_testing.h)
// and the fault knobs take *service. Used from the test's thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/base/error.h"
#include "services/server.h"
#include "tests/support/temp_dir.h"

namespace qmr {

class LocalService {
 public:
  LocalService();                               // state in a temporary directory of its own
  explicit LocalService(std::string stateDir);  // state in `stateDir`, kept by the test
  ~LocalService();                              // stop()
  LocalService(const LocalService&) = delete;
  LocalService& operator=(const LocalService&) = delete;

  // Starts the service with the limits, TLS files and clock of `o` (its stateDir and listen are
  // this fixture's); once it has run, on the port it had, so the devices find it where it was.
  // A running one is stopped first. Errors: Server::start's.
  Result<> start(svc::ServerOptions o = {});
  // Drops the server and every connection without a closing handshake, as a killed program
  // would. Idempotent.
  void stop();

  // The running server; only between a successful start() and stop().
  svc::Server& operator*() const { return *server; }
  svc::Server* operator->() const { return server.get(); }
  explicit operator bool() const { return server != nullptr; }

  const std::string& stateDir() const { return dir; }

 private:
  std::optional<TempDir> ownDir;  // absent when the test names the directory
  std::string dir;
  uint16_t port = 0;  // the last start's; 0 before the first: any free one
  std::unique_ptr<svc::Server> server;
};

}  // namespace qmr
