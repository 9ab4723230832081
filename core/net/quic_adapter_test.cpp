/*
 * Runs real adapters against each other over loopback UDP, with plain sockets standing in for
 * peers that stay silent, flood or send garbage. A test builds its endpoints from QuicSettings,
 * dials from one and accepts on the other, then moves bytes over streams and checks contents,
 * error texts and connection counts. The settings' hooks supply captured datagrams, simulated loss
 * and cleared fixed bits, and captured packets are altered or replayed to test routing and
 * handshake limits. State that changes on the loop thread is polled with eventually(), because a
 * call that has returned at one end says nothing yet about the other.
 */
#include "core/net/quic_adapter.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nettle/sha2.h>
#include <poll.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/net/quic_adapter_testing.h"
#include "core/net/quic_link.h"
#include "core/net/quic_route.h"
#include "core/net/udp_net.h"
#include "tests/support/await.h"
#include "tests/support/link_pair.h"

namespace qmr {
namespace {

using namespace std::chrono_literals;

TrustFunc trustAll() {
  return [](const std::string&, const PubKey&) { return true; };
}

QuicSettings fastSettings() {
  QuicSettings s;
  s.initialRtt = 10ms;
  s.handshakeTimeout = 3s;
  s.idleTimeout = 20s;  // loaded test machines stall for seconds; the idle test sets its own
  return s;
}

// One QUIC endpoint on 127.0.0.1 with a test device's identity.
struct Endpoint {
  explicit Endpoint(uint8_t seed, QuicSettings s = fastSettings(), TrustFunc trust = trustAll())
      : id(testIdentity(seed)), trust(trust) {
    auto fd = bindUDP({0, false}, "127.0.0.1");
    EXPECT_TRUE(fd.has_value());
    auto a =
        QuicAdapter::start(std::move(*fd), realClock(), TLSConfig{id, "", trust}, std::move(s));
    EXPECT_TRUE(a.has_value()) << (a ? "" : a.error().text());
    adapter = std::move(*a);
  }
  ~Endpoint() { adapter->close(); }

  // An empty `expect` means the identity `to` really has; passing another device's ID provokes a
  // mismatch. The 10 s context is longer than the 3 s handshake limit of fastSettings(), so a dial
  // that gets no answer ends with the handshake's error and not the context's.
  Result<std::shared_ptr<QuicConn>> dial(Endpoint& to, std::string expect = "") {
    auto ctx = Context::withTimeout(Context::root(), 10s);
    return adapter->dial(to.adapter->localAddr(),
                         TLSConfig{id, expect.empty() ? to.id->id : expect, trust}, *ctx);
  }
  Result<std::shared_ptr<QuicConn>> accept(Duration limit = 10s) {
    auto ctx = Context::withTimeout(Context::root(), limit);
    return adapter->accept(*ctx);
  }

