// quic_loop.h: the QUIC adapter's loop (QuicLoop): the one thread that owns every connection
// of a socket and the library state behind it (QuicLoopSide). Private to the adapter: the
// adapter (quic_adapter.cpp), the connections' shared state (quic_conn_state.cpp) and the
// library's callbacks (quic_callbacks.cpp) include it; nothing else does.
//
// Ownership: QuicAdapter::start makes the loop and hands it to the adapter; every connection
// holds it too (QuicConnState::loop), and so does its thread while it runs. The loop owns the
// socket, the eventfd, the routing map, the connections it runs and the batched I/O.
//
// Threads: begin() starts the thread that runs run(): it waits in ppoll on the socket, the
// eventfd and the earliest connection timer, runs the commands posted to it, reads and
// routes datagrams (classify, quic_route.h), fires timers and flushes every connection.
// Everything below "Loop thread only" is touched by that thread alone, the library's
// callbacks included (they run inside its library calls). post(), poke(), wake() and stop()
// may be called from any thread; dial() blocks its caller until the handshake ends.
//
// Locks: `qmu` (a leaf) guards the command queue and the wake flag; the loop swaps the queue
// out and runs the commands without it. The loop takes a connection's leaf `mu` only around
// its own field changes, and never holds any lock while calling the library, so that the
// TLS peer check (which takes Engine.mu) may run inside a library call.
#pragma once

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/account/tls_config.h"
#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/fd.h"
#include "core/base/mutex.h"
#include "core/link/tls_conn.h"
#include "core/net/loop_queue.h"
#include "core/net/quic_adapter.h"
#include "core/net/quic_conn_state.h"
#include "core/net/quic_retry.h"
#include "core/net/source_slots.h"
#include "core/net/udp_batch.h"

