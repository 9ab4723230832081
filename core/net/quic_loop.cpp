/*
 * Runs a UDP socket's QUIC connections on one thread. Each pass of run() waits in ppoll for the
 * socket, the eventfd or the earliest timer, runs posted commands, reads and routes datagrams,
 * then handles timers and flushes every connection. Other threads hand work over through a queue
 * under qmu or leave requests in a connection's fields under its mu, then wake the loop.
 * Connections enter the loop's maps only through setup() and leave through endConn(), where
 * failures, closes and shutdown all meet. Library calls are made with no lock held, because their
 * callbacks run inside them on the same thread.
 */
#include "core/net/quic_loop.h"

#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "core/base/log.h"
#include "core/net/quic_callbacks.h"
#include "core/net/quic_route.h"

namespace qmr {
namespace {

constexpr int kRecvBatch = 256;        // datagrams read per wake before other work
constexpr int kPacketsPerFlush = 256;  // packets written per connection per wake

Error alertError(uint8_t alert) {
  const char* name = gnutls_alert_get_name(gnutls_alert_description_t(alert));
  return fail(Code::Protocol, std::string("remote error: ") + (name ? name : "unknown alert"));
}

// What the peer's CONNECTION_CLOSE (or our timers) meant, as the error every waiter sees.
Error closeError(const ngtcp2_connection_close_error& cc) {
  // Application and idle closes are answered in the switch; other types fall through to be judged
  // by code. There 0x128 is cut by the cast to its low byte 0x28, which is TLS alert 40.
  switch (cc.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
      return fail(Code::Io, fmt::format("quic: closed by peer (code {})", cc.error_code));
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE:
      return fail(Code::Timeout, "quic: idle timeout");
    default:
      break;
  }
  // 0x100..0x1ff: a TLS alert sent as a transport error.
  if (cc.error_code >= 0x100 && cc.error_code <= 0x1ff) return alertError(uint8_t(cc.error_code));
  return fail(Code::Io, fmt::format("quic: closed by peer (transport error {:#x})", cc.error_code));
}

}  // namespace

// Times given to ngtcp2 all pass through here, so an expiry it returns can be compared directly
// with stamp(clock.now()). Mixing in another clock would make timers fire early or not at all.
ngtcp2_tstamp stamp(Time t) {
  return uint64_t(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

void fillRandom(uint8_t* dest, size_t n) {
  if (gnutls_rnd(GNUTLS_RND_NONCE, dest, n) != 0) {
    // GnuTLS's generator does not fail once initialised; keep the bytes varied regardless.
    static thread_local std::mt19937_64 fallback{std::random_device{}()};
    for (size_t i = 0; i < n; i++) dest[i] = uint8_t(fallback());
  }
}

Error ctxError(Context& ctx) {
  auto e = ctx.err();
  return e ? *e : errCanceled;
}

// The parameter `settings` has been moved from by the time the later members are built, so they
// read this->settings. That relies on the header declaring `settings` before `handshakes` and
// `lossRng`, since members are initialised in declaration order.
QuicLoop::QuicLoop(Fd sock, Clock& clock, TLSConfig server, QuicSettings settings)
    : sock(std::move(sock)),
      clock(clock),
      serverTls(std::move(server)),
      settings(std::move(settings)),
      accepted(kAcceptQueue, clock),
      raw(kRawQueueMax, clock),
      handshakes(clock, this->settings.maxHandshakes, this->settings.maxHandshakesPerSource),
      lossRng(this->settings.lossSeedForTest) {}

// The loop must already be held by a shared_ptr, or shared_from_this() throws. `efd` and `local`
// are set before the thread starts, which is why the loop and dial() can read them without a lock.
Result<> QuicLoop::begin() {
  int e = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (e < 0) return sysError("eventfd");
  efd.reset(e);
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return sysError("getsockname");
  }
  local = sockAddrFrom(reinterpret_cast<sockaddr*>(&ss), len);
  // Asks for 4 MiB each way. The results are ignored because a smaller buffer costs throughput but
  // does not stop the loop from working.
  int buf = 4 << 20;
  (void)::setsockopt(sock.get(), SOL_SOCKET, SO_RCVBUF, &buf, sizeof(buf));
  (void)::setsockopt(sock.get(), SOL_SOCKET, SO_SNDBUF, &buf, sizeof(buf));
  try {
    // The thread's own reference keeps the loop alive until run() returns, even if the adapter and
    // all connections let go of it first.
    thread = std::thread([self = shared_from_this()] { self->run(); });
  } catch (const std::system_error& err) {
    return fail(Code::Internal, std::string("quic loop: ") + err.what());
  }
  return {};
}

// `stopped` is tested under the same lock that run() holds when it sets the flag and takes the
// last commands. A command is therefore either refused here or taken by the loop, never left
// behind in the queue.
bool QuicLoop::post(std::function<void()> fn) {
  bool first;
  {
    Lock l(qmu);
    if (stopped) return false;
    cmds.push_back(std::move(fn));
    first = !std::exchange(wakePending, true);
  }
  if (first) wake();
  return true;
}

// Serves only as a wake: the pass it causes flushes the connection, and flush() finds the requests
// in the connection's fields. Callers must set those fields under the connection's mu before
// poking, as dial() does with closeCode.
void QuicLoop::poke(const std::shared_ptr<QuicConnState>& c) {
  bool first;
  {
    Lock l(qmu);
    if (stopped) return;
    dirty.insert(c);
    // One eventfd write per loop pass is enough: a wake still pending covers this one, since
    // the loop collects commands and pokes only after it has read the eventfd.
    first = !std::exchange(wakePending, true);
  }
  if (first) wake();
}

// An eventfd adds up what is written and one read resets it to zero, so several wakes before a
// read cost a single pass.
void QuicLoop::wake() {
  uint64_t one = 1;
  (void)!::write(efd.get(), &one, sizeof(one));
}

void QuicLoop::stop() {
  // The flag is set before the write, so the ppoll that the write ends is followed by a check that
  // sees it. A call from the loop's own thread skips the join, which would otherwise wait for
  // itself.
  stopping = true;
  wake();
  if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
  accepted.close();
  raw.close();
}

// The draw is 0 to 99, so a setting of 5 drops on 0 to 4, about one packet in twenty. The
// generator is seeded from the settings, which makes a run's sequence of draws repeatable.
bool QuicLoop::dropForTest() {
  if (settings.lossPercentForTest <= 0) return false;
  return int(lossRng() % 100) < settings.lossPercentForTest;
}

void QuicLoop::run() {
  std::vector<pollfd> fds(2);
  while (!stopping) {
    ngtcp2_tstamp next = UINT64_MAX;
    // Members of `conns` have a live `nc`: setup() inserts a connection only once its library
    // state is complete, and endConn() erases it before deleting that state.
    for (auto& c : conns) next = std::min(next, ngtcp2_conn_get_expiry(c->ls->nc));
    // The timers are to the nanosecond: pacing on a fast path spaces packets by microseconds,
    // and a wait rounded up to a millisecond would throttle every paced connection.
    timespec ts{};
    // A null timeout makes ppoll wait for a descriptor alone, which is right when no connection
    // has a timer set.
    timespec* timeout = nullptr;
    if (next != UINT64_MAX) {
      ngtcp2_tstamp now = stamp(clock.now());
      // An expiry already past gives a zero wait, so the sockets are polled without sleeping; a
      // distant one is capped at 60 seconds. A wait of 1,500,000,000 ns becomes 1 s and
      // 500,000,000 ns.
      uint64_t wait = next <= now ? 0 : std::min<uint64_t>(next - now, 60'000'000'000ull);
      ts.tv_sec = time_t(wait / 1'000'000'000ull);
      ts.tv_nsec = long(wait % 1'000'000'000ull);
      timeout = &ts;
    }
    // POLLOUT is asked for only after a send found the socket full. A socket with room is always
    // writable, so asking every time would turn the wait into a busy loop. The flag is then
    // cleared, and this pass's flushes set it again if needed.
    fds[0] = {sock.get(), short(POLLIN | (sendBlocked ? POLLOUT : 0)), 0};
    sendBlocked = false;
    fds[1] = {efd.get(), POLLIN, 0};
    int n = ::ppoll(fds.data(), fds.size(), timeout, nullptr);
    // After EINTR the pass goes on: revents are still the zeros set above, so nothing is read, but
    // commands, timers and flushes run. Other errors end the loop the same way as stop().
    if (n < 0 && errno != EINTR) break;
    if (stopping) break;
    // The eventfd must be read before wakePending is cleared below. In the other order, a post()
    // in between could have its wake swallowed by this read, and its command would sit in the
    // queue while later posts saw a wake pending and wrote none.
    if (fds[1].revents & POLLIN) {
      uint64_t v;
      (void)!::read(efd.get(), &v, sizeof(v));
    }
    std::deque<std::function<void()>> todo;
    {
      // Every connection is flushed below, so a poke needs no list of its own. From here on a
      // new poke or command wakes the loop again.
      Lock l(qmu);
      todo.swap(cmds);
      dirty.clear();
      wakePending = false;
    }
    for (auto& fn : todo) fn();
    if (fds[0].revents & POLLIN) {
      readSocket();
      wakeReaders();
    }
    ngtcp2_tstamp now = stamp(clock.now());
    // Works on a copy because fatal() and flush() may end a connection, which erases it from
    // `conns` and would invalidate the iterator. The copies also keep each connection alive
    // through its turn.
    std::vector<std::shared_ptr<QuicConnState>> all(conns.begin(), conns.end());
    for (auto& c : all) {
      if (!c->ls->nc) continue;
      if (ngtcp2_conn_get_expiry(c->ls->nc) <= now) {
        // Loss detection, idle and handshake timeouts are all handled in this call. Whatever it
        // decides to resend goes out in the flush that follows.
        int rv = ngtcp2_conn_handle_expiry(c->ls->nc, now);
        if (rv != 0) {
          fatal(c, rv);
          continue;
        }
      }
      flush(c);
    }
  }
  wakeReaders();
  // Stopping: every connection ends for its waiters; nothing more goes out.
  std::vector<std::shared_ptr<QuicConnState>> all(conns.begin(), conns.end());
  for (auto& c : all) endConn(c, errClosed);
  std::deque<std::function<void()>> todo;
  {
    Lock l(qmu);
    stopped = true;
    todo.swap(cmds);
    dirty.clear();
  }
  for (auto& fn : todo) fn();
}

// Runs after the whole batch of datagrams, so a stream that received many of them wakes its reader
// once. Clearing wakeQueued lets the stream be listed again by the next batch.
void QuicLoop::wakeReaders() {
  for (auto& s : readWakes) {
    s->wakeQueued = false;
    s->cv.notifyAll();  // the data went in under the lock; no wake can be lost
  }
  readWakes.clear();
}

void QuicLoop::readSocket() {
  // Several datagrams per call. A longer datagram than a slot arrives cut: peers are told
  // our limit, and what is not QUIC is cut shorter still.
  for (int got = 0; got < kRecvBatch;) {
    unsigned n = io.receive();
    for (unsigned i = 0; i < n; i++) {
      if (dropForTest()) continue;
      auto d = io.datagram(i);
      onDatagram(d.data(), d.size(), io.sender(i));
    }
    // Datagrams dropped for a test count too, so the bound is on work read from the socket. It is
    // checked between calls, so the last call may carry the total past kRecvBatch.
    got += int(n);
    // A batch that is not full means the socket is drained, which saves a call that would find
    // nothing. If the bound stops the loop first, the next ppoll returns at once for the rest.
    if (n < kRecvPerCall) return;
  }
}

void QuicLoop::onDatagram(const uint8_t* data, size_t len, const SockAddr& from) {
  std::shared_ptr<QuicConnState> target;
  // The lookup leaves the connection it found in `target`, so the Conn case needs no second
  // search. `target` is an owning copy, which keeps the connection alive if feed() ends it and
  // removes it from the map.
  auto known = [&](std::span<const uint8_t> dcid) {
    auto it = byCid.find(cidKey(dcid.data(), dcid.size()));
    if (it == byCid.end()) return false;
    target = it->second;
    return true;
  };
  switch (classify(std::span<const uint8_t>(data, len), known)) {
    case Route::Conn:
      feed(target, data, len, from);
      return;
    case Route::Initial:
      acceptInitial(data, len, from);
      return;
    case Route::Version: {
      ngtcp2_version_cid vc{};
      if (ngtcp2_pkt_decode_version_cid(&vc, data, len, kQuicCidLen) ==
          NGTCP2_ERR_VERSION_NEGOTIATION) {
        sendVersionNegotiation(vc, from);
      }
      return;
    }
    case Route::Raw: {
      RawDatagram d;
      // The bytes are copied because the queue's reader runs later, when the receive slot may hold
      // something else. Anything beyond kRawDatagramMax is cut off.
      d.data.assign(data, data + std::min(len, kRawDatagramMax));
      d.from = from;
      (void)raw.tryPush(std::move(d));  // a full queue drops it
      return;
    }
    case Route::Drop:
      return;
  }
}

void QuicLoop::sendVersionNegotiation(const ngtcp2_version_cid& vc, const SockAddr& from) {
  uint8_t buf[256];
  uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  uint8_t unused;
  fillRandom(&unused, 1);
  // The IDs are swapped: the client's source ID becomes the destination of the reply. A client
  // ignores a version negotiation packet whose IDs do not mirror its own.
  auto n = ngtcp2_pkt_write_version_negotiation(buf, sizeof(buf), unused, vc.scid, vc.scidlen,
                                                vc.dcid, vc.dcidlen, versions, 1);
  if (n > 0) (void)io.sendOne({buf, size_t(n)}, from);
}

// Parsing, the token check and the handshake limits come before any connection state is made, so
// an Initial that is turned away costs no library or TLS objects.
void QuicLoop::acceptInitial(const uint8_t* data, size_t len, const SockAddr& from) {
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, data, len) != 0) return;
  if (hd.type != NGTCP2_PKT_INITIAL) return;
  Time now = clock.now();
  ngtcp2_cid odcid{};
  bool retried = false;
  switch (retry.check(hd, from, now, odcid)) {
    case QuicRetry::Token::Valid:
      retried = true;
      break;
    case QuicRetry::Token::Bad:
      return;
    case QuicRetry::Token::None:
      // With retryAbove at 100, the first 100 handshakes start directly and a further Initial
      // without a token is answered with a Retry. At 0, every Initial without a token gets one.
      if (handshakes.held() >= settings.retryAbove) {
        // Prove the address first: a spoofed sender never sees the token.
        sendRetry(hd, from);
        return;
      }
      break;
  }
  std::string source = sourceOf(from.str());
  // `taken` holds the place until setup() has succeeded, and only then passes it to the
  // connection.
  auto taken = handshakes.take(source);
  if (!taken.slot) {
    if (taken.log) {
      logf("QUIC listener: {} from {}, Initial dropped",
           taken.why == SourceSlots::Refused::SourceFull ? "too many handshakes"
                                                         : "no free handshake place",
           source);
    }
    return;
  }
  auto c = std::make_shared<QuicConnState>(shared_from_this(), clock, true);
  c->remoteAddr = from;
  c->localAddr = local;
  ngtcp2_cid scid;
  scid.datalen = kQuicCidLen;
  fillRandom(scid.data, kQuicCidLen);
  // After a Retry the packet's destination ID is the one our Retry gave, and the client's original
  // ID comes from the token check. Without a Retry the packet's destination ID is itself the
  // original.
  auto made =
      retried ? setup(c, false, hd.scid, scid, &odcid, hd.version, serverTls, &hd.dcid, &hd.token)
              : setup(c, false, hd.scid, scid, &hd.dcid, hd.version, serverTls);
  if (!made) return;
  c->ls->slot = std::move(taken.slot);
  c->ls->initialDcid = cidKey(hd.dcid.data, hd.dcid.datalen);
  // The client keeps using its first destination ID until it learns ours. Without this key a
  // repeated or second Initial would look like a new client and start another connection.
  addCid(c, c->ls->initialDcid);
  feed(c, data, len, from);
}

// Nothing is stored for the client here; the token in the packet lets a later Initial prove itself
// through retry.check().
void QuicLoop::sendRetry(const ngtcp2_pkt_hd& hd, const SockAddr& from) {
  auto pkt = retry.packet(hd, from, kQuicCidLen, clock.now());
  if (pkt.empty()) return;
  if (settings.onSendForTest) settings.onSendForTest(pkt);
  if (dropForTest()) return;
  (void)io.sendOne(pkt, from);
}

// `dcid` is the peer's ID and `scid` is ours. The library connection is made first, then TLS, then
// the routing entries. Each failure deletes `nc` and sets it to null, so a failed set-up leaves
// nothing in `conns` or `byCid`, and code that tests `nc` sees no connection.
Result<> QuicLoop::setup(const std::shared_ptr<QuicConnState>& c, bool client,
                         const ngtcp2_cid& dcid, const ngtcp2_cid& scid, const ngtcp2_cid* odcid,
                         uint32_t version, const TLSConfig& tlsConfig, const ngtcp2_cid* retryScid,
                         const ngtcp2_vec* token) {
  ngtcp2_path_storage_init(&c->ls->ps, local.get(), local.len, c->remoteAddr.get(),
                           c->remoteAddr.len, nullptr);
  ngtcp2_settings st;
  ngtcp2_settings_default(&st);
  st.initial_ts = stamp(clock.now());
  st.max_tx_udp_payload_size = kMaxUdpPayload;
  st.max_window = settings.maxConnWindow;
  st.max_stream_window = settings.maxStreamWindow;
  st.handshake_timeout = uint64_t(
      std::chrono::duration_cast<std::chrono::nanoseconds>(settings.handshakeTimeout).count());
  if (settings.initialRtt.count() > 0) {
    st.initial_rtt =
        uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(settings.initialRtt).count());
  }
  ngtcp2_transport_params p;
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = settings.streamWindow;
  p.initial_max_stream_data_bidi_remote = settings.streamWindow;
  // These windows are what the peer may send before more credit is granted; applyRequests()
  // extends them later. With unidirectional streams at zero, the peer can open only bidirectional
  // ones.
  p.initial_max_data = settings.connWindow;
  p.initial_max_streams_bidi = settings.maxStreams;
  p.initial_max_streams_uni = 0;
  p.max_idle_timeout =
      uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(settings.idleTimeout).count());
  p.active_connection_id_limit = 4;
  p.max_udp_payload_size = kRecvSlot;  // what one read takes whole
  // Peers may grease the fixed bit towards us: their packets are routed by connection ID first.
  p.grease_quic_bit = 1;
  if (token) st.token = *token;  // copied by the library; marks the address as validated
  if (!client) {
    // A QUIC client compares these IDs with the ones it saw on the wire and fails the handshake on
    // a mismatch, so after a Retry both the original ID and the Retry's ID must be given.
    p.original_dcid = *odcid;
    if (retryScid) {
      p.retry_scid = *retryScid;
      p.retry_scid_present = 1;
    }
    p.stateless_reset_token_present = 1;
    fillRandom(p.stateless_reset_token, sizeof(p.stateless_reset_token));
  }
  ngtcp2_callbacks cb = quicCallbacks(client);
  int rv;
  randServes(this);
  // Raised only around the constructor call and lowered straight after it, on failure too, so that
  // later random draws are not taken for the fixed-bit one.
  neutraliseGrease = !settings.greaseForTest;
  if (client) {
    rv = ngtcp2_conn_client_new(&c->ls->nc, &dcid, &scid, &c->ls->ps.path, version, &cb, &st, &p,
                                nullptr, c.get());
  } else {
    rv = ngtcp2_conn_server_new(&c->ls->nc, &dcid, &scid, &c->ls->ps.path, version, &cb, &st, &p,
                                nullptr, c.get());
  }
  neutraliseGrease = false;
  if (rv != 0) {
    c->ls->nc = nullptr;
    return fail(Code::Internal, std::string("quic: new connection: ") + ngtcp2_strerror(rv));
  }
  // QUIC does not use TLS's EndOfEarlyData message, hence the flag.
  auto tls = TlsSession::create(tlsConfig, client ? TlsRole::Dialler : TlsRole::Acceptor,
                                GNUTLS_NO_END_OF_EARLY_DATA);
  if (!tls) {
    ngtcp2_conn_del(c->ls->nc);
    c->ls->nc = nullptr;
    return tls.error();
  }
  c->ls->tls = std::move(*tls);
  // The TLS session points to `ref`, and `ref` leads back to the connection through quicConnOf.
  // Both are raw pointers, so the connection's loop side must stay in place for as long as the
  // session exists.
  c->ls->ref.get_conn = quicConnOf;
  c->ls->ref.user_data = c.get();
  gnutls_session_set_ptr(c->ls->tls->get(), &c->ls->ref);
  rv = client ? ngtcp2_crypto_gnutls_configure_client_session(c->ls->tls->get())
              : ngtcp2_crypto_gnutls_configure_server_session(c->ls->tls->get());
  if (rv != 0) {
    ngtcp2_conn_del(c->ls->nc);
    c->ls->nc = nullptr;
    return fail(Code::Internal, "quic: tls setup");
  }
  ngtcp2_conn_set_tls_native_handle(c->ls->nc, c->ls->tls->get());
  conns.insert(c);
  connCount = conns.size();
  addCid(c, cidKey(scid.data, scid.datalen));
  return {};
}

// The key is stored twice: in `byCid` for routing, and in the connection's own list so that
// endConn() can remove it without searching the map.
void QuicLoop::addCid(const std::shared_ptr<QuicConnState>& c, std::string key) {
  byCid[key] = c;
  c->ls->cids.push_back(std::move(key));
}

// Only takes the packet in; acknowledgements and other replies are written by the flush later in
// the same pass. A packet the library discards leaves the connection as it was.
void QuicLoop::feed(const std::shared_ptr<QuicConnState>& c, const uint8_t* data, size_t len,
                    const SockAddr& from) {
  if (!c->ls->nc) return;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_init(&ps, local.get(), local.len, from.get(), from.len, nullptr);
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(c->ls->nc, &ps.path, &pi, data, len, stamp(clock.now()));
  if (rv == 0 || rv == NGTCP2_ERR_DISCARD_PKT) return;
  fatal(c, rv);
}

// Turns a library error into the reason waiters see and decides whether the peer is told.
// Draining, closing, timeouts and dropped connections end silently; the other errors go through
// closeConn(), which tries to send a CONNECTION_CLOSE.
void QuicLoop::fatal(const std::shared_ptr<QuicConnState>& c, int rv) {
  if (!c->ls->nc) return;
  if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING) {
    ngtcp2_connection_close_error cc;
    ngtcp2_conn_get_connection_close_error(c->ls->nc, &cc);
    endConn(c, closeError(cc));
    return;
  }
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    endConn(c, fail(Code::Timeout, "quic: idle timeout"));
    return;
  }
  if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    endConn(c, fail(Code::Timeout, "quic handshake: timeout"));
    return;
  }
  if (rv == NGTCP2_ERR_DROP_CONN || rv == NGTCP2_ERR_RETRY) {
    endConn(c, fail(Code::Io, "quic: connection dropped"));
    return;
  }
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_default(&cc);
  Error why = fail(Code::Protocol, std::string("quic: ") + ngtcp2_strerror(rv));
  if (rv == NGTCP2_ERR_CRYPTO || rv == NGTCP2_ERR_CALLBACK_FAILURE) {
    uint8_t alert = ngtcp2_conn_get_tls_alert(c->ls->nc);
    // Zero means TLS recorded no alert of its own, as when a callback refused the peer. The close
    // must still carry one, so bad_certificate is sent.
    if (alert == 0) alert = GNUTLS_A_BAD_CERTIFICATE;
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, alert, nullptr, 0);
    // The most specific reason wins: our recorded refusal, then the TLS session's, and only then
    // the library's general text.
    if (c->ls->handshakeErr) {
      why = *c->ls->handshakeErr;
    } else if (c->ls->tls && c->ls->tls->refusal()) {
      why = *c->ls->tls->refusal();
    } else if (c->ls->tls && gnutls_alert_get(c->ls->tls->get()) != 0 && rv == NGTCP2_ERR_CRYPTO) {
      why = fail(Code::Protocol, std::string("quic handshake: ") + ngtcp2_strerror(rv));
    }
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
  }
  closeConn(c, cc, std::move(why));
}

