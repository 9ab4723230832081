/*
 * Joins two TCP connections over loopback by accepting on a second thread while this one dials.
 */
#include "tests/support/tcp_pair.h"

#include <chrono>
#include <future>
#include <string>

#include "core/base/tcp_conn.h"

namespace qmr {

Result<std::pair<std::shared_ptr<Conn>, std::shared_ptr<Conn>>> tcpConnPair() {
  auto listener = TcpListener::listen("127.0.0.1:0");
  if (!listener) return listener.error();
  auto accepting = std::async(std::launch::async, [&] { return (*listener)->accept(); });
  auto dialled = dialTcpAddress("127.0.0.1:" + std::to_string((*listener)->port()),
                                realClock().now() + std::chrono::seconds(30));
  if (!dialled) (*listener)->close();  // wakes the accept
  // Collected before any return, because the accepting thread uses `listener` by reference and
  // must finish while it still exists.
  auto accepted = accepting.get();
  if (!dialled) return dialled.error();
  if (!accepted) return accepted.error();
  return std::pair(std::move(*dialled), std::move(*accepted));
}

}  // namespace qmr
