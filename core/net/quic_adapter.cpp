#include "core/net/quic_adapter.h"

#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <unordered_map>

#include "core/base/log.h"
#include "core/base/mutex.h"
#include "core/link/tls_conn.h"
#include "core/net/qstream.h"
#include "core/net/quic_adapter_testing.h"
#include "core/net/quic_conn_state.h"
#include "core/net/quic_retry.h"
#include "core/net/quic_route.h"
#include "core/net/source_slots.h"

namespace qmr {
namespace {

constexpr size_t kMaxUdpPayload = 1452;      // what we send; the peer may allow less
constexpr size_t kRecvSlot = 2048;           // one datagram read; peers are told to stay within
constexpr unsigned kRecvPerCall = 64;        // datagrams one recvmmsg may return
constexpr int kRecvBatch = 256;              // datagrams read per wake before other work
constexpr size_t kSegmentsPerSend = 44;      // packets one segmented send carries (< 64 KiB)
constexpr int kPacketsPerFlush = 256;        // packets written per connection per wake
constexpr size_t kVecsPerWrite = 16;
constexpr size_t kAcceptQueue = 64;          // connections waiting for accept()

ngtcp2_tstamp stamp(Time t) {
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

void fillRandom(uint8_t* dest, size_t n) {
  if (gnutls_rnd(GNUTLS_RND_NONCE, dest, n) != 0) {
    // GnuTLS's generator does not fail once initialised; keep the bytes varied regardless.
    static thread_local std::mt19937_64 fallback{std::random_device{}()};
    for (size_t i = 0; i < n; i++) dest[i] = uint8_t(fallback());
  }
}

std::string cidKey(const uint8_t* data, size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

Error alertError(uint8_t alert) {
  const char* name = gnutls_alert_get_name(gnutls_alert_description_t(alert));
  return fail(Code::Protocol, std::string("remote error: ") + (name ? name : "unknown alert"));
}

// What the peer's CONNECTION_CLOSE (or our timers) meant, as the error every waiter sees.
Error closeError(const ngtcp2_connection_close_error& cc) {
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

// A bounded queue the loop fills without ever waiting (a full queue drops) and one task
// drains, waiting on the context it is given; closing wakes it. Private leaf lock.
template <class T>
class LoopQueue {
 public:
  LoopQueue(size_t cap, Clock& clock) : cap(cap), clock(clock) {}
  bool tryPush(T item) {
    Lock l(mu);
    if (closed || items.size() >= cap) return false;
    items.push_back(std::move(item));
    cv.notifyAll();
    return true;
  }
  // errClosed once closed (what was queued is dropped); the context's error.
  Result<T> pop(Context& ctx) {
    auto fired = std::make_shared<std::atomic<bool>>(false);
    Subscription sub = ctx.onDone([this, fired] {
      Lock l(mu);
      fired->store(true);
      cv.notifyAll();
    });
    Lock l(mu);
    for (;;) {
      if (closed) return errClosed;
      if (!items.empty()) {
        T out = std::move(items.front());
        items.pop_front();
        return out;
      }
      if (fired->load()) break;
      clock.waitUntil(cv, l, kNoDeadline);
    }
    l.unlock();
    auto e = ctx.err();
    return e ? *e : errCanceled;
  }
  // Wakes every waiter for good and lets the queued items go (a queued connection holds the
  // loop). Idempotent.
  void close() {
    std::deque<T> drop;
    {
      Lock l(mu);
      closed = true;
      drop.swap(items);
      cv.notifyAll();
    }
  }

 private:
  const size_t cap;
  Clock& clock;
  Mutex mu{"leaf"};
  CondVar cv;
  bool closed QMR_GUARDED_BY(mu) = false;
  std::deque<T> items QMR_GUARDED_BY(mu);
};

// The loop thread and everything it owns.
class QuicLoop : public std::enable_shared_from_this<QuicLoop> {
 public:
  QuicLoop(Fd sock, Clock& clock, TLSConfig server, QuicSettings settings)
      : sock(std::move(sock)),
        clock(clock),
        serverTls(std::move(server)),
        settings(std::move(settings)),
        accepted(kAcceptQueue, clock),
        raw(kRawQueueMax, clock),
        handshakes(clock, this->settings.maxHandshakes, this->settings.maxHandshakesPerSource),
        lossRng(this->settings.lossSeedForTest) {}

  Result<> begin();
  void stop();
  // Runs `fn` on the loop; false once the loop has stopped (fn is then dropped).
  bool post(std::function<void()> fn);
  // Has the loop look at the connection's streams and credit.
  void poke(const std::shared_ptr<QuicConnState>& c);
  void wake();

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
  sourceSlots handshakes;  // server handshakes running, per source address
  quicRetry retry;
  std::mt19937_64 lossRng;
  bool neutraliseGrease = false;  // the next rand draw is the library's fixed-bit draw
  bool sendBlocked = false;       // a flush met a full socket buffer: wait for room too
  bool segmentOffload = true;     // the kernel takes segmented sends (UDP_SEGMENT) until it says no

  // The packets one flush has made and not yet sent: equal-sized segments, the last one
  // possibly shorter, leaving together in one segmented send. Loop thread only.
  std::vector<uint8_t> batch = std::vector<uint8_t>(kSegmentsPerSend * kMaxUdpPayload);
  size_t batchUsed = 0, batchSegment = 0, batchCount = 0;

  std::atomic<size_t> connCount{0};
  // Streams that received data in this batch of datagrams; woken after it.
  std::vector<std::shared_ptr<QuicStreamState>> readWakes;

 private:
  void run();
  void readSocket();
  void wakeReaders();
  void onDatagram(const uint8_t* data, size_t len, const SockAddr& from);
  void acceptInitial(const uint8_t* data, size_t len, const SockAddr& from);
  void feed(const std::shared_ptr<QuicConnState>& c, const uint8_t* data, size_t len,
            const SockAddr& from);
  void flush(const std::shared_ptr<QuicConnState>& c);
  void applyRequests(const std::shared_ptr<QuicConnState>& c);
  // False when the socket's buffer is full: the packet is lost (the library resends what
  // matters) and the caller stops sending for now rather than stall the loop.
  bool sendPacket(const std::shared_ptr<QuicConnState>& c, const uint8_t* data, size_t len);
  // Takes the packet just written at batch[batchUsed] into the batch, sending the batch when
  // it is full or cannot grow. False as for sendPacket.
  bool queuePacket(const std::shared_ptr<QuicConnState>& c, size_t len);
  // Sends the batch: one segmented send, or one datagram per packet where the kernel cannot
  // segment. Empties it either way. False as for sendPacket.
  bool sendBatch(const std::shared_ptr<QuicConnState>& c);
  void sendTo(const uint8_t* data, size_t len, const SockAddr& to);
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
  void addCid(const std::shared_ptr<QuicConnState>& c, std::string key);
  bool dropForTest();

 public:
  // The library's callbacks, bound to the loop and the connection.
  static int onHandshakeCompleted(ngtcp2_conn*, void* user);
  static int onHandshakeConfirmed(ngtcp2_conn*, void* user);
  static int onRecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t sid, uint64_t offset,
                              const uint8_t* data, size_t len, void* user, void* suser);
  static int onStreamOpen(ngtcp2_conn*, int64_t sid, void* user);
  static int onStreamClose(ngtcp2_conn*, uint32_t flags, int64_t sid, uint64_t code, void* user,
                           void* suser);
  static int onStreamReset(ngtcp2_conn*, int64_t sid, uint64_t finalSize, uint64_t code,
                           void* user, void* suser);
  static int onAcked(ngtcp2_conn*, int64_t sid, uint64_t offset, uint64_t len, void* user,
                     void* suser);
  static int onExtendStreams(ngtcp2_conn*, uint64_t maxStreams, void* user);
  static int onExtendStreamData(ngtcp2_conn*, int64_t sid, uint64_t maxData, void* user,
                                void* suser);
  static void onRand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx* ctx);
  static int onNewCid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user);
  static int onRemoveCid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user);
  static ngtcp2_conn* getConn(ngtcp2_crypto_conn_ref* ref);

