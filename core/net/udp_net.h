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
// Hole punching (udp_punch.h) lives in a member object, `punch`, which implements what the
// sessions and the session table ask of the transport: punch probes reach it from
// handlePacket, signals from onSignal, and its sessions' tasks run on the transport's
// TaskSet. close finishes every live session before it waits for the tasks.
//
// NAT discovery runs on the same socket: STUN queries are sent from it and their replies come
// back through handlePacket; a router port mapper (UdpMapper, made by whoever starts the
// transport, since core/net knows no mapper) runs on a task of its own and is closed last. A
// one-shot task at start looks for a NAT64 prefix.
//
// Locks: udpNet.mu guards the STUN waits, the NAT finding, the NAT64 prefix and the punch
// sessions and offers, and is never held across I/O or a wait; a punch session's lock may be
// held while it is taken, never the reverse. Engine.mu is taken by the TLS peer check on the
// loop thread and by addLink on the acceptor's or dialler's task: never wait on the adapter
// holding it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/chan.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/fd.h"
#include "core/base/mutex.h"
#include "core/base/signal.h"
#include "core/base/sock_addr.h"
#include "core/net/broadcast_targets.h"
#include "core/net/cand.h"
#include "core/net/nat_info.h"
#include "core/net/quic_adapter.h"
#include "core/net/resolver.h"
#include "core/net/stun_message.h"
#include "core/net/udp_paths.h"
#include "core/net/udp_punch.h"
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

// A NAT probe's answer stays good this long; a probe gives up on its servers after kProbeLimit.
inline constexpr auto kNATCache = std::chrono::seconds(45);
inline constexpr auto kProbeLimit = std::chrono::milliseconds(2500);
// One STUN query sends its request up to kStunTries times, kStunRetry apart.
inline constexpr int kStunTries = 3;
inline constexpr auto kStunRetry = std::chrono::milliseconds(400);

// What the transport needs of the router port mapper it runs. The mapper lives in a library
// this one does not know; whoever starts the transport wraps it in this interface.
class UdpMapper {
 public:
  virtual ~UdpMapper() = default;
  // The keeper loop; returns when `ctx` is done. Run on a task of the transport.
  virtual void run(const std::shared_ptr<Context>& ctx) = 0;
  // "host:port" outside for "udp" or "tcp", "" without a live forward.
  virtual std::string external(std::string_view proto) const = 0;
  // The status text the snapshot shows ("" until the first pass).
  virtual std::string Status() const = 0;
  // Removes every forward and waits for that; after the transport's tasks have ended.
  virtual void close() = 0;
};
class udpNet;
// Makes the mapper for a transport that has just bound its socket. The mapper must hold the
// transport weakly: the transport owns it.
using MakeUdpMapper = std::function<std::shared_ptr<UdpMapper>(const std::shared_ptr<udpNet>& u)>;

// What host tests change. Each field left unset keeps the real behaviour.
struct UdpTestOptions {
  std::optional<int> port;  // instead of the engine's UDPPort (0: the system picks)
  // The address to bind instead of all addresses: "127.0.0.1" (IPv4 only) or "::1".
  std::string bindHost;
  UdpBinder bind;     // replaces the socket calls of each bind attempt
  QuicSettings quic;  // the QUIC settings (defaults: the product's)
  // Looks up the STUN servers' names and "ipv4only.arpa"; null: the system's resolver. Tests
  // give a FakeResolver so that no name reaches the real DNS.
  std::shared_ptr<Resolver> resolver;
  // This computer's interfaces as gather sees them; empty: systemInterfaces().
  std::function<std::vector<IfAddr>()> interfaces;
  // Replaces the punch sessions' TCP dials (address, peer device, the session's context).
  std::function<Result<>(const std::string& address, const std::string& peer,
                         const std::shared_ptr<Context>& stop)>
      punchTCPDial;
};

// Binds the shared socket for port `port`, in order: dual-stack on `port`; dual-stack on an
// ephemeral port; IPv4-only on an ephemeral port (never on `port`), whose error is returned.
// `bind` replaces the socket calls (tests); empty: the real ones on all addresses.
Result<Fd> listenUDP(int port, const UdpBinder& bind = {});
// The real bind of one attempt, on `host` ("" = all addresses).
Result<Fd> bindUDP(const UdpBind& attempt, const std::string& host = "");