void QuicLoop::closeConn(const std::shared_ptr<QuicConnState>& c,
                         const ngtcp2_connection_close_error& cc, Error why) {
  if (!c->ls->nc) return;
  if (!ngtcp2_conn_is_in_closing_period(c->ls->nc) &&
      !ngtcp2_conn_is_in_draining_period(c->ls->nc)) {
    uint8_t buf[kMaxUdpPayload];
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_write_connection_close(c->ls->nc, &ps.path, &pi, buf, sizeof(buf), &cc,
                                                stamp(clock.now()));
    if (n > 0) (void)sendPacket(c, buf, size_t(n));
  }
  endConn(c, std::move(why));
}

// Removes the connection from the loop's maps first, then tells waiters, then frees the library
// state. `c` must be the caller's own copy, not a reference to the element inside `conns` or
// `byCid`, since those are erased here.
void QuicLoop::endConn(const std::shared_ptr<QuicConnState>& c, Error why) {
  for (auto& k : c->ls->cids) {
    auto it = byCid.find(k);
    // A key may have been given to another connection since, because addCid() overwrites; it is
    // erased only while it still leads here.
    if (it != byCid.end() && it->second == c) byCid.erase(it);
  }
  c->ls->cids.clear();
  c->ls->slot.reset();
  conns.erase(c);
  connCount = conns.size();
  {
    Lock l(c->mu);
    // The first reason stays, so a later end does not replace the error waiters may already have
    // seen.
    if (!c->ended) {
      c->ended = true;
      c->endErr = why;
    }
    for (auto& [id, s] : c->streams) {
      // Sent data is no longer needed by anyone.
      s->out.clear();
      s->cv.notifyAll();
    }
    c->sendable.clear();
    c->cv.notifyAll();
  }
  // Done outside c->mu, as the library is not called under a lock. `nc` goes before the TLS
  // session because it holds that session's native handle.
  if (c->ls->nc) {
    ngtcp2_conn_del(c->ls->nc);
    c->ls->nc = nullptr;
  }
  c->ls->tls.reset();
  c->done().fire();
}