 private:
  ngtcp2_callbacks callbacks(bool client) const;

  mutable Mutex qmu{"leaf"};
  std::deque<std::function<void()>> cmds QMR_GUARDED_BY(qmu);
  std::set<std::shared_ptr<QuicConnState>> dirty QMR_GUARDED_BY(qmu);
  bool stopped QMR_GUARDED_BY(qmu) = false;
  bool wakePending QMR_GUARDED_BY(qmu) = false;  // the eventfd was written since the last pass
  std::atomic<bool> stopping{false};
  std::thread thread;
};

namespace {
// The loop whose rand callback is running; the rand callback gets no user data.
thread_local QuicLoop* currentLoop = nullptr;
}  // namespace

// The part of a connection only the loop touches.
struct QuicLoopSide {
  ngtcp2_conn* nc = nullptr;
  std::unique_ptr<TlsSession> tls;
  ngtcp2_crypto_conn_ref ref{};
  std::vector<std::string> cids;  // routing keys that lead here
  std::string initialDcid;        // a server's: the client's first DCID, while handshaking
  sourceSlots::Slot slot;         // a server's place among the handshakes, while handshaking
  ngtcp2_path_storage ps{};
  std::optional<Error> handshakeErr;  // our refusal of the peer during the handshake
};

QuicConnState::QuicConnState(std::shared_ptr<QuicLoop> loop, Clock& clock, bool server)
    : loop(std::move(loop)),
      clock(clock),
      server(server),
      ls(std::make_unique<QuicLoopSide>()),
      doneSig(clock) {}

void pokeLoop(QuicConnState& c) { c.loop->poke(c.shared_from_this()); }

uint64_t sendCapOf(const QuicConnState& c) { return c.loop->settings.sendCap; }

uint64_t creditStepOf(const QuicConnState& c) {
  const auto& st = c.loop->settings;
  return std::max<uint64_t>(1, std::min({kCreditStep, st.streamWindow / 4, st.connWindow / 4}));
}

// ---- connection state -------------------------------------------------------------------------

QuicConnState::~QuicConnState() = default;

namespace {
Error ctxError(Context& ctx) {
  auto e = ctx.err();
  return e ? *e : errCanceled;
}
}  // namespace

Result<std::shared_ptr<Conn>> QuicConnState::acceptStream(Context& ctx) {
  auto self = shared_from_this();
  CtxWake wake(*this, ctx);
  Lock l(mu);
  (void)waitFor(l, [&] { return !incoming.empty() || ended; }, kNoDeadline, &wake);
  if (!incoming.empty()) {
    auto s = incoming.front();
    incoming.pop_front();
    l.unlock();
    return std::shared_ptr<Conn>(std::make_shared<qstream>(self, std::move(s)));
  }
  if (ended) return *endErr;
  l.unlock();
  return ctxError(ctx);
}

Result<std::shared_ptr<Conn>> QuicConnState::openStream(Context& ctx) {
  auto self = shared_from_this();
  CtxWake wake(*this, ctx);
  for (;;) {
    if (ctx.done()) return ctxError(ctx);
    uint64_t gen;
    {
      Lock l(mu);
      if (ended) return *endErr;
      gen = streamCredit;
    }
    // The loop answers: a stream, "blocked" (the peer's limit), or the connection's end.
    struct Answer {
      bool done = false;
      bool blocked = false;
      std::shared_ptr<QuicStreamState> s;
      std::optional<Error> err;
    };
    auto ans = std::make_shared<Answer>();
    bool posted = loop->post([self, ans] {
      Lock l(self->mu);
      if (self->ended || !self->ls->nc) {
        ans->err = self->ended ? *self->endErr : errClosed;
      } else {
        l.unlock();
        int64_t sid = -1;
        int rv = ngtcp2_conn_open_bidi_stream(self->ls->nc, &sid, nullptr);
        l.lock();
        if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) {
          ans->blocked = true;
        } else if (rv != 0) {
          ans->err = fail(Code::Io, std::string("quic: open stream: ") + ngtcp2_strerror(rv));
        } else {
          ans->s = std::make_shared<QuicStreamState>(sid);
          self->streams[sid] = ans->s;
        }
      }
      ans->done = true;
      self->cv.notifyAll();
    });
    if (!posted) return errClosed;
    Lock l(mu);
    (void)waitFor(l, [&] { return ans->done; }, kNoDeadline, nullptr);
    if (ans->err) return *ans->err;
    if (ans->s) {
      l.unlock();
      return std::shared_ptr<Conn>(std::make_shared<qstream>(self, ans->s));
    }
    // Blocked: wait until the peer allows more streams, the connection ends or ctx does.
    if (waitFor(l, [&] { return streamCredit != gen || ended; }, kNoDeadline, &wake) ==
        Woke::Context) {
      l.unlock();
      return ctxError(ctx);
    }
  }
}

