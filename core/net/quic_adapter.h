// quic_adapter.h: QUIC over one UDP socket the caller owns, and the only code that talks to
// the QUIC library (ngtcp2, with GnuTLS for the handshake). The library is a protocol engine
// without threads or sockets: this adapter gives it both.
//
// One loop thread (started by the constructor, joined by close()) owns every connection: it
// reads the socket, routes each datagram, feeds the connections, runs their timers and writes
// what they have to send. Other threads never touch a connection: a stream read or write moves
// bytes through the stream's buffers under the connection's leaf lock and pokes the loop
// (an eventfd); opening a stream, closing and dialling post a command and wait for its answer.
// The loop waits on poll over the socket, the eventfd and the earliest connection timer;
// timestamps come from the given Clock. It reads up to 64 datagrams per call, and sends the
// packets one connection has ready as one segmented send (UDP_SEGMENT) where the kernel takes
// it, else as one datagram each.
//
// Inside the adapter: the loop (quic_loop.h), its batched socket I/O (udp_batch.h), the
// library's callbacks (quic_callbacks.h), routing (quic_route.h), address validation
// (quic_retry.h) and the state a connection shares with its users (quic_conn_state.h). What
// tests read beyond this interface is in quic_adapter_testing.h.
//
// Routing (classify, quic_route.h), in order: a datagram whose destination connection ID is
// one of ours (every ID we issue has kQuicCidLen bytes, since short headers do not carry a
// length), or the first ID a client chose while its handshake runs, goes to that connection;
// a long-header Initial the library accepts starts a server connection (at most
// maxHandshakes at once, at most maxHandshakesPerSource from one source address, sourceOf;
// the excess is dropped, logged "QUIC listener: {} from {}, Initial dropped" at most once a
// minute per source); a long header of a version we do not speak, of at least 1200 bytes, is
// answered with version negotiation; a datagram whose first byte has both top bits clear
// (STUN, punch probes) goes, cut to kRawDatagramMax bytes, to a bounded queue for rawRecv();
// everything else is dropped, silently.
//
// Address validation (quic_retry.h): while retryAbove or more server handshakes run, an
// Initial without a token is answered with a Retry packet and starts nothing; one that brings
// a valid token back starts its connection (as does such an Initial at any time). An Initial
// with a token that fails (forged, stale, from another address) is dropped silently. Our own
// dials follow a peer's Retry.
//
// The library greases the fixed bit (0x40) of the packets it sends when the peer allows it,
// by a draw during connection set-up. A packet with both top bits clear would then look like
// STUN to this very routing at a peer that does not know the connection ID yet, so the draw is
// neutralised: no packet of ours leaves with 0x40 clear. Packets from peers that do grease are
// still routed by their connection ID first.
//
// Flow control is ours to give back: stream and connection credit are returned as the
// application reads (not as data arrives; in steps of at most 64 KiB, far below a window),
// and a stream slot as a peer-opened stream closes.
// Sent data stays in the stream's buffer until the peer acknowledges it; a write blocks while
// more than sendCap bytes of the stream are unacknowledged.
//
// Locks: one leaf lock per connection (its streams and waits) and one for the command queue;
// the loop calls the library with no lock held, so the TLS peer check (which takes Engine.mu)
// may run inside it. Never wait on the loop while holding Engine.mu.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/account/tls_config.h"
#include "core/base/clock.h"
#include "core/base/conn.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/fd.h"
#include "core/base/signal.h"
#include "core/base/sock_addr.h"