namespace qmr {

inline constexpr size_t kAcceptQueue = 64;  // connections waiting for accept()

// The library's clock: nanoseconds of `t`'s clock.
ngtcp2_tstamp stamp(Time t);
// Fills `dest` with `n` unpredictable bytes (connection IDs, tokens, the library's draws).
void fillRandom(uint8_t* dest, size_t n);
// Why a wait bounded by `ctx` ended: the context's error, errCanceled when it has none.
Error ctxError(Context& ctx);
// A connection ID as the routing map's key.
inline std::string cidKey(const uint8_t* data, size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

// The part of a connection only the loop touches.
struct QuicLoopSide {
  ngtcp2_conn* nc = nullptr;
  std::unique_ptr<TlsSession> tls;
  ngtcp2_crypto_conn_ref ref{};
  std::vector<std::string> cids;  // routing keys that lead here
  std::string initialDcid;        // a server's: the client's first DCID, while handshaking
  SourceSlots::Slot slot;         // a server's place among the handshakes, while handshaking
  ngtcp2_path_storage ps{};
  std::optional<Error> handshakeErr;  // our refusal of the peer during the handshake
};

// The loop thread and everything it owns.
class QuicLoop : public std::enable_shared_from_this<QuicLoop> {
 public:
  QuicLoop(Fd sock, Clock& clock, TLSConfig server, QuicSettings settings);

  // Learns the socket's address, sizes its buffers and starts the thread. Internal when no
  // eventfd or thread.
  Result<> begin();
  // Ends every connection (errClosed), stops the thread and joins it, closes both queues.
  void stop();
  // Runs `fn` on the loop; false once the loop has stopped (fn is then dropped).
  bool post(std::function<void()> fn);
  // Has the loop look at the connection's streams and credit.
  void poke(const std::shared_ptr<QuicConnState>& c);
  void wake();

  // QuicAdapter::dial: posts the connection's set-up and waits for its handshake.
  Result<std::shared_ptr<QuicConn>> dial(const SockAddr& to, TLSConfig tls, Context& ctx);

  Fd sock;
  Fd efd;
  Clock& clock;
  const TLSConfig serverTls;
  const QuicSettings settings;
  SockAddr local;
  LoopQueue<std::shared_ptr<QuicConn>> accepted;
  LoopQueue<RawDatagram> raw;

  // Loop thread only.
  std::unordered_map<std::string, std::shared_ptr<QuicConnState>> byCid;
  std::set<std::shared_ptr<QuicConnState>> conns;
  SourceSlots handshakes;  // server handshakes running, per source address
  QuicRetry retry;
  std::mt19937_64 lossRng;
  bool neutraliseGrease = false;  // the next rand draw is the library's fixed-bit draw
  bool sendBlocked = false;       // a flush met a full socket buffer: wait for room too
  UdpBatch io{sock.get()};        // reads and the packets one flush has made, not yet sent

  std::atomic<size_t> connCount{0};
  // Streams that received data in this batch of datagrams; woken after it.
  std::vector<std::shared_ptr<QuicStreamState>> readWakes;

  // Makes `key` lead to `c` (a connection ID of ours, or a client's first DCID).
  void addCid(const std::shared_ptr<QuicConnState>& c, std::string key);

 private:
  // What one packet may carry of one stream: its unsent bytes from sentOff on (at most
  // kVecsPerWrite chunks) and whether the FIN goes with them. No stream: a packet without
  // stream data (acknowledgements, control frames).
  static constexpr size_t kVecsPerWrite = 16;
  struct StreamSlice {
    std::shared_ptr<QuicStreamState> s;
    ngtcp2_vec vecs[kVecsPerWrite];
    size_t nvec = 0;
    uint64_t avail = 0;  // bytes in `vecs`
    bool fin = false;
  };

  void run();
  void readSocket();
  void wakeReaders();
  void onDatagram(const uint8_t* data, size_t len, const SockAddr& from);
  void acceptInitial(const uint8_t* data, size_t len, const SockAddr& from);
  void feed(const std::shared_ptr<QuicConnState>& c, const uint8_t* data, size_t len,
            const SockAddr& from);

  // Writes what the connection has to send, at most kPacketsPerFlush packets, after applying
  // its requests (credit, stopped reads, close).
  void flush(const std::shared_ptr<QuicConnState>& c);
  void applyRequests(const std::shared_ptr<QuicConnState>& c);
  // The next stream with something to send, round robin after the last one served, skipping
  // `blocked` ones and dropping from `sendable` those with nothing left; with its unsent bytes.
  StreamSlice nextSlice(QuicConnState& c, const std::set<int64_t>& blocked);
  // Writes one packet of at most `maxLen` bytes into io.room(), carrying what it can of
  // `slice`, and counts the stream bytes it took as sent. The library's answer: the packet's
  // length, 0 when congestion control holds it back, or a library error.
  ngtcp2_ssize writePacket(QuicConnState& c, const StreamSlice& slice, size_t maxLen,
                           ngtcp2_tstamp ts);
  // After a library error from writePacket: true when the flush goes on (the packet wants
  // more, the stream is blocked by flow control, or it is gone), false once the error has
  // ended the connection.
  bool recoverFromWriteError(const std::shared_ptr<QuicConnState>& c, const StreamSlice& slice,
                             ngtcp2_ssize err, std::set<int64_t>& blocked);
  // Lets the library pace from now on, once it has a measured RTT.
  void startPacingAfterFirstRtt(QuicConnState& c, ngtcp2_tstamp ts);

  // Sends one packet of `c` outside the batch. False when the socket's buffer is full: the
  // packet is lost (the library resends what matters) and the caller stops sending for now.
  bool sendPacket(const std::shared_ptr<QuicConnState>& c, const uint8_t* data, size_t len);
  // Takes the packet just written at io.room() into the batch (UdpBatch::queue). False as
  // for sendPacket.
  bool queuePacket(const std::shared_ptr<QuicConnState>& c, size_t len);
  void sendVersionNegotiation(const ngtcp2_version_cid& vc, const SockAddr& from);
  void sendRetry(const ngtcp2_pkt_hd& hd, const SockAddr& from);
  // Sends CONNECTION_CLOSE (unless the library is closing or draining already), then ends.
  void closeConn(const std::shared_ptr<QuicConnState>& c, const ngtcp2_connection_close_error& cc,
                 Error why);
  void endConn(const std::shared_ptr<QuicConnState>& c, Error why);
  void fatal(const std::shared_ptr<QuicConnState>& c, int rv);
  // A server connection passes the Initial's original destination ID (`odcid`) and, after a
  // Retry, the ID our Retry gave (`retryScid`) and the token it brought back.
  Result<> setup(const std::shared_ptr<QuicConnState>& c, bool client, const ngtcp2_cid& dcid,
                 const ngtcp2_cid& scid, const ngtcp2_cid* odcid, uint32_t version,
                 const TLSConfig& tlsConfig, const ngtcp2_cid* retryScid = nullptr,
                 const ngtcp2_vec* token = nullptr);
  bool dropForTest();

  mutable Mutex qmu{"leaf"};
  std::deque<std::function<void()>> cmds QMR_GUARDED_BY(qmu);
  std::set<std::shared_ptr<QuicConnState>> dirty QMR_GUARDED_BY(qmu);
  bool stopped QMR_GUARDED_BY(qmu) = false;
  bool wakePending QMR_GUARDED_BY(qmu) = false;  // the eventfd was written since the last pass
  std::atomic<bool> stopping{false};
  std::thread thread;
};

}  // namespace qmr