bool QuicLoop::sendPacket(const std::shared_ptr<QuicConnState>& c, const uint8_t* data,
                          size_t len) {
  if (settings.onSendForTest) settings.onSendForTest(std::span<const uint8_t>(data, len));
  // A simulated loss reports success, so the caller carries on as it would after a real loss on
  // the network.
  if (dropForTest()) return true;
  return io.sendOne({data, len}, c->remoteAddr);
}

bool QuicLoop::queuePacket(const std::shared_ptr<QuicConnState>& c, size_t len) {
  // writePacket() has already put the bytes at the start of io.room(). A packet dropped for a test
  // is not queued, so the next write reuses the same space.
  auto packet = io.room().first(len);
  if (settings.onSendForTest) settings.onSendForTest(packet);
  if (dropForTest()) return true;  // never joins the batch
  return io.queue(len, c->remoteAddr);
}

// Requests are taken out under the lock and applied after it is released. Taking them out also
// means each grant of credit reaches the library once, however many passes follow.
void QuicLoop::applyRequests(const std::shared_ptr<QuicConnState>& c) {
  std::map<int64_t, uint64_t> credit;
  uint64_t connCredit;
  std::vector<int64_t> stops;
  std::optional<uint64_t> closeCode;
  {
    Lock l(c->mu);
    credit.swap(c->credit);
    connCredit = std::exchange(c->connCredit, 0);
    stops.swap(c->stopReading);
    closeCode = c->closeCode;
  }
  // A close overrides the rest: credit and stopped reads taken in the same pass are dropped, as
  // the connection is about to end.
  if (closeCode) {
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_default(&cc);
    ngtcp2_connection_close_error_set_application_error(&cc, *closeCode, nullptr, 0);
    closeConn(c, cc, errClosed);
    return;
  }
  // Stream and connection limits are separate in QUIC, so each has its own credit; raising only
  // one would leave the peer held by the other.
  for (auto [sid, n] : credit) (void)ngtcp2_conn_extend_max_stream_offset(c->ls->nc, sid, n);
  if (connCredit > 0) ngtcp2_conn_extend_max_offset(c->ls->nc, connCredit);
  for (int64_t sid : stops) (void)ngtcp2_conn_shutdown_stream_read(c->ls->nc, sid, 0);
}