namespace qmr {

inline constexpr size_t kQuicCidLen = 16;
inline constexpr size_t kRawDatagramMax = 1500;  // non-QUIC datagrams are cut to this
inline constexpr size_t kRawQueueMax = 256;      // non-QUIC datagrams waiting for rawRecv
inline constexpr int kMaxQuicHandshakes = 128;   // server handshakes running at once
// Of those, one source address may hold this many: a stranger whose address is proven cannot
// take the others' places.
inline constexpr int kMaxQuicHandshakesPerSource = 8;
// From this many server handshakes running on, an Initial must bring a Retry token: far above
// what the devices of one account start together, far below what a flood holds.
inline constexpr int kQuicRetryAbove = 16;

// QUIC settings. The defaults are the product's; tests shorten the limits.
struct QuicSettings {
  uint64_t streamWindow = 1 << 20;      // initial stream receive window
  uint64_t maxStreamWindow = 16 << 20;  // the window may grow to this
  uint64_t connWindow = 2 << 20;        // initial connection receive window
  uint64_t maxConnWindow = 64 << 20;
  uint64_t maxStreams = 1000;  // bidirectional streams the peer may have open
  Duration idleTimeout = std::chrono::seconds(45);
  Duration handshakeTimeout = std::chrono::seconds(8);
  Duration keepAlive = std::chrono::seconds(10);
  Duration initialRtt{};       // zero: the library's default
  uint64_t sendCap = 8 << 20;  // unacknowledged bytes per stream before write blocks
  int maxHandshakes = kMaxQuicHandshakes;
  int maxHandshakesPerSource = kMaxQuicHandshakesPerSource;
  int retryAbove = kQuicRetryAbove;
  // Test hooks.
  bool greaseForTest = false;  // send with the fixed bit cleared when allowed
  int lossPercentForTest = 0;  // drop this share of datagrams both ways
  uint64_t lossSeedForTest = 1;
  std::function<void(std::span<const uint8_t>)> onSendForTest;  // sees every datagram sent
};

class QuicConnState;  // one connection's shared state (quic_conn_state.h)
class QuicStreamState;

// One QUIC connection as the rest of the core sees it. Shared by the link and its streams.
class QuicConn {
 public:
  virtual ~QuicConn() = default;
  // Waits for the next stream the peer opens; fails once the connection has ended (its end
  // error), or with the context's error.
  virtual Result<std::shared_ptr<Conn>> acceptStream(Context& ctx) = 0;
  // Opens a stream, waiting while the peer's stream limit is reached, bounded by `ctx`.
  virtual Result<std::shared_ptr<Conn>> openStream(Context& ctx) = 0;
  // Closes the connection with application error `code` and an empty reason. Never waits on
  // the peer. Idempotent.
  virtual Result<> close(uint64_t code) = 0;
  // Fires when the connection has ended for any reason.
  virtual Signal& done() = 0;
  // Why it ended; none while it runs.
  virtual std::optional<Error> endError() const = 0;
  // The link ID exported from the TLS session ("" when it could not be derived).
  virtual const std::string& linkId() const = 0;
  // The peer's device ID from its certificate.
  virtual const std::string& peerId() const = 0;
  // The peer's UDP address as the socket saw it.
  virtual const SockAddr& remote() const = 0;
  virtual const SockAddr& local() const = 0;
};

// One datagram handed back because it is not QUIC.
struct RawDatagram {
  std::vector<uint8_t> data;  // at most kRawDatagramMax bytes
  SockAddr from;
};

class QuicAdapter {
 public:
  // Takes the bound socket and starts the loop. `server` is the TLS configuration of incoming
  // connections (expecting no particular device). Internal when no eventfd or thread.
  static Result<std::unique_ptr<QuicAdapter>> start(Fd socket, Clock& clock, TLSConfig server,
                                                    QuicSettings settings);
  virtual ~QuicAdapter() = default;

  // Dials `to`, expecting the device in `tls`. Succeeds only once the handshake is confirmed,
  // that is after the server has checked our certificate. Errors: the peer check's refusal;
  // "remote error: <alert>" (Protocol) when the peer refused us; "quic handshake: timeout"
  // (Timeout) at the handshake limit; the context's error; errClosed after close().
  virtual Result<std::shared_ptr<QuicConn>> dial(const SockAddr& to, TLSConfig tls,
                                                 Context& ctx) = 0;
  // The next server connection whose handshake has completed (the peer check passed).
  // errClosed after close(); the context's error.
  virtual Result<std::shared_ptr<QuicConn>> accept(Context& ctx) = 0;
  // The next non-QUIC datagram. errClosed after close(); the context's error.
  virtual Result<RawDatagram> rawRecv(Context& ctx) = 0;
  // Sends one datagram on the socket, from any thread, outside QUIC. Errors are the caller's
  // to ignore.
  virtual Result<> sendRaw(std::span<const uint8_t> data, const SockAddr& to) = 0;
  // Ends every connection (each sees errClosed), stops the loop and joins it. Idempotent.
  virtual void close() = 0;

  // The socket's local address (the port actually bound).
  virtual const SockAddr& localAddr() const = 0;
  // The socket itself, for socket options only (the priming bursts change its TTL); never
  // read, written or closed through it. Valid until close().
  virtual int socketFd() const = 0;
};

}  // namespace qmr
