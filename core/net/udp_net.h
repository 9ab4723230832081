// udp_net.h: the UDP transport (udpNet): the engine's one UDP socket, shared by QUIC links in
// both directions and by the datagrams that are not QUIC (STUN replies, punch probes), which
// come back from the QUIC adapter to readLoop. Implements Transport (started and closed by the
// engine) and UdpPaths (the connector's dialQUIC).
//
// Ownership: shared. The engine holds the transport (Engine::udp) and closes it in Stop; the
// transport's tasks hold it while they run and hold the engine weakly (strongly for one step).
// The engine's stop signal also stops the transport.
//
// Tasks, each on a thread of its own: the QUIC adapter's loop (owns the socket's reads and
// every QUIC connection), acceptLoop (turns each accepted connection into a quicLink and hands
// it to Engine::addLink: addLink's first ping must never run on the loop) and readLoop (the
// non-QUIC datagrams). A dial runs on its caller's task.
//
// Locks: udpNet.mu guards the maps of the later NAT and punch work and is never held across
// I/O or a wait. Engine.mu is taken by the TLS peer check on the loop thread and by addLink on
// the acceptor's or dialler's task: never wait on the adapter holding it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/fd.h"
#include "core/base/mutex.h"
#include "core/base/sock_addr.h"
#include "core/net/quic_adapter.h"
#include "core/net/udp_paths.h"
#include "core/sync/engine.h"
#include "core/sync/engine_seams.h"
#include "core/sync/task_set.h"

namespace qmr {

// A whole QUIC dial, handshake included, may take this long.
inline constexpr auto kQuicDialLimit = std::chrono::seconds(8);

// One attempt of listenUDP to bind a socket: to `port` (0: the system picks), dual-stack
// (AF_INET6 with IPV6_V6ONLY off) or IPv4 only.
struct UdpBind {
  int port = 0;
  bool dualStack = true;
  friend bool operator==(const UdpBind&, const UdpBind&) = default;
};
using UdpBinder = std::function<Result<Fd>(const UdpBind& attempt)>;

// What host tests change. Each field left unset keeps the real behaviour.
struct UdpTestOptions {
  std::optional<int> port;  // instead of the engine's UDPPort (0: the system picks)
  // The address to bind instead of all addresses: "127.0.0.1" (IPv4 only) or "::1".
  std::string bindHost;
  UdpBinder bind;           // replaces the socket calls of each bind attempt
  QuicSettings quic;        // the QUIC settings (defaults: the product's)
};

// Binds the shared socket for port `port`, in order: dual-stack on `port`; dual-stack on an
// ephemeral port; IPv4-only on an ephemeral port (never on `port`), whose error is returned.
// `bind` replaces the socket calls (tests); empty: the real ones on all addresses.
Result<Fd> listenUDP(int port, const UdpBinder& bind = {});
// The real bind of one attempt, on `host` ("" = all addresses).
Result<Fd> bindUDP(const UdpBind& attempt, const std::string& host = "");

// An IPv4 or IPv4-mapped IPv6 address as plain IPv4 with the same port and no zone; any other
// address unchanged.
SockAddr normAddr(const SockAddr& a);
// The form a dual-stack socket sends to: IPv4 mapped into IPv6; others unchanged.
SockAddr mappedAddr(const SockAddr& a);

// The socket's TTL is set through setTTL (core/net/udp_ttl.h).

class udpNet final : public Transport,
                     public UdpPaths,
                     public std::enable_shared_from_this<udpNet> {
 public:
  // Binds (listenUDP; its error returned unchanged), starts the QUIC adapter with the
  // listener's TLS configuration, then acceptLoop and readLoop.
  static Result<std::shared_ptr<udpNet>> start(const std::shared_ptr<Engine>& engine,
                                               UdpTestOptions test = {});

  // Cancels ctx, closes the adapter (every QUIC connection ends, blocked calls return, the
  // loop joins), waits for the tasks. Idempotent; not from the transport's own tasks.
  void close() override;
  int port() const override { return boundPort; }

  // Dials QUIC to `address` expecting `deviceID` within kQuicDialLimit (and `stop`), then
  // builds the quicLink and hands it to Engine::addLink; success whether or not the engine
  // keeps it. Errors: the address's ("address …"), the dial's (see QuicAdapter::dial),
  // errClosed after close().
  Result<> dialQUIC(const std::string& address, const std::string& deviceID,
                    const std::shared_ptr<Context>& stop) override;
  void forgetNAT() override {}
  bool offeredWithin(const std::string& deviceID, Duration window) override;
  Result<> connect(const std::string& deviceID, Duration limit,
                   const std::shared_ptr<Context>& stop) override;

  // Sends a raw datagram from the QUIC port; errors ignored.
  void writeTo(std::span<const uint8_t> datagram, const SockAddr& to);
  // Takes one non-QUIC datagram: STUN and punch probes are not handled yet, so it is dropped.
  void handlePacket(std::span<const uint8_t> datagram, const SockAddr& from);
  // "udp :<port>".
  std::string String() const;

  QuicAdapter& adapter() { return *tr; }
  size_t tasksForTest() const { return tasks->count(); }

  struct Private {
    explicit Private() = default;
  };
  udpNet(Private, const std::shared_ptr<Engine>& engine, UdpTestOptions test);
  ~udpNet() override;

 private:
  void acceptLoop();
  void readLoop();
  void fireStop();

  const std::weak_ptr<Engine> e;
  const std::string selfID;
  Clock& clock;  // the engine's; outlives the engine and so the transport
  const UdpTestOptions test;
  const std::shared_ptr<TaskSet> tasks = TaskSet::create();
  const std::shared_ptr<Context> ctx;  // cancelled by close and by the engine's stop

  int boundPort = 0;
  std::unique_ptr<QuicAdapter> tr;  // set by start, closed by close
  std::shared_ptr<Signal> engineStop;
  uint64_t engineSub = 0;
  std::atomic<bool> closing{false};

  Mutex mu{"udpNet.mu"};
  std::map<std::string, Time> offers QMR_GUARDED_BY(mu);  // device ID -> last punch offer
};

// The engine's UDP transport factory (EngineSeams::startUDP).
Result<std::shared_ptr<Transport>> startUDP(const std::shared_ptr<Engine>& engine);
// The same with test options.
EngineSeams::StartTransport startUDPForTest(UdpTestOptions test);

}  // namespace qmr