void QuicLoop::flush(const std::shared_ptr<QuicConnState>& c) {
  applyRequests(c);
  if (!c->ls->nc) return;
  ngtcp2_tstamp ts = stamp(clock.now());
  std::set<int64_t> blocked;  // streams the library refused more data for in this flush
  size_t maxLen = std::min(ngtcp2_conn_get_max_tx_udp_payload_size(c->ls->nc), kMaxUdpPayload);
  io.clear();
  // Bounded, so that one busy connection cannot starve the others or the socket's reads.
  for (int pkt = 0, rounds = 0; pkt < kPacketsPerFlush && rounds < 4 * kPacketsPerFlush; rounds++) {
    // `pkt` counts finished packets, while `rounds` counts every attempt. Blocked streams and
    // shared packets go round without finishing one, so attempts are capped too, at 4 * 256 =
    // 1024.
    StreamSlice slice = nextSlice(*c, blocked);
    // A whole packet must fit before one is written, so a nearly full batch is sent first to make
    // room.
    if (io.room().size() < maxLen && !io.send(c->remoteAddr)) {
      sendBlocked = true;
      break;
    }
    ngtcp2_ssize n = writePacket(*c, slice, maxLen, ts);
    if (n < 0) {
      // After WRITE_MORE the unfinished packet lies at io.room(). Nothing is queued before the
      // next write, so that write gets the same buffer, as the library requires.
      if (recoverFromWriteError(c, slice, n, blocked)) continue;
      return;
    }
    if (n == 0) break;  // congestion control: nothing more goes out now
    pkt++;
    if (!queuePacket(c, size_t(n))) {
      sendBlocked = true;
      break;
    }
  }
  if (io.queued() > 0 && !io.send(c->remoteAddr)) sendBlocked = true;
  startPacingAfterFirstRtt(*c, ts);
}