  std::shared_ptr<const Identity> id;
  TrustFunc trust;
  std::unique_ptr<QuicAdapter> adapter;
};

struct Pair {
  // A constructor cannot use ASSERT, which returns a value-less return from the middle of a test,
  // so failures are recorded with EXPECT and leave ca or cb null. That is why each test that uses
  // a Pair asserts both pointers before it dereferences them.
  Pair(QuicSettings s = fastSettings()) : a(1, s), b(2, s) {
    auto c = a.dial(b);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().text());
    if (c) ca = *c;
    auto d = b.accept();
    EXPECT_TRUE(d.has_value()) << (d ? "" : d.error().text());
    if (d) cb = *d;
  }
  // Members are destroyed in reverse order, so the connection handles below are dropped before the
  // endpoints close their adapters.
  Endpoint a, b;
  std::shared_ptr<QuicConn> ca, cb;
};

// The result is the 32 raw digest bytes, not hex. Comparing digests keeps the output of a failed
// check short where the data itself runs to megabytes.
std::string sha256(std::span<const uint8_t> d) {
  sha256_ctx c;
  sha256_init(&c);
  sha256_update(&c, d.size(), d.data());
  uint8_t out[32];
  sha256_digest(&c, sizeof out, out);
  return std::string(reinterpret_cast<char*>(out), sizeof out);
}

// End of stream is the one error that counts as success. With another error the bytes gathered so
// far are discarded and the error is returned.
Result<std::vector<uint8_t>> readAll(Conn& c) {
  std::vector<uint8_t> all;
  std::vector<uint8_t> buf(64 << 10);
  for (;;) {
    auto n = c.read(buf);
    if (!n) {
      if (n.error().is(errEOF)) return all;
      return n.error();
    }
    all.insert(all.end(), buf.begin(), buf.begin() + long(*n));
  }
}

TEST(QuicAdapter, DialAndAcceptAgreeOnLinkIdAndPeers) {
  Pair p;
  ASSERT_TRUE(p.ca && p.cb);
  EXPECT_EQ(p.ca->linkId().size(), 16u);
  // Both ends derive the ID from the TLS session, so equal values show that they share one
  // session.
  EXPECT_EQ(p.ca->linkId(), p.cb->linkId());
  EXPECT_EQ(p.ca->peerId(), p.b.id->id);
  EXPECT_EQ(p.cb->peerId(), p.a.id->id);
}

TEST(QuicAdapter, StreamCarriesDataBothWaysThenEnds) {
  Pair p;
  ASSERT_TRUE(p.ca && p.cb);
  auto ctx = Context::withTimeout(Context::root(), 10s);
  auto s = p.ca->openStream(*ctx);
  ASSERT_TRUE(s.has_value());
  // Writing comes before accepting: in QUIC a peer learns of a stream only when a frame for it
  // arrives, so acceptStream() below could wait in vain on a stream that was opened but never
  // used.
  ASSERT_TRUE((*s)->write("hello"));
  auto t = p.cb->acceptStream(*ctx);
  ASSERT_TRUE(t.has_value());
  uint8_t buf[16];
  auto n = (*t)->read(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "hello");
  ASSERT_TRUE((*t)->write("world"));
  n = (*s)->read(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "world");
  (*s)->close();
  // The peer reads the end; its own writes then fail with the code the closer stopped with.
  n = (*t)->read(buf);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(n.error().is(errEOF)) << n.error().text();
  // The stop request has to travel to this side first. Until it arrives a write can still succeed
  // into the stream's buffer, so the write is repeated until it fails with the expected text.
  ASSERT_TRUE(eventually([&] {
    auto w = (*t)->write("more");
    return !w && w.error().text() == "stream stopped: code 0";
  }));
}

TEST(QuicAdapter, SixtyFourMebibytesOnOneStream) {
  Pair p;
  ASSERT_TRUE(p.ca && p.cb);
  std::vector<uint8_t> data(64 << 20);
  // The multiplication binds tighter than the shift, so each byte is bits 13 to 20 of the product:
  // i = 0 gives 0 and i = 1 gives 187. Neighbouring stretches differ, so lost or shifted data
  // changes the digest.
  for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 2654435761u >> 13);
  auto ctx = Context::withTimeout(Context::root(), 60s);
  auto s = p.ca->openStream(*ctx);
  ASSERT_TRUE(s.has_value());
  // The write needs a thread of its own. It may have at most 8 MiB unacknowledged (the default
  // sendCap) and the peer's window is limited too, so 64 MiB cannot all be taken until the other
  // side reads.
  std::thread writer([&] {
    EXPECT_TRUE((*s)->write(data));
    (*s)->close();
  });
  auto t = p.cb->acceptStream(*ctx);
  ASSERT_TRUE(t.has_value()) << t.error().text();
  auto got = readAll(**t);
  writer.join();
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->size(), data.size());
  EXPECT_EQ(sha256(*got), sha256(data));
}

}  // namespace
}  // namespace qmr

namespace qmr {
namespace {

// Echoes every stream the peer opens until the connection ends.
class Echo {
 public:
  explicit Echo(std::shared_ptr<QuicConn> c) : c(std::move(c)) {
    // The thread starts in the constructor's body, when `c` and `handlers`, which run() uses, are
    // already constructed.
    loop = std::thread([this] { run(); });
  }
  ~Echo() {
    (void)c->close(0);
    // The order matters. Closing the connection makes acceptStream() fail, which ends run(); once
    // that thread is joined nothing appends to `handlers` any more, and the loop below can walk
    // it. The handlers end because their reads or writes fail with the connection.
    loop.join();
    for (auto& t : handlers) t.join();
  }

