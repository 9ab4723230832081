/*
 * Turns a TCP connection, dialled or accepted, into a secured link of the engine. Both entry
 * points end in secureAndAdd and differ in the role they take and in whether a particular device
 * is expected. The stop context is watched during the handshake and asked once more before the
 * handover.
 */
#include "core/net/tcp_links.h"

#include "core/base/tcp_conn.h"
#include "core/link/path.h"
#include "core/link/secure_mux.h"
#include "core/sync/engine.h"

namespace qmr {

std::string plainAddr(std::string_view addr) {
  static constexpr std::string_view kMapped = "[::ffff:";
  if (!addr.starts_with(kMapped)) return std::string(addr);
  auto close = addr.find(']');
  if (close == std::string_view::npos) return std::string(addr);
  auto host = addr.substr(1, close - 1);
  auto ip = IP::parse(host);
  if (!ip) return std::string(addr);
  IP v4 = ip->unmapped();
  if (!v4.v4) return std::string(addr);
  return std::string(addr.substr(kMapped.size(), close - kMapped.size())) +
         std::string(addr.substr(close + 1));
}

namespace {

// Runs secureMux over `conn` while `stop` may close it, then hands the link over unless `stop`
// came first.
Result<> secureAndAdd(const std::shared_ptr<Engine>& engine, std::shared_ptr<Conn> conn,
                      bool initiator, const std::string& expected,
                      const std::shared_ptr<Context>& stop) {
  Path path = pathFor("tcp", plainAddr(conn->remoteAddr()));
  Subscription closer;
  // The callback holds its own reference to the connection, so it can close it even while
  // secureMux is using it.
  if (stop) closer = stop->onDone([conn] { conn->close(); });
  auto link = secureMux(engine->options().Identity, engine->trustFunc(), conn, initiator, expected,
                        std::move(path));
  closer.stop();
  if (!link) return link.error();
  if (stop) {
    // Catches a stop that came too late to break the handshake.
    if (auto why = stop->err()) {
      (void)(*link)->close();
      return *why;
    }
  }
  engine->addLink(std::move(*link));
  return {};
}

}  // namespace

Result<> dialTCP(const std::shared_ptr<Engine>& engine, std::string_view address,
                 const std::string& deviceID, Duration timeout,
                 const std::shared_ptr<Context>& stop) {
  Clock& clock = engine->clock();
  auto conn = dialTcpAddress(address, clock.now() + timeout, clock, stop.get());
  if (!conn) return conn.error();
  return secureAndAdd(engine, std::move(*conn), true, deviceID, stop);
}

Result<> acceptTCP(const std::shared_ptr<Engine>& engine, std::shared_ptr<Conn> conn,
                   const std::shared_ptr<Context>& stop) {
  return secureAndAdd(engine, std::move(conn), false, "", stop);
}

}  // namespace qmr