QuicLoop::StreamSlice QuicLoop::nextSlice(QuicConnState& c, const std::set<int64_t>& blocked) {
  StreamSlice slice;
  Lock l(c.mu);
  // Round robin: the streams after the last one served, then those before it (one pass
  // around the set, without copying it: this runs once per packet).
  size_t left = c.sendable.size();
  // With streams 0, 4 and 8 sendable and 4 served last, the order is 8, 0, 4. `left` drops on
  // every step, erasures included, so each stream is looked at no more than once.
  for (auto it = c.sendable.upper_bound(c.lastSent); left > 0; left--) {
    if (it == c.sendable.end()) it = c.sendable.begin();
    int64_t sid = *it;
    auto sit = c.streams.find(sid);
    if (sit == c.streams.end() || sit->second->closed || !sit->second->hasUnsent()) {
      it = c.sendable.erase(it);
      continue;
    }
    if (blocked.count(sid)) {
      ++it;
      continue;
    }
    slice.s = sit->second;
    c.lastSent = sid;
    break;
  }
  if (!slice.s) return slice;
  QuicStreamState& s = *slice.s;
  uint64_t off = s.outBase;
  // Walks the chunks from outBase and skips what was sent. With outBase 1000, chunks of 500 and
  // 700 bytes and sentOff 1200, the first gives its last 300 bytes and the second all 700, so
  // avail is 1000.
  for (auto& chunk : s.out) {
    if (slice.nvec == kVecsPerWrite) break;
    uint64_t end = off + chunk.size();
    if (end > s.sentOff) {
      size_t skip = size_t(s.sentOff > off ? s.sentOff - off : 0);
      slice.vecs[slice.nvec].base = chunk.data() + skip;
      slice.vecs[slice.nvec].len = chunk.size() - skip;
      slice.avail += slice.vecs[slice.nvec].len;
      slice.nvec++;
    }
    off = end;
  }
  // The FIN goes along only when this slice reaches the stream's end. In the example above that is
  // 1200 + 1000 = 2200; if the limit on chunks cuts the slice short, the FIN waits for a later
  // one.
  slice.fin = s.finWanted && !s.finSent && s.sentOff + slice.avail == s.endOff;
  return slice;
}