Result<> QuicConnState::close(uint64_t code) {
  {
    Lock l(mu);
    if (ended || closeCode) return {};
    closeCode = code;
  }
  loop->poke(shared_from_this());
  return {};
}

// ---- the loop -----------------------------------------------------------------------------------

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
  int buf = 4 << 20;
  (void)::setsockopt(sock.get(), SOL_SOCKET, SO_RCVBUF, &buf, sizeof(buf));
  (void)::setsockopt(sock.get(), SOL_SOCKET, SO_SNDBUF, &buf, sizeof(buf));
  try {
    thread = std::thread([self = shared_from_this()] { self->run(); });
  } catch (const std::system_error& err) {
    return fail(Code::Internal, std::string("quic loop: ") + err.what());
  }
  return {};
}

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

void QuicLoop::wake() {
  uint64_t one = 1;
  (void)!::write(efd.get(), &one, sizeof(one));
}

void QuicLoop::stop() {
  stopping = true;
  wake();
  if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
  accepted.close();
  raw.close();
}

bool QuicLoop::dropForTest() {
  if (settings.lossPercentForTest <= 0) return false;
  return int(lossRng() % 100) < settings.lossPercentForTest;
}

void QuicLoop::run() {
  std::vector<pollfd> fds(2);
  while (!stopping) {
    ngtcp2_tstamp next = UINT64_MAX;
    for (auto& c : conns) next = std::min(next, ngtcp2_conn_get_expiry(c->ls->nc));
    // The timers are to the nanosecond: pacing on a fast path spaces packets by microseconds,
    // and a wait rounded up to a millisecond would throttle every paced connection.
    timespec ts{};
    timespec* timeout = nullptr;
    if (next != UINT64_MAX) {
      ngtcp2_tstamp now = stamp(clock.now());
      uint64_t wait = next <= now ? 0 : std::min<uint64_t>(next - now, 60'000'000'000ull);
      ts.tv_sec = time_t(wait / 1'000'000'000ull);
      ts.tv_nsec = long(wait % 1'000'000'000ull);
      timeout = &ts;
    }
    fds[0] = {sock.get(), short(POLLIN | (sendBlocked ? POLLOUT : 0)), 0};
    sendBlocked = false;
    fds[1] = {efd.get(), POLLIN, 0};
    int n = ::ppoll(fds.data(), fds.size(), timeout, nullptr);
    if (n < 0 && errno != EINTR) break;
    if (stopping) break;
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
    std::vector<std::shared_ptr<QuicConnState>> all(conns.begin(), conns.end());
    for (auto& c : all) {
      if (!c->ls->nc) continue;
      if (ngtcp2_conn_get_expiry(c->ls->nc) <= now) {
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
  static thread_local std::vector<uint8_t> buf(kRecvPerCall * kRecvSlot);
  static thread_local std::vector<sockaddr_storage> from(kRecvPerCall);
  static thread_local std::vector<iovec> iovs(kRecvPerCall);
  static thread_local std::vector<mmsghdr> msgs(kRecvPerCall);
  for (int got = 0; got < kRecvBatch;) {
    for (unsigned i = 0; i < kRecvPerCall; i++) {
      iovs[i] = {buf.data() + i * kRecvSlot, kRecvSlot};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int n = ::recvmmsg(sock.get(), msgs.data(), kRecvPerCall, MSG_DONTWAIT, nullptr);
    if (n <= 0) return;
    for (int i = 0; i < n; i++) {
      if (dropForTest()) continue;
      onDatagram(buf.data() + size_t(i) * kRecvSlot, msgs[i].msg_len,
                 sockAddrFrom(reinterpret_cast<sockaddr*>(&from[i]), msgs[i].msg_hdr.msg_namelen));
    }
    got += n;
    if (unsigned(n) < kRecvPerCall) return;
  }
}

void QuicLoop::onDatagram(const uint8_t* data, size_t len, const SockAddr& from) {
  std::shared_ptr<QuicConnState> target;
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
  auto n = ngtcp2_pkt_write_version_negotiation(buf, sizeof(buf), unused, vc.scid, vc.scidlen,
                                                vc.dcid, vc.dcidlen, versions, 1);
  if (n > 0) sendTo(buf, size_t(n), from);
}

void QuicLoop::acceptInitial(const uint8_t* data, size_t len, const SockAddr& from) {
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, data, len) != 0) return;
  if (hd.type != NGTCP2_PKT_INITIAL) return;
  Time now = clock.now();
  ngtcp2_cid odcid{};
  bool retried = false;
  switch (retry.check(hd, from, now, odcid)) {
    case quicRetry::Token::Valid:
      retried = true;
      break;
    case quicRetry::Token::Bad:
      return;
    case quicRetry::Token::None:
      if (handshakes.held() >= settings.retryAbove) {
        // Prove the address first: a spoofed sender never sees the token.
        sendRetry(hd, from);
        return;
      }
      break;
  }
  std::string source = sourceOf(from.str());
  auto taken = handshakes.take(source);
  if (!taken.slot) {
    if (taken.log) {
      logf("QUIC listener: {} from {}, Initial dropped",
           taken.why == sourceSlots::Refused::SourceFull ? "too many handshakes"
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
  auto made = retried ? setup(c, false, hd.scid, scid, &odcid, hd.version, serverTls, &hd.dcid,
                              &hd.token)
                      : setup(c, false, hd.scid, scid, &hd.dcid, hd.version, serverTls);
  if (!made) return;
  c->ls->slot = std::move(taken.slot);
  c->ls->initialDcid = cidKey(hd.dcid.data, hd.dcid.datalen);
  addCid(c, c->ls->initialDcid);
  feed(c, data, len, from);
}

void QuicLoop::sendRetry(const ngtcp2_pkt_hd& hd, const SockAddr& from) {
  auto pkt = retry.packet(hd, from, kQuicCidLen, clock.now());
  if (pkt.empty()) return;
  if (settings.onSendForTest) settings.onSendForTest(pkt);
  if (dropForTest()) return;
  sendTo(pkt.data(), pkt.size(), from);
}

ngtcp2_callbacks QuicLoop::callbacks(bool client) const {
  ngtcp2_callbacks cb{};
  if (client) {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  } else {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.handshake_completed = onHandshakeCompleted;
  cb.handshake_confirmed = onHandshakeConfirmed;
  cb.recv_stream_data = onRecvStreamData;
  cb.stream_open = onStreamOpen;
  cb.stream_close = onStreamClose;
  cb.stream_reset = onStreamReset;
  cb.acked_stream_data_offset = onAcked;
  cb.extend_max_local_streams_bidi = onExtendStreams;
  cb.extend_max_stream_data = onExtendStreamData;
  cb.rand = onRand;
  cb.get_new_connection_id = onNewCid;
  cb.remove_connection_id = onRemoveCid;
  return cb;
}

Result<> QuicLoop::setup(const std::shared_ptr<QuicConnState>& c, bool client,
                         const ngtcp2_cid& dcid, const ngtcp2_cid& scid, const ngtcp2_cid* odcid,
                         uint32_t version, const TLSConfig& tlsConfig,
                         const ngtcp2_cid* retryScid, const ngtcp2_vec* token) {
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
    st.initial_rtt = uint64_t(
        std::chrono::duration_cast<std::chrono::nanoseconds>(settings.initialRtt).count());
  }
  ngtcp2_transport_params p;
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = settings.streamWindow;
  p.initial_max_stream_data_bidi_remote = settings.streamWindow;
  p.initial_max_data = settings.connWindow;
  p.initial_max_streams_bidi = settings.maxStreams;
  p.initial_max_streams_uni = 0;
  p.max_idle_timeout = uint64_t(
      std::chrono::duration_cast<std::chrono::nanoseconds>(settings.idleTimeout).count());
  p.active_connection_id_limit = 4;
  p.max_udp_payload_size = kRecvSlot;  // what one read takes whole
  // Peers may grease the fixed bit towards us: their packets are routed by connection ID first.
  p.grease_quic_bit = 1;
  if (token) st.token = *token;  // copied by the library; marks the address as validated
  if (!client) {
    p.original_dcid = *odcid;
    if (retryScid) {
      p.retry_scid = *retryScid;
      p.retry_scid_present = 1;
    }
    p.stateless_reset_token_present = 1;
    fillRandom(p.stateless_reset_token, sizeof(p.stateless_reset_token));
  }
  ngtcp2_callbacks cb = callbacks(client);
  int rv;
  currentLoop = this;
  neutraliseGrease = !settings.greaseForTest;
  if (client) {
    rv = ngtcp2_conn_client_new(&c->ls->nc, &dcid, &scid, &c->ls->ps.path, version, &cb, &st, &p, nullptr,
                                c.get());
  } else {
    rv = ngtcp2_conn_server_new(&c->ls->nc, &dcid, &scid, &c->ls->ps.path, version, &cb, &st, &p, nullptr,
                                c.get());
  }
  neutraliseGrease = false;
  if (rv != 0) {
    c->ls->nc = nullptr;
    return fail(Code::Internal, std::string("quic: new connection: ") + ngtcp2_strerror(rv));
  }
  auto tls = TlsSession::create(tlsConfig, client ? TlsRole::Dialler : TlsRole::Acceptor,
                                GNUTLS_NO_END_OF_EARLY_DATA);
  if (!tls) {
    ngtcp2_conn_del(c->ls->nc);
    c->ls->nc = nullptr;
    return tls.error();
  }
  c->ls->tls = std::move(*tls);
  c->ls->ref.get_conn = getConn;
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

void QuicLoop::addCid(const std::shared_ptr<QuicConnState>& c, std::string key) {
  byCid[key] = c;
  c->ls->cids.push_back(std::move(key));
}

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
    if (alert == 0) alert = GNUTLS_A_BAD_CERTIFICATE;
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, alert, nullptr, 0);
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
  if (!ngtcp2_conn_is_in_closing_period(c->ls->nc) && !ngtcp2_conn_is_in_draining_period(c->ls->nc)) {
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

void QuicLoop::endConn(const std::shared_ptr<QuicConnState>& c, Error why) {
  for (auto& k : c->ls->cids) {
    auto it = byCid.find(k);
    if (it != byCid.end() && it->second == c) byCid.erase(it);
  }
  c->ls->cids.clear();
  c->ls->slot.reset();
  conns.erase(c);
  connCount = conns.size();
  {
    Lock l(c->mu);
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
  if (c->ls->nc) {
    ngtcp2_conn_del(c->ls->nc);
    c->ls->nc = nullptr;
  }
  c->ls->tls.reset();
  c->done().fire();
}

void QuicLoop::sendTo(const uint8_t* data, size_t len, const SockAddr& to) {
  for (;;) {
    ssize_t n = ::sendto(sock.get(), data, len, 0, to.get(), to.len);
    if (n >= 0 || errno != EINTR) return;
  }
}

bool QuicLoop::sendPacket(const std::shared_ptr<QuicConnState>& c, const uint8_t* data,
                          size_t len) {
  if (settings.onSendForTest) settings.onSendForTest(std::span<const uint8_t>(data, len));
  if (dropForTest()) return true;
  for (;;) {
    ssize_t n = ::sendto(sock.get(), data, len, 0, c->remoteAddr.get(), c->remoteAddr.len);
    if (n >= 0) return true;
    if (errno == EINTR) continue;
    return errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS;
  }
}

bool QuicLoop::queuePacket(const std::shared_ptr<QuicConnState>& c, size_t len) {
  uint8_t* p = batch.data() + batchUsed;
  if (settings.onSendForTest) settings.onSendForTest(std::span<const uint8_t>(p, len));
  if (dropForTest()) return true;  // never joins the batch
  if (batchCount > 0 && len > batchSegment) {
    // Only the last segment may be shorter: send what is there, then start over with this one.
    std::vector<uint8_t> keep(p, p + len);
    if (!sendBatch(c)) return false;
    std::memcpy(batch.data(), keep.data(), len);
    p = batch.data();
  }
  if (batchCount == 0) batchSegment = len;
  batchUsed += len;
  batchCount++;
  // A short packet ends the batch, as does a full one.
  if (len < batchSegment || batchCount == kSegmentsPerSend) return sendBatch(c);
  return true;
}

bool QuicLoop::sendBatch(const std::shared_ptr<QuicConnState>& c) {
  size_t used = std::exchange(batchUsed, 0), segment = std::exchange(batchSegment, 0),
         count = std::exchange(batchCount, 0);
  if (count == 0) return true;
  auto retryable = [] { return errno == EINTR; };
  auto blocked = [] { return errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS; };
  if (count == 1) {
    for (;;) {
      ssize_t n =
          ::sendto(sock.get(), batch.data(), used, 0, c->remoteAddr.get(), c->remoteAddr.len);
      if (n >= 0) return true;
      if (!retryable()) return !blocked();
    }
  }
  if (segmentOffload) {
    iovec iov{batch.data(), used};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
    msghdr m{};
    m.msg_name = const_cast<sockaddr*>(c->remoteAddr.get());
    m.msg_namelen = c->remoteAddr.len;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    cmsghdr* cm = CMSG_FIRSTHDR(&m);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    uint16_t seg = uint16_t(segment);
    std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
    for (;;) {
      ssize_t n = ::sendmsg(sock.get(), &m, 0);
      if (n >= 0) return true;
      if (retryable()) continue;
      if (blocked()) return false;
      break;
    }
    // The kernel or the route cannot segment: one datagram per packet from now on.
    segmentOffload = false;
  }
  std::vector<mmsghdr> msgs(count);
  std::vector<iovec> iovs(count);
  for (size_t i = 0, off = 0; i < count; i++, off += segment) {
    iovs[i] = {batch.data() + off, std::min(segment, used - off)};
    msgs[i].msg_hdr.msg_name = const_cast<sockaddr*>(c->remoteAddr.get());
    msgs[i].msg_hdr.msg_namelen = c->remoteAddr.len;
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  for (size_t done = 0; done < count;) {
    int n = ::sendmmsg(sock.get(), msgs.data() + done, unsigned(count - done), 0);
    if (n > 0) {
      done += size_t(n);
      continue;
    }
    if (n < 0 && retryable()) continue;
    return !(n < 0 && blocked());
  }
  return true;
}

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
  if (closeCode) {
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_default(&cc);
    ngtcp2_connection_close_error_set_application_error(&cc, *closeCode, nullptr, 0);
    closeConn(c, cc, errClosed);
    return;
  }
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
  batchUsed = batchSegment = batchCount = 0;
  // Bounded, so that one busy connection cannot starve the others or the socket's reads.
  for (int pkt = 0, rounds = 0; pkt < kPacketsPerFlush && rounds < 4 * kPacketsPerFlush;
       rounds++) {
    // Pick the next stream with something to send, round robin.
    std::shared_ptr<QuicStreamState> s;
    ngtcp2_vec vecs[kVecsPerWrite];
    size_t nvec = 0;
    bool fin = false;
    uint64_t avail = 0;
    {
      Lock l(c->mu);
      // Round robin: the streams after the last one served, then those before it (one pass
      // around the set, without copying it: this runs once per packet).
      size_t left = c->sendable.size();
      for (auto it = c->sendable.upper_bound(c->lastSent); left > 0; left--) {
        if (it == c->sendable.end()) it = c->sendable.begin();
        int64_t sid = *it;
        auto sit = c->streams.find(sid);
        if (sit == c->streams.end() || sit->second->closed || !sit->second->hasUnsent()) {
          it = c->sendable.erase(it);
          continue;
        }
        if (blocked.count(sid)) {
          ++it;
          continue;
        }
        s = sit->second;
        c->lastSent = sid;
        break;
      }
      if (s) {
        uint64_t off = s->outBase;
        for (auto& chunk : s->out) {
          if (nvec == kVecsPerWrite) break;
          uint64_t end = off + chunk.size();
          if (end > s->sentOff) {
            size_t skip = size_t(s->sentOff > off ? s->sentOff - off : 0);
            vecs[nvec].base = chunk.data() + skip;
            vecs[nvec].len = chunk.size() - skip;
            avail += vecs[nvec].len;
            nvec++;
          }
          off = end;
        }
        fin = s->finWanted && !s->finSent && s->sentOff + avail == s->endOff;
      }
    }
    ngtcp2_ssize datalen = -1;
    // MORE lets the next stream share the packet; without a stream the packet is finished.
    uint32_t flags = s ? NGTCP2_WRITE_STREAM_FLAG_MORE : NGTCP2_WRITE_STREAM_FLAG_NONE;
    if (fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    ngtcp2_pkt_info pi{};
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    if (batch.size() - batchUsed < maxLen && !sendBatch(c)) {
      sendBlocked = true;
      break;
    }
    uint8_t* buf = batch.data() + batchUsed;
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(c->ls->nc, &ps.path, &pi, buf, maxLen, &datalen, flags,
                                               s ? s->id : -1, s ? vecs : nullptr, nvec, ts);
    if (s && datalen >= 0) {
      Lock l(c->mu);
      s->sentOff += uint64_t(datalen);
      if (fin && uint64_t(datalen) == avail) s->finSent = true;
      if (!s->hasUnsent()) c->sendable.erase(s->id);
    }
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (s && (n == NGTCP2_ERR_STREAM_DATA_BLOCKED)) {
        blocked.insert(s->id);
        continue;
      }
      if (s && (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        Lock l(c->mu);
        s->sentOff = s->endOff;
        s->finSent = true;
        c->sendable.erase(s->id);
        continue;
      }
      fatal(c, int(n));
      return;
    }
    if (n == 0) break;  // congestion control: nothing more goes out now
    pkt++;
    if (!queuePacket(c, size_t(n))) {
      sendBlocked = true;
      break;
    }
  }
  if (batchCount > 0 && !sendBatch(c)) sendBlocked = true;
  if (c->ls->nc) {
    // Until the first RTT sample the library paces by its initial RTT guess (a third of a
    // second), which spaces the few packets of a handshake flight by some 20 ms each on any
    // path. Those flights are bounded by the initial window and the anti-amplification limit
    // anyway: pacing starts with the first measured RTT.
    ngtcp2_conn_stat st;
    ngtcp2_conn_get_conn_stat(c->ls->nc, &st);
    if (st.first_rtt_sample_ts != UINT64_MAX) ngtcp2_conn_update_pkt_tx_time(c->ls->nc, ts);
  }
}

// ---- callbacks ----------------------------------------------------------------------------------

ngtcp2_conn* QuicLoop::getConn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<QuicConnState*>(ref->user_data)->ls->nc;
}

void QuicLoop::onRand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) {
  fillRandom(dest, len);
  QuicLoop* l = currentLoop;
  if (l && len == 1) {
    if (l->neutraliseGrease) {
      // The library's first draw while making a connection decides whether it clears the
      // fixed bit of what it sends: never.
      dest[0] &= 0xfe;
      l->neutraliseGrease = false;
    } else if (l->settings.greaseForTest) {
      dest[0] |= 1;
    }
  }
}

int QuicLoop::onNewCid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user) {
  auto* c = static_cast<QuicConnState*>(user);
  cid->datalen = cidlen;
  fillRandom(cid->data, cidlen);
  fillRandom(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  auto self = c->shared_from_this();
  c->loop->addCid(self, cidKey(cid->data, cid->datalen));
  return 0;
}

int QuicLoop::onRemoveCid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
  auto* c = static_cast<QuicConnState*>(user);
  std::string key = cidKey(cid->data, cid->datalen);
  auto it = c->loop->byCid.find(key);
  if (it != c->loop->byCid.end() && it->second.get() == c) c->loop->byCid.erase(it);
  std::erase(c->ls->cids, key);
  return 0;
}

int QuicLoop::onHandshakeCompleted(ngtcp2_conn* nc, void* user) {
  auto* c = static_cast<QuicConnState*>(user);
  gnutls_session_t s = c->ls->tls->get();
  if (auto r = c->ls->tls->finishCheck(); !r) {
    c->ls->handshakeErr = r.error();
    ngtcp2_conn_set_tls_alert(nc, GNUTLS_A_BAD_CERTIFICATE);
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  c->linkIdText = linkID(s);
  if (auto p = peerFromState(s)) c->peerIdText = *p;
  ngtcp2_conn_set_keep_alive_timeout(
      nc, uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                       c->loop->settings.keepAlive)
                       .count()));
  if (c->server) {
    QuicLoop* loop = c->loop.get();
    if (!c->ls->initialDcid.empty()) {
      auto it = loop->byCid.find(c->ls->initialDcid);
      if (it != loop->byCid.end() && it->second.get() == c) loop->byCid.erase(it);
      std::erase(c->ls->cids, c->ls->initialDcid);
      c->ls->initialDcid.clear();
    }
    c->ls->slot.reset();
    {
      Lock l(c->mu);
      c->established = true;
    }
    if (!loop->accepted.tryPush(std::shared_ptr<QuicConn>(c->shared_from_this()))) {
      // Nobody takes connections this fast: refuse it rather than wait (the flush after this
      // read sends the close).
      Lock l(c->mu);
      c->closeCode = 1;
    }
  }
  return 0;
}

int QuicLoop::onHandshakeConfirmed(ngtcp2_conn*, void* user) {
  auto* c = static_cast<QuicConnState*>(user);
  if (!c->server) {
    Lock l(c->mu);
    c->established = true;
    c->cv.notifyAll();
  }
  return 0;
}

int QuicLoop::onStreamOpen(ngtcp2_conn*, int64_t sid, void* user) {
  auto* c = static_cast<QuicConnState*>(user);
  if (!ngtcp2_is_bidi_stream(sid)) return 0;
  auto s = std::make_shared<QuicStreamState>(sid);
  Lock l(c->mu);
  c->streams[sid] = s;
  c->incoming.push_back(std::move(s));
  c->cv.notifyAll();
  return 0;
}

int QuicLoop::onRecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t sid, uint64_t,
                               const uint8_t* data, size_t len, void* user, void*) {
  auto* c = static_cast<QuicConnState*>(user);
  Lock l(c->mu);
  auto it = c->streams.find(sid);
  if (it == c->streams.end() || it->second->readShut) {
    // Nobody will read it: the credit goes straight back.
    c->credit[sid] += len;
    c->connCredit += len;
    return 0;
  }
  auto& s = *it->second;
  if (len > 0) {
    s.in.emplace_back(data, data + len);
    s.inBytes += len;
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s.finRecv = true;
  // The reader is woken once the whole batch of datagrams is in, not for every packet.
  if (!std::exchange(s.wakeQueued, true)) c->loop->readWakes.push_back(it->second);
  return 0;
}

int QuicLoop::onStreamClose(ngtcp2_conn* nc, uint32_t flags, int64_t sid, uint64_t code,
                            void* user, void*) {
  auto* c = static_cast<QuicConnState*>(user);
  if (!ngtcp2_conn_is_local_stream(nc, sid) && ngtcp2_is_bidi_stream(sid)) {
    // The peer may open one more: without this its 1001st stream never opens.
    ngtcp2_conn_extend_max_streams_bidi(nc, 1);
  }
  Lock l(c->mu);
  auto it = c->streams.find(sid);
  if (it == c->streams.end()) return 0;
  auto& s = *it->second;
  s.closed = true;
  if (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) {
    if (!s.finRecv && !s.resetCode) s.resetCode = code;
    // Our sending side ended before we ended it: the peer stopped reading (STOP_SENDING).
    if (!s.finWanted && !s.stopCode) s.stopCode = code;
  }
  s.out.clear();
  s.cv.notifyAll();
  c->sendable.erase(sid);
  c->credit.erase(sid);
  c->streams.erase(it);
  return 0;
}

int QuicLoop::onStreamReset(ngtcp2_conn*, int64_t sid, uint64_t, uint64_t code, void* user,
                            void*) {
  auto* c = static_cast<QuicConnState*>(user);
  Lock l(c->mu);
  auto it = c->streams.find(sid);
  if (it == c->streams.end()) return 0;
  if (!it->second->finRecv) it->second->resetCode = code;
  it->second->cv.notifyAll();
  return 0;
}

int QuicLoop::onAcked(ngtcp2_conn*, int64_t sid, uint64_t offset, uint64_t len, void* user,
                      void*) {
  auto* c = static_cast<QuicConnState*>(user);
  Lock l(c->mu);
  auto it = c->streams.find(sid);
  if (it == c->streams.end()) return 0;
  auto& s = *it->second;
  s.ackedOff = std::max(s.ackedOff, offset + len);
  while (!s.out.empty() && s.outBase + s.out.front().size() <= s.ackedOff &&
         s.outBase + s.out.front().size() <= s.sentOff) {
    s.outBase += s.out.front().size();
    s.out.pop_front();
  }
  // A blocked write waits for a refill's worth of room (qstream::write): waking it for every
  // acknowledgement before that would only put it back to sleep.
  const uint64_t cap = c->loop->settings.sendCap;
  if (s.endOff + s.reserved - s.ackedOff + writeRefill(cap) <= cap) s.cv.notifyAll();
  return 0;
}

int QuicLoop::onExtendStreams(ngtcp2_conn*, uint64_t, void* user) {
  auto* c = static_cast<QuicConnState*>(user);
  Lock l(c->mu);
  c->streamCredit++;
  c->cv.notifyAll();
  return 0;
}

int QuicLoop::onExtendStreamData(ngtcp2_conn*, int64_t, uint64_t, void*, void*) { return 0; }

// ---- dial ---------------------------------------------------------------------------------------

Result<std::shared_ptr<QuicConn>> QuicLoop::dial(const SockAddr& to, TLSConfig tls,
                                                 Context& ctx) {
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
  (void)c->waitFor(l, [&] { return c->established || c->ended; }, kNoDeadline, &wake);
  if (c->ended) return *c->endErr;
  if (!c->established) {
    c->closeCode = 0;
    l.unlock();
    poke(c);
    return ctxError(ctx);
  }
  return std::shared_ptr<QuicConn>(c);
}

// ---- the adapter --------------------------------------------------------------------------------

namespace {

class Adapter final : public QuicAdapter {
 public:
  explicit Adapter(std::shared_ptr<QuicLoop> loop) : loop(std::move(loop)) {}
  ~Adapter() override { close(); }

  Result<std::shared_ptr<QuicConn>> dial(const SockAddr& to, TLSConfig tls,
                                         Context& ctx) override {
    return loop->dial(to, std::move(tls), ctx);
  }
  Result<std::shared_ptr<QuicConn>> accept(Context& ctx) override {
    return loop->accepted.pop(ctx);
  }
  Result<RawDatagram> rawRecv(Context& ctx) override { return loop->raw.pop(ctx); }
  Result<> sendRaw(std::span<const uint8_t> data, const SockAddr& to) override {
    ssize_t n = ::sendto(loop->sock.get(), data.data(), data.size(), 0, to.get(), to.len);
    if (n < 0) return sysError("sendto");
    return {};
  }
  void close() override {
    if (closed.exchange(true)) return;
    loop->stop();
  }
  const SockAddr& localAddr() const override { return loop->local; }
  int socketFd() const override { return loop->sock.get(); }

  // The loop's connection count (connectionsForTest).
  size_t connections() const { return loop->connCount.load(); }

 private:
  std::shared_ptr<QuicLoop> loop;
  std::atomic<bool> closed{false};
};

}  // namespace

size_t connectionsForTest(const QuicAdapter& adapter) {
  // start() makes every QuicAdapter there is.
  return static_cast<const Adapter&>(adapter).connections();
}

Result<std::unique_ptr<QuicAdapter>> QuicAdapter::start(Fd socket, Clock& clock, TLSConfig server,
                                                        QuicSettings settings) {
  auto loop = std::make_shared<QuicLoop>(std::move(socket), clock, std::move(server),
                                         std::move(settings));
  if (auto r = loop->begin(); !r) return r.error();
  return std::unique_ptr<QuicAdapter>(new Adapter(loop));
}

}  // namespace qmr