 private:
  void run() {
    auto ctx = Context::root();
    for (;;) {
      auto s = c->acceptStream(*ctx);
      if (!s) return;
      // The handler captures its own shared_ptr to the stream, which outlives this iteration's
      // `s`. It echoes until a read fails, whether by end of stream or by an error, and then
      // closes its side.
      handlers.emplace_back([s = *s] {
        std::vector<uint8_t> buf(16 << 10);
        for (;;) {
          auto n = s->read(buf);
          if (!n) break;
          if (!s->write(std::span<const uint8_t>(buf.data(), *n))) break;
        }
        s->close();
      });
    }
  }
  std::shared_ptr<QuicConn> c;
  std::vector<std::thread> handlers;  // the loop's, joined after it
  std::thread loop;
};

// Writes `msg` on a new stream, ends the sending side and reads the echo to its end.
Result<std::string> roundTrip(QuicConn& c, const std::string& msg) {
  auto ctx = Context::withTimeout(Context::root(), 20s);
  auto s = c.openStream(*ctx);
  if (!s) return s.error();
  Conn& q = **s;
  if (auto w = q.write(msg); !w) return w.error();
  std::string got;
  uint8_t buf[4096];
  // The end is judged by length: reading stops once as many bytes have come back as were sent, and
  // only then is the stream closed. An end of stream or reset before that is returned as an error,
  // so a short echo never passes for a complete one.
  while (got.size() < msg.size()) {
    auto n = q.read(buf);
    if (!n) return n.error();
    got.append(reinterpret_cast<char*>(buf), *n);
  }
  q.close();
  return got;
}

TEST(QuicAdapter, TwoHundredConcurrentStreamsFromSixteenThreads) {
  Pair p;
  ASSERT_TRUE(p.ca && p.cb);
  Echo echo(p.cb);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; t++) {
    threads.emplace_back([&, t] {
      // Thread t takes every sixteenth index starting at t, for example 3, 19, 35 and so on up to
      // 195, so the 200 streams are split without overlap or shared state.
      for (int i = t; i < 200; i += 16) {
        // Lengths grow with i. The last message, i = 199, has 10 + 199 * 97 = 19313 bytes, more
        // than the 16 KiB buffer of Echo, so the longer ones need several reads and writes.
        std::string msg = "stream " + std::to_string(i) + std::string(size_t(i) * 97, 'x');
        auto got = roundTrip(*p.ca, msg);
        if (got && *got == msg) {
          ok++;
        } else {
          ADD_FAILURE() << i << ": " << (got ? "wrong echo" : got.error().text());
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 200);
}

TEST(QuicAdapter, ThreeThousandSequentialStreams) {
  Pair p;
  ASSERT_TRUE(p.ca && p.cb);
  Echo echo(p.cb);
  // The peer allows 1000 open streams at once, so 3000 in a row can only finish if the slots of
  // closed streams are given back along the way.
  for (int i = 0; i < 3000; i++) {
    auto got = roundTrip(*p.ca, "n" + std::to_string(i));
    ASSERT_TRUE(got.has_value()) << i << ": " << got.error().text();
    ASSERT_EQ(*got, "n" + std::to_string(i));
  }
}

TEST(QuicAdapter, TheThousandAndFirstOpenWaitsForAStreamToClose) {
  Pair p;
  ASSERT_TRUE(p.ca && p.cb);
  std::vector<std::shared_ptr<Conn>> open;
  auto ctx = Context::withTimeout(Context::root(), 20s);
  for (int i = 0; i < 1000; i++) {
    auto s = p.ca->openStream(*ctx);
    ASSERT_TRUE(s.has_value()) << i << ": " << s.error().text();
    ASSERT_TRUE((*s)->write("x"));
    // The handles are kept because a qstream closes itself when destroyed. Dropping them would end
    // streams early, and the limit might not be reached.
    open.push_back(*s);
  }
  auto brief = Context::withTimeout(Context::root(), 300ms);
  // 1000 streams are open, the default maxStreams, so this call has to wait and gives up with the
  // context's own error after 300 ms.
  auto blocked = p.ca->openStream(*brief);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().is(errDeadlineExceeded)) << blocked.error().text();

  // One stream ends at both ends: the peer gives a stream back and the waiting Open goes on.
  std::optional<Result<std::shared_ptr<Conn>>> late;
  std::thread opener([&] { late = p.ca->openStream(*ctx); });
  // The test takes the first accepted stream to be the far end of open.front(), so that the two
  // closes below end both sides of one stream.
  auto first = p.cb->acceptStream(*ctx);
  ASSERT_TRUE(first.has_value());
  open.front()->close();
  (*first)->close();
  // `late` is written by the opener thread, so it may be read only after the join.
  opener.join();
  ASSERT_TRUE(late->has_value()) << late->error().text();
}

TEST(QuicAdapter, RefusedHandshakes) {
  auto refuse = [](const std::string&, const PubKey&) { return false; };
  struct Case {
    std::string name;
    bool dialerTrusts, acceptorTrusts;
    std::string expect;  // "" = the acceptor's identity
    std::string want;
  };
  // When the dialler refuses, or finds another device, the error is the text of its own check.
  // When the acceptor refuses, the dialler learns of it through a TLS alert, hence the "remote
  // error" prefix. The third case expects device 3 while the acceptor below is device 2, and both
  // IDs appear in the message.
  std::vector<Case> cases = {
      {"dialler refuses", false, true, "", "device is not on this account"},
      {"acceptor refuses", true, false, "", "remote error: Certificate is bad"},
      {"another device answers", true, true, testIdentity(3)->id,
       "expected device " + testIdentity(3)->id + ", got " + testIdentity(2)->id},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Endpoint a(1, fastSettings(), c.dialerTrusts ? trustAll() : TrustFunc(refuse));
    Endpoint b(2, fastSettings(), c.acceptorTrusts ? trustAll() : TrustFunc(refuse));
    auto r = a.dial(b, c.expect);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.want);
    EXPECT_EQ(r.error().code, Code::Protocol);
    // No connection reached the acceptor's queue, and it goes on accepting.
    auto none = b.accept(200ms);
    EXPECT_FALSE(none.has_value());
    // The dialler can have its answer before the acceptor has removed its side of the failed
    // connection, so the count is polled down to zero.
    EXPECT_TRUE(eventually([&] { return connectionsForTest(*b.adapter) == 0; }));
    Endpoint good(4);
    // An acceptor that refuses everybody would refuse this dial as well, so carrying on is only
    // checked where it trusts its peers.
    if (c.acceptorTrusts) {
      auto ok = good.dial(b);
      EXPECT_TRUE(ok.has_value()) << ok.error().text();
    }
  }
}

}  // namespace
}  // namespace qmr

namespace qmr {
namespace {

// A plain UDP socket on 127.0.0.1: sends raw datagrams, or stays silent as a peer that never
// answers.
struct RawSocket {
  explicit RawSocket(const std::string& host = "127.0.0.1") {
    auto f = bindUDP({0, false}, host);
    EXPECT_TRUE(f.has_value());
    fd = std::move(*f);
    // The bound address is read back from the socket, so `addr` holds the port that tests can send
    // to.
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
    addr = sockAddrFrom(reinterpret_cast<sockaddr*>(&ss), len);
  }
  void sendTo(const SockAddr& to, std::span<const uint8_t> d) {
    ASSERT_EQ(::sendto(fd.get(), d.data(), d.size(), 0, to.get(), to.len), ssize_t(d.size()));
  }
  // The next datagram within `limit`, or nothing.
  std::optional<std::vector<uint8_t>> recv(std::chrono::milliseconds limit) {
    pollfd p{fd.get(), POLLIN, 0};
    // Poll returns 0 on timeout and a negative value on failure, and both count as nothing
    // received. An empty datagram is different: it comes back as an empty vector.
    if (::poll(&p, 1, int(limit.count())) <= 0) return std::nullopt;
    std::vector<uint8_t> buf(65536);
    ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(size_t(n));
    return buf;
  }
  Fd fd;
  SockAddr addr;
};

// Records every datagram an endpoint sends.
struct Capture {
  // The adapter sends from its loop thread while the test reads, so both sides take the lock.
  // get() returns a copy, which lets a test walk the list while more datagrams are added.
  void add(std::span<const uint8_t> d) {
    std::lock_guard g(m);
    all.emplace_back(d.begin(), d.end());
  }
  std::vector<std::vector<uint8_t>> get() {
    std::lock_guard g(m);
    return all;
  }
  std::mutex m;
  std::vector<std::vector<uint8_t>> all;
};

QuicSettings capturing(const std::shared_ptr<Capture>& cap, QuicSettings s = fastSettings()) {
  // The hook holds the shared_ptr by value, so the capture lives at least as long as any copy of
  // these settings.
  s.onSendForTest = [cap](std::span<const uint8_t> d) { cap->add(d); };
  return s;
}

// A client's first datagram (an Initial) towards a silent socket.
std::vector<uint8_t> firstInitial(uint8_t seed) {
  auto cap = std::make_shared<Capture>();
  RawSocket silent;
  QuicSettings s = capturing(cap);
  // The silent peer lets each dial run into this limit, so a call takes about 200 ms. A longer
  // limit would slow the tests that call this in a loop.
  s.handshakeTimeout = 200ms;
  Endpoint a(seed, s);
  // The dial ends at the handshake limit, long after its first flight left.
  auto ctx = Context::withTimeout(Context::root(), 20s);
  (void)a.adapter->dial(silent.addr, TLSConfig{a.id, testIdentity(2)->id, trustAll()}, *ctx);
  auto all = cap->get();
  EXPECT_FALSE(all.empty());
  return all.empty() ? std::vector<uint8_t>{} : all.front();
}

std::vector<uint8_t> bytes(std::initializer_list<int> head, size_t size) {
  // The head must not be longer than `size`, since it is written without a bounds check.
  // bytes({0x40}, 60) gives 0x40 followed by 59 filler bytes.
  std::vector<uint8_t> d(size, 0x5a);
  size_t i = 0;
  for (int b : head) d[i++] = uint8_t(b);
  return d;
}

TEST(QuicAdapter, RoutingTable) {
  auto cap = std::make_shared<Capture>();
  Endpoint a(1, capturing(cap));
  Endpoint b(2);
  auto ca = a.dial(b);
  ASSERT_TRUE(ca.has_value());
  auto cb = b.accept();
  ASSERT_TRUE(cb.has_value());
  // A short-header packet of the client carries one of the server's connection IDs.
  std::vector<uint8_t> shortPkt;
  // A clear top bit marks a short header. Later matches overwrite earlier ones, so the last such
  // packet is kept.
  for (auto& d : cap->get()) {
    if (!d.empty() && (d[0] & 0x80) == 0) shortPkt = d;
  }
  ASSERT_FALSE(shortPkt.empty());
  auto greased = shortPkt;
  // Clearing 0x40 leaves both top bits clear, just as in a STUN datagram. The row for this packet
  // therefore passes only if the connection ID is looked up before the first byte is judged.
  greased[0] &= uint8_t(~0x40);
  auto initial = firstInitial(3);
  auto shortInitial = std::vector<uint8_t>(initial.begin(), initial.begin() + 100);
  auto unknownVersion = initial;
  // Bytes 1 to 4 of a long header are the version. The rest stays as it was, so the datagram keeps
  // its full size, which an answer with version negotiation requires.
  unknownVersion[1] = 0x1a, unknownVersion[2] = 0x2a, unknownVersion[3] = 0x3a,
  unknownVersion[4] = 0x4a;
  auto stun = bytes({0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42}, 20);
  // The server knows the ID the client's short header carries.
  const std::vector<uint8_t> serverId(shortPkt.begin() + 1, shortPkt.begin() + 1 + kQuicCidLen);
  // This plays the part of the adapter's connection table with a single entry. The ID was cut from
  // bytes 1 to 16 of the short header, which carries no length of its own.
  auto known = [&](std::span<const uint8_t> dcid) {
    return std::vector<uint8_t>(dcid.begin(), dcid.end()) == serverId;
  };
  struct Case {
    std::string name;
    std::vector<uint8_t> datagram;
    Route want;
  };
  // The first byte steers most rows. 0x01 has both top bits clear and goes to Raw; 0x40 and 0x7f
  // have only the second bit set and would need a known ID; 0x80 and 0xc0 are long headers, which
  // must be an acceptable Initial or a full-sized unknown version to be kept.
  std::vector<Case> cases = {
      {"empty", {}, Route::Drop},
      {"one byte, top bits clear", {0x01}, Route::Raw},
      {"one byte, long header", {0xc0}, Route::Drop},
      {"short header of a known ID", shortPkt, Route::Conn},
      {"greased short header of a known ID", greased, Route::Conn},
      {"short header of an unknown ID", bytes({0x40}, 60), Route::Drop},
      {"fixed bit only", bytes({0x7f}, 60), Route::Drop},
      {"long header without fixed bit", bytes({0x80, 0, 0, 0, 1, 0}, 60), Route::Drop},
      {"a client's Initial", initial, Route::Initial},
      {"a cut Initial", shortInitial, Route::Drop},
      {"an unknown version", unknownVersion, Route::Version},
      {"STUN", stun, Route::Raw},
      {"largest datagram, top bits clear", bytes({0x00}, 65507), Route::Raw},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(int(classify(c.datagram, known)), int(c.want)) << c.name;
  }
}

TEST(QuicAdapter, GarbageIsDroppedOrHandedBackAndTheEndpointGoesOn) {
  Endpoint b(2);
  RawSocket raw;
  SockAddr to = b.adapter->localAddr();
  auto initial = firstInitial(3);
  auto unknownVersion = initial;
  unknownVersion[1] = 0x1a;
  // Just one entry, unknownVersion, has both an unknown version and at least 1200 bytes, so
  // exactly one reply is expected for the whole list.
  std::vector<std::vector<uint8_t>> garbage = {
      {},
      {0x80},
      {0xff},
      bytes({0x40}, 40),
      bytes({0xc0, 0, 0, 0, 1, 8}, 40),
      std::vector<uint8_t>(initial.begin(), initial.begin() + 50),
      unknownVersion,
      bytes({0xc3, 0, 0, 0, 1}, 65507),
  };
  for (auto& g : garbage) raw.sendTo(to, g);
  // The unknown version is answered with version negotiation, and with nothing else.
  auto vn = raw.recv(5s);
  ASSERT_TRUE(vn.has_value());
  EXPECT_EQ((*vn)[0] & 0x80, 0x80);
  // A version field of zero is what marks a version negotiation packet.
  EXPECT_EQ(std::vector<uint8_t>(vn->begin() + 1, vn->begin() + 5),
            (std::vector<uint8_t>{0, 0, 0, 0}));
  EXPECT_FALSE(raw.recv(100ms).has_value());
  // The non-QUIC ones come back, the longest cut to 1500 bytes.
  raw.sendTo(to, bytes({0x00, 0x01}, 20));
  // 0x3f is the largest first byte with both top bits clear, and 65507 is the largest UDP payload
  // over IPv4 (65535 less 20 and 8 header bytes).
  raw.sendTo(to, bytes({0x3f}, 65507));
  auto ctx = Context::withTimeout(Context::root(), 5s);
  auto d1 = b.adapter->rawRecv(*ctx);
  ASSERT_TRUE(d1.has_value());
  EXPECT_EQ(d1->data.size(), 20u);
  EXPECT_EQ(d1->from.str(), raw.addr.str());
  auto d2 = b.adapter->rawRecv(*ctx);
  ASSERT_TRUE(d2.has_value());
  EXPECT_EQ(d2->data.size(), kRawDatagramMax);
  EXPECT_EQ(connectionsForTest(*b.adapter), 0u);
  Endpoint a(1);
  auto c = a.dial(b);
  EXPECT_TRUE(c.has_value()) << c.error().text();
}

TEST(QuicAdapter, NoPacketLeavesWithTheFixedBitClear) {
  auto capA = std::make_shared<Capture>();
  auto capB = std::make_shared<Capture>();
  Endpoint a(1, capturing(capA));
  Endpoint b(2, capturing(capB));
  // Whether a connection greases is drawn during its set-up, so a single connection would prove
  // little; 200 connections give the draw many chances at both ends.
  for (int i = 0; i < 200; i++) {
    auto c = a.dial(b);
    ASSERT_TRUE(c.has_value()) << i << ": " << c.error().text();
    auto d = b.accept();
    ASSERT_TRUE(d.has_value());
    auto ctx = Context::withTimeout(Context::root(), 5s);
    auto s = (*c)->openStream(*ctx);
    ASSERT_TRUE(s.has_value()) << i << ": " << s.error().text();
    ASSERT_TRUE((*s)->write("x"));
    (void)(*c)->close(0);
  }
  size_t n = 0;
  for (auto* cap : {capA.get(), capB.get()}) {
    for (auto& d : cap->get()) {
      n++;
      ASSERT_EQ(d[0] & 0x40, 0x40) << "a packet left with the fixed bit clear";
    }
  }
  // This guards against a pass on an empty capture: it asks for more than four datagrams per
  // connection on average.
  EXPECT_GT(n, 800u);
}

TEST(QuicAdapter, AGreasingPeerStillLinks) {
  auto cap = std::make_shared<Capture>();
  QuicSettings grease = capturing(cap);
  // Only `a` clears the bit. Its packets then look like STUN by their first byte, and `b` must
  // still route them by connection ID.
  grease.greaseForTest = true;
  Endpoint a(1, grease);
  Endpoint b(2);
  auto c = a.dial(b);
  ASSERT_TRUE(c.has_value()) << c.error().text();
  auto d = b.accept();
  ASSERT_TRUE(d.has_value());
  Echo echo(*d);
  for (int i = 0; i < 20; i++) {
    auto got = roundTrip(**c, "greased " + std::to_string(i));
    ASSERT_TRUE(got.has_value()) << got.error().text();
  }
  size_t cleared = 0;
  for (auto& p : cap->get()) cleared += (p[0] & 0x40) == 0;
  EXPECT_GT(cleared, 0u);  // the peer did grease, and we still understood it
}

TEST(QuicAdapter, TransfersAreExactUnderLoss) {
  QuicSettings lossy = fastSettings();
  lossy.lossPercentForTest = 5;
  lossy.lossSeedForTest = 7;
  // A lost handshake packet is only repeated after a timer, so this limit is longer than the usual
  // 3 s. Both endpoints get the same settings, so each drops datagrams in both directions.
  lossy.handshakeTimeout = 8s;
  lossy.idleTimeout = 30s;
  Pair p(lossy);
  ASSERT_TRUE(p.ca && p.cb);
  std::vector<uint8_t> data(8 << 20);
  for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 40503u >> 7);
  auto ctx = Context::withTimeout(Context::root(), 60s);
  auto s = p.ca->openStream(*ctx);
  ASSERT_TRUE(s.has_value());
  std::thread writer([&] {
    EXPECT_TRUE((*s)->write(data));
    (*s)->close();
  });
  auto t = p.cb->acceptStream(*ctx);
  ASSERT_TRUE(t.has_value());
  auto got = readAll(**t);
  writer.join();
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(sha256(*got), sha256(data));
}

TEST(QuicAdapter, IdleLinkStaysUpAndAVanishedPeerEndsIt) {
  QuicSettings s = fastSettings();
  s.idleTimeout = 1s;
  // Five keep-alives fit into one idle limit of 1 s, so one that arrives late does not end the
  // link.
  s.keepAlive = 200ms;
  auto a = std::make_unique<Endpoint>(1, s);
  auto b = std::make_unique<Endpoint>(2, s);
  auto c = a->dial(*b);
  ASSERT_TRUE(c.has_value());
  auto d = b->accept();
  ASSERT_TRUE(d.has_value());
  // Three idle limits pass: keep-alives hold the link.
  EXPECT_FALSE((*c)->done().waitUntil(realClock().now() + 3s));
  // b vanishes without a word.
  b.reset();
  // b.reset() closes the adapter of `b`, yet the end expected here is the idle timeout. The test
  // thus relies on that close sending the peer nothing.
  ASSERT_TRUE((*c)->done().waitUntil(realClock().now() + 10s));
  auto why = (*c)->endError();
  ASSERT_TRUE(why.has_value());
  EXPECT_EQ(why->text(), "quic: idle timeout");
  EXPECT_EQ(why->code, Code::Timeout);
}

TEST(QuicAdapter, DialToASilentPeerTimesOutOrEndsAtClose) {
  RawSocket silent;
  QuicSettings s = fastSettings();
  // Far below the 10 s of the context, so the error checked is the one of the handshake limit.
  s.handshakeTimeout = 500ms;
  Endpoint a(1, s);
  auto ctx = Context::withTimeout(Context::root(), 10s);
  auto r = a.adapter->dial(silent.addr, TLSConfig{a.id, testIdentity(2)->id, trustAll()}, *ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "quic handshake: timeout");
  EXPECT_EQ(r.error().code, Code::Timeout);

  Endpoint b(2);
  std::optional<Result<std::shared_ptr<QuicConn>>> got;
  std::thread dialer([&] {
    got = b.adapter->dial(silent.addr, TLSConfig{b.id, testIdentity(1)->id, trustAll()}, *ctx);
  });
  // Waiting for the count makes sure the dial is under way, so close() interrupts a running
  // handshake and not one yet to start.
  ASSERT_TRUE(eventually([&] { return connectionsForTest(*b.adapter) == 1; }));
  b.adapter->close();
  dialer.join();
  ASSERT_FALSE(got->has_value());
  EXPECT_TRUE(got->error().is(errClosed)) << got->error().text();
}

TEST(QuicAdapter, AnInitialFloodIsCappedAndEachEndsAtTheHandshakeLimit) {
  QuicSettings s = fastSettings();
  // Four is below both the share of one source (8) and the Retry threshold (16), so the total cap
  // is the limit that acts. The count of 5 expected below is the live link plus four handshakes.
  s.maxHandshakes = 4;
  s.handshakeTimeout = 1s;
  Endpoint b(2, s);
  Endpoint a(1);
  auto live = a.dial(b);
  ASSERT_TRUE(live.has_value());
  auto accepted = b.accept();
  ASSERT_TRUE(accepted.has_value());
  RawSocket flood;
  for (uint8_t i = 0; i < 10; i++)
    flood.sendTo(b.adapter->localAddr(), firstInitial(uint8_t(10 + i)));
  ASSERT_TRUE(eventually([&] { return connectionsForTest(*b.adapter) == 5; }));
  // The live link still carries data meanwhile.
  Echo echo(*accepted);
  auto got = roundTrip(**live, "still here");
  ASSERT_TRUE(got.has_value()) << got.error().text();
  ASSERT_TRUE(eventually([&] { return connectionsForTest(*b.adapter) == 1; }, 10s));
}

// Client Initials of connections of their own that nobody will ever answer: an endpoint that
// drops all it would send (it still shows each datagram to the capture) dials nowhere; the
// first datagram of each connection is its Initial.
std::vector<std::vector<uint8_t>> silentInitials(size_t n) {
  auto cap = std::make_shared<Capture>();
  QuicSettings s = capturing(cap);
  s.lossPercentForTest = 100;
  // Each dial ends at the handshake limit, which runs from its set-up on: its Initial always
  // leaves first.
  s.handshakeTimeout = 200ms;
  Endpoint a(5, s);
  RawSocket nowhere;
  // A connection repeats its Initial while unanswered, so datagrams are keyed by destination
  // connection ID and try_emplace keeps the first of each.
  std::map<std::vector<uint8_t>, std::vector<uint8_t>> byDcid;
  // One round normally suffices; further rounds dial only for what is still missing. With n = 300
  // each of the 20 threads makes 15 dials of about 200 ms, some 3 s in all.
  for (int round = 0; round < 20 && byDcid.size() < n; round++) {
    size_t want = n - byDcid.size();
    std::vector<std::thread> dialers;
    for (size_t t = 0; t < 20; t++) {
      dialers.emplace_back([&, t] {
        for (size_t i = t; i < want; i += 20) {
          auto ctx = Context::withTimeout(Context::root(), 20s);
          (void)a.adapter->dial(nowhere.addr, TLSConfig{a.id, testIdentity(2)->id, trustAll()},
                                *ctx);
        }
      });
    }
    for (auto& d : dialers) d.join();
    for (auto& d : cap->get()) {
      // In a long header the first byte and four version bytes come before the ID's length at
      // index 5, and the ID starts at index 6. Shorter datagrams are skipped before these bytes
      // are read.
      if (d.size() < 6 + kQuicCidLen || d[5] != kQuicCidLen) continue;
      std::vector<uint8_t> dcid(d.begin() + 6, d.begin() + 6 + long(kQuicCidLen));
      byDcid.try_emplace(dcid, d);
    }
  }
  std::vector<std::vector<uint8_t>> out;
  for (auto& [dcid, d] : byDcid) {
    if (out.size() < n) out.push_back(d);
  }
  EXPECT_EQ(out.size(), n);
  return out;
}

// 0x80 marks a long header and 0x30 holds the packet type, with both type bits set for Retry. The
// mask ignores the other bits: 0xf0 gives 0xb0 and matches, while an Initial such as 0xc0 gives
// 0x80 and does not.
bool isRetry(std::span<const uint8_t> d) { return !d.empty() && (d[0] & 0xb0) == 0xb0; }

// 300 Initials from 50 addresses that never answer: past kQuicRetryAbove handshakes each one
// gets a Retry and holds nothing, so a real dial (which follows the Retry) still links; a
// Retry token replayed from another address starts nothing.
TEST(QuicAdapter, RetryKeepsAFloodOfUnansweredInitialsFromHoldingTheDoor) {
  // The keys of an Initial derive from the connection ID it carries, so packets captured on the
  // way to one socket are still valid when replayed to `b`.
  auto initials = silentInitials(300);
  auto capB = std::make_shared<Capture>();
  QuicSettings sb = capturing(capB);
  sb.handshakeTimeout = 30s;  // the flood's handshakes would hold their places all along
  Endpoint b(2, sb);
  std::vector<std::unique_ptr<RawSocket>> senders;
  for (int i = 0; i < 50; i++) {
    senders.push_back(std::make_unique<RawSocket>(fmt::format("127.0.0.{}", 2 + i)));
  }
  auto retries = [&] {
    auto all = capB->get();
    return size_t(std::count_if(all.begin(), all.end(), [](const auto& d) { return isRetry(d); }));
  };
  // In bursts the socket's buffer takes whole: each Initial either holds a place or got its Retry.
  for (size_t i = 0; i < initials.size(); i++) {
    senders[i % senders.size()]->sendTo(b.adapter->localAddr(), initials[i]);
    // After the first 25, for example, 16 handshakes hold places and 9 Retry packets have left,
    // which adds up to i + 1. Waiting here keeps the next burst from overrunning the socket's
    // buffer.
    if ((i + 1) % 25 == 0 || i + 1 == initials.size()) {
      ASSERT_TRUE(
          eventually([&] { return retries() + connectionsForTest(*b.adapter) == i + 1; }, 20s))
          << i << ": " << retries() << " retries";
    }
  }
  EXPECT_EQ(retries(), initials.size() - kQuicRetryAbove);
  EXPECT_EQ(connectionsForTest(*b.adapter), size_t(kQuicRetryAbove));

  auto capA = std::make_shared<Capture>();
  Endpoint a(1, capturing(capA));
  auto c = a.dial(b);
  ASSERT_TRUE(c.has_value()) << c.error().text();
  auto accepted = b.accept();
  ASSERT_TRUE(accepted.has_value()) << accepted.error().text();
  EXPECT_EQ((*accepted)->peerId(), a.id->id);
  // The dial followed a Retry (one for each of its Initials sent before the first arrived).
  EXPECT_GT(retries(), initials.size() - kQuicRetryAbove);
  for (auto& d : capB->get())
    ASSERT_EQ(d[0] & 0x40, 0x40) << "a packet left with the fixed bit clear";

  // The dialler's Initial that brought the token back, sent again from another address.
  auto sent = capA->get();
  ASSERT_GE(sent.size(), 2u);
  std::vector<uint8_t> withToken;
  for (auto& d : sent) {
    // This looks for an Initial (long header, type bits zero) whose destination ID differs from
    // the one in the first packet. After a Retry the client switches to the ID the server chose
    // and must send the token along, so a changed ID identifies it.
    if ((d[0] & 0xb0) == 0x80 && d.size() > 6 + kQuicCidLen && d[5] == kQuicCidLen &&
        !std::equal(d.begin() + 6, d.begin() + 6 + long(kQuicCidLen), sent[0].begin() + 6)) {
      withToken = d;
      break;
    }
  }
  ASSERT_FALSE(withToken.empty());
  size_t before = connectionsForTest(*b.adapter);
  RawSocket elsewhere("127.0.0.99");
  elsewhere.sendTo(b.adapter->localAddr(), withToken);
  // Datagrams are handled in order: once this one is handed back, the replay was judged.
  auto marker = std::vector<uint8_t>{0x00, 0x01, 0x02};
  elsewhere.sendTo(b.adapter->localAddr(), marker);
  auto ctx = Context::withTimeout(Context::root(), 10s);
  auto raw = b.adapter->rawRecv(*ctx);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->data, marker);
  EXPECT_EQ(connectionsForTest(*b.adapter), before);
}

// One address, even a proven one, holds at most its share of the handshake places.
TEST(QuicAdapter, OneAddressHoldsAtMostItsShareOfHandshakes) {
  auto initials = silentInitials(20);
  QuicSettings sb = fastSettings();
  sb.handshakeTimeout = 30s;
  sb.retryAbove = 1000;  // no Retry: this is about the share alone
  Endpoint b(2, sb);
  RawSocket one("127.0.0.2"), other("127.0.0.3");
  // Of these 12 Initials 8 get a place and 4 are dropped. The 2 from the other address are both
  // admitted, so the count settles at 10.
  for (size_t i = 0; i < 12; i++) one.sendTo(b.adapter->localAddr(), initials[i]);
  for (size_t i = 12; i < 14; i++) other.sendTo(b.adapter->localAddr(), initials[i]);
  ASSERT_TRUE(eventually(
      [&] { return connectionsForTest(*b.adapter) == size_t(kMaxQuicHandshakesPerSource) + 2; }));
  Endpoint a(1);
  auto c = a.dial(b);
  ASSERT_TRUE(c.has_value()) << c.error().text();
}

TEST(QuicAdapter, WriteBlocksAtTheSendCapUntilItsDeadline) {
  QuicSettings s = fastSettings();
  s.sendCap = 1 << 20;
  Pair p(s);
  ASSERT_TRUE(p.ca && p.cb);
  auto ctx = Context::withTimeout(Context::root(), 10s);
  auto w = p.ca->openStream(*ctx);
  ASSERT_TRUE(w.has_value());
  (*w)->setWriteDeadline(realClock().now() + 1s);
  std::vector<uint8_t> big(8 << 20, 1);
  auto r = (*w)->write(big);  // the peer never reads: its window and our cap fill
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(errTimeout)) << r.error().text();
  // Moving the deadline makes it usable again.
  (*w)->setWriteDeadline(kNoDeadline);
  auto t = p.cb->acceptStream(*ctx);
  ASSERT_TRUE(t.has_value());
  uint8_t buf[100];
  // A write that timed out may already have passed on part of its data. The peer can still read
  // those bytes, so the failure does not mean that nothing was sent.
  EXPECT_TRUE((*t)->read(buf).has_value());
}

}  // namespace
}  // namespace qmr