ngtcp2_ssize QuicLoop::writePacket(QuicConnState& c, const StreamSlice& slice, size_t maxLen,
                                   ngtcp2_tstamp ts) {
  const auto& s = slice.s;
  ngtcp2_ssize datalen = -1;
  // MORE lets the next stream share the packet; without a stream the packet is finished.
  uint32_t flags = s ? NGTCP2_WRITE_STREAM_FLAG_MORE : NGTCP2_WRITE_STREAM_FLAG_NONE;
  if (slice.fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
  ngtcp2_pkt_info pi{};
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_ssize n =
      ngtcp2_conn_writev_stream(c.ls->nc, &ps.path, &pi, io.room().data(), maxLen, &datalen, flags,
                                s ? s->id : -1, s ? slice.vecs : nullptr, slice.nvec, ts);
  // datalen is checked apart from `n`, because WRITE_MORE returns a negative `n` although stream
  // bytes were taken. It stays -1 when no stream frame was written. Skipping the count would send
  // the same bytes twice.
  if (s && datalen >= 0) {
    Lock l(c.mu);
    s->sentOff += uint64_t(datalen);
    // The library may take fewer bytes than offered and then leaves the FIN out, so it counts as
    // sent only when the whole slice went.
    if (slice.fin && uint64_t(datalen) == slice.avail) s->finSent = true;
    if (!s->hasUnsent()) c.sendable.erase(s->id);
  }
  return n;
}

bool QuicLoop::recoverFromWriteError(const std::shared_ptr<QuicConnState>& c,
                                     const StreamSlice& slice, ngtcp2_ssize err,
                                     std::set<int64_t>& blocked) {
  const auto& s = slice.s;
  if (err == NGTCP2_ERR_WRITE_MORE) return true;
  if (s && err == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
    // The mark lasts for this flush only; the stream stays in `sendable` and is tried again in the
    // next one, when the peer may have granted credit.
    blocked.insert(s->id);
    return true;
  }
  if (s && (err == NGTCP2_ERR_STREAM_SHUT_WR || err == NGTCP2_ERR_STREAM_NOT_FOUND)) {
    Lock l(c->mu);
    // Nothing more can be sent on this stream, so its remaining data is counted as sent. Otherwise
    // it would be offered to the library again and again.
    s->sentOff = s->endOff;
    s->finSent = true;
    c->sendable.erase(s->id);
    return true;
  }
  fatal(c, int(err));
  return false;
}

void QuicLoop::startPacingAfterFirstRtt(QuicConnState& c, ngtcp2_tstamp ts) {
  if (!c.ls->nc) return;
  // Until the first RTT sample the library paces by its initial RTT guess (a third of a
  // second), which spaces the few packets of a handshake flight by some 20 ms each on any
  // path. Those flights are bounded by the initial window and the anti-amplification limit
  // anyway: pacing starts with the first measured RTT.
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(c.ls->nc, &st);
  // UINT64_MAX marks that no RTT sample exists yet. The time passed is the one this flush's
  // packets were written with, from which the library works out when the next may go.
  if (st.first_rtt_sample_ts != UINT64_MAX) ngtcp2_conn_update_pkt_tx_time(c.ls->nc, ts);
}

// The caller's thread makes only the shared object; library and TLS state are created by the
// posted command on the loop thread. The caller then sleeps until the handshake completes, the
// connection ends or `ctx` does.
Result<std::shared_ptr<QuicConn>> QuicLoop::dial(const SockAddr& to, TLSConfig tls, Context& ctx) {
  auto c = std::make_shared<QuicConnState>(shared_from_this(), clock, false);
  c->remoteAddr = to;
  c->localAddr = local;
  auto self = shared_from_this();
  bool posted = post([self, c, tls = std::move(tls)] {
    ngtcp2_cid dcid, scid;
    dcid.datalen = kQuicCidLen;
    fillRandom(dcid.data, kQuicCidLen);
    scid.datalen = kQuicCidLen;
    fillRandom(scid.data, kQuicCidLen);
    auto r = self->setup(c, true, dcid, scid, nullptr, NGTCP2_PROTO_VER_V1, tls);
    if (!r) {
      // A failed set-up never reached `conns`, so endConn() will not run for it; the waiter has to
      // be told here.
      Lock l(c->mu);
      c->ended = true;
      c->endErr = r.error();
      c->cv.notifyAll();
      return;
    }
    self->flush(c);
  });
  if (!posted) return errClosed;
  QuicConnState::CtxWake wake(*c, ctx);
  Lock l(c->mu);
  (void)c->waitFor(
      l, [&] { return c->established || c->ended; }, kNoDeadline, &wake);
  // Tested before `established`, so a connection that completed its handshake and ended before
  // this thread woke is reported as an error.
  if (c->ended) return *c->endErr;
  if (!c->established) {
    // Giving up leaves a close request for the loop, which applyRequests() carries out on its next
    // pass. The lock is released first because poke() takes qmu, and both locks are leaves that
    // must not be nested.
    c->closeCode = 0;
    l.unlock();
    poke(c);
    return ctxError(ctx);
  }
  return std::shared_ptr<QuicConn>(c);
}

}  // namespace qmr