class udpNet final : public Transport,
                     public UdpPaths,
                     public std::enable_shared_from_this<udpNet> {
 public:
  // Binds (listenUDP; its error returned unchanged), starts the QUIC adapter with the
  // listener's TLS configuration, then acceptLoop and readLoop.
  // `makeMapper` (may be empty: no port mapper) is called once the port is known; its mapper
  // runs on a task of the transport.
  static Result<std::shared_ptr<udpNet>> start(const std::shared_ptr<Engine>& engine,
                                               UdpTestOptions test = {},
                                               MakeUdpMapper makeMapper = {});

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
  // Empties the NAT finding: the next probe asks the servers again, the snapshot shows no
  // kind until then.
  void forgetNAT() override;
  // Whether `deviceID` sent an acceptable punch offer within `window`. Takes mu.
  bool offeredWithin(const std::string& deviceID, Duration window) override;
  // One hole-punching attempt as the initiating side (UdpPunch::connect): no error once a
  // good link to the device exists. Blocks up to `limit`; close() and `stop` end it at once.
  Result<> connect(const std::string& deviceID, Duration limit,
                   const std::shared_ptr<Context>& stop) override;
  // A punch signal from a device of the account (the engine has checked the sender); runs on
  // the service's reading task and never blocks for the network.
  void onSignal(const std::string& from, std::string_view data);

  // Sends a raw datagram from the QUIC port; errors ignored.
  void writeTo(std::span<const uint8_t> datagram, const SockAddr& to);
  // Takes one non-QUIC datagram. A STUN message (20 bytes at least, top bits of the first byte
  // clear, the cookie in place) goes, when it parses as a Binding success, to the query
  // waiting for its transaction, unless that query already holds an unread answer; anything
  // else goes to the punch side as a possible probe (UdpPunch::onDatagram). Nothing here logs.
  // Never blocks beyond one pong.
  void handlePacket(std::span<const uint8_t> datagram, const SockAddr& from);

  // One STUN query to `server`, sent with `send` (writeTo in the product) up to kStunTries
  // times kStunRetry apart. The mapped address as reported (not normalised), or: stop's error
  // when it ends first, Unavailable "no STUN reply" after the last try.
  using SendFn = std::function<void(std::span<const uint8_t> datagram, const SockAddr& to)>;
  Result<SockAddr> stunQuery(const std::shared_ptr<Context>& stop, const SockAddr& server,
                             const SendFn& send);
  // How the world sees the shared socket: the cached finding when it is younger than
  // kNATCache (on the engine's clock), else every server of Options.STUNServers (IPv4 then
  // IPv6 address of each, one per IP) asked at once within kProbeLimit and classifyNAT'ed.
  // Blocks up to kProbeLimit; never fails ("unknown" when nobody answers).
  natInfo probeNAT(const std::shared_ptr<Context>& stop);
  // The connection candidates: this computer's addresses ("host", "v6", "tcp"), then what
  // STUN saw ("srflx"), the router's forwards ("map", "tcpmap"), the predicted ports of a hard
  // NAT ("pred"); with the NAT finding they came from. Blocks for probeNAT.
  std::pair<std::vector<Cand>, natInfo> gather(const std::shared_ptr<Context>& stop);
  // The IPv6 address that reaches the IPv4 address `x` (same port) through the network's
  // NAT64, or none without a known prefix or for an address that is not IPv4. Takes mu.
  std::optional<SockAddr> synth64(const SockAddr& x);

  // What the snapshot shows, read together under mu: the NAT kind ("" before the first probe)
  // and whether a NAT64 prefix is known.
  std::pair<std::string, bool> natForSnapshot();
  // The port mapper's status text; "" without a mapper. Takes no lock of the transport.
  std::string portMapStatus() const;
  // The LAN listener's port, 0 without a LAN transport.
  int lanPort() const;
  // "udp :<port>".
  std::string String() const;

  QuicAdapter& adapter() { return *tr; }
  size_t tasksForTest() const { return tasks->count(); }
  UdpPunch& punchForTest() { return *punch; }

  struct Private {
    explicit Private() = default;
  };
  udpNet(Private, const std::shared_ptr<Engine>& engine, UdpTestOptions test);
  ~udpNet() override;

 private:
  void acceptLoop();
  void readLoop();
  void fireStop();
  // dialQUIC to an address already parsed; `stop` may be null.
  Result<> dialQUICTo(const SockAddr& addr, const std::string& deviceID,
                      const std::shared_ptr<Context>& stop);
  friend class UdpPunch;  // its sessions' PunchIO calls reach the engine, the tasks and ctx
  // Looks "ipv4only.arpa" up (AAAA, within kNAT64Limit and ctx) and keeps the prefix it shows.
  void findNAT64();

  const std::weak_ptr<Engine> e;
  const std::string selfID;
  Clock& clock;  // the engine's; outlives the engine and so the transport
  const UdpTestOptions test;
  const std::shared_ptr<TaskSet> tasks = TaskSet::create();
  const std::shared_ptr<Context> ctx;  // cancelled by close and by the engine's stop

  int boundPort = 0;
  std::unique_ptr<QuicAdapter> tr;     // set by start, closed by close
  std::shared_ptr<Resolver> resolver;  // set by start
  std::shared_ptr<UdpMapper> pm;       // set by start (may stay null), closed by close
  std::shared_ptr<Signal> engineStop;
  Signal::Subscription engineSub;
  std::atomic<bool> closing{false};

  Mutex mu{"udpNet.mu"};
  // Transaction ID -> the one-slot queue of the STUN query waiting for it.
  std::map<StunTxID, std::shared_ptr<Chan<SockAddr>>> stunWait QMR_GUARDED_BY(mu);
  natInfo nat QMR_GUARDED_BY(mu);              // the last probe's finding; empty: none
  std::optional<IP> nat64 QMR_GUARDED_BY(mu);  // the NAT64 prefix (/96)
  // The punch sessions and offers (guarded by mu inside); after mu, so it goes first.
  const std::unique_ptr<UdpPunch> punch;
};

// The UDP transport factory without a port mapper (EngineSeams::startUDP); the core's own
// factory, which adds the mapper, is the bridge's.
Result<std::shared_ptr<Transport>> startUDP(const std::shared_ptr<Engine>& engine);
// The same with test options and, optionally, a mapper.
EngineSeams::StartTransport startUDPForTest(UdpTestOptions test, MakeUdpMapper makeMapper = {});

}  // namespace qmr
