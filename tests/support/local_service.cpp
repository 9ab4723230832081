/*
 * Runs the service inside the test's process and carries its port from one start to the next.
 */
#include "tests/support/local_service.h"

#include <utility>

namespace qmr {

// ownDir is declared before dir, so its path exists when dir is set.
LocalService::LocalService() : ownDir(std::in_place), dir(ownDir->path()) {}

LocalService::LocalService(std::string stateDir) : dir(std::move(stateDir)) {}

LocalService::~LocalService() { stop(); }

Result<> LocalService::start(svc::ServerOptions o) {
  stop();
  o.stateDir = dir;
  o.listen = "127.0.0.1:" + std::to_string(port);
  auto s = svc::Server::start(std::move(o));
  if (!s) return s.error();
  server = std::move(*s);
  port = server->port();
  return {};
}

void LocalService::stop() { server.reset(); }

}  // namespace qmr
