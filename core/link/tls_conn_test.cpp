/*
 * Exercises a TLS session end to end, mostly by handshaking two ends over an in-memory pipe or
 * loopback TCP and then reading, writing or closing on either side. Most tests call connect, which
 * runs the two handshakes on separate threads and hands back both sessions; tests about a failing
 * handshake call TlsConn::handshake themselves to see each end's error. TapConn sits beneath one
 * session to record or withhold its encrypted bytes. Timeout tests use a fake clock and follow one
 * order: set a deadline, start the blocking call on another thread, wait until the clock has a
 * waiter, then advance it.
 */
#include "core/link/tls_conn.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <random>
#include <string>
#include <thread>

#include "core/account/identity.h"
#include "core/account/tls_config.h"
#include "tests/support/conn_pair.h"
#include "tests/support/fails_with.h"
#include "tests/support/fake_clock.h"
#include "tests/support/raw_tls_peer.h"
#include "tests/support/tcp_pair.h"

namespace qmr {
namespace {

using namespace std::chrono_literals;
using qmr::testing::FailsWith;

// Devices for these tests, from fixed seeds.
std::shared_ptr<const Identity> device(uint8_t n) {
  // The seed depends on n alone, so device(2) called in a test is the same identity that connect
  // made by default, and the two IDs can be compared.
  std::array<uint8_t, 32> seed{};
  seed.fill(n);
  auto id = IdentityFromSeed(seed);
  EXPECT_TRUE(id) << id.error().text();
  return *id;
}

// Accepts whichever key it is asked about. The session's other peer checks still run, which is why
// the refusal test can use it in the rows for the device's own certificate and for an unexpected
// device.
TrustFunc trustAll() {
  return [](const std::string&, const PubKey&) { return true; };
}

std::unique_ptr<TlsSession> tlsSession(std::shared_ptr<const Identity> me, TlsRole role,
                                       TrustFunc trust = trustAll(), std::string expected = "") {
  auto s =
      TlsSession::create(TLSConfig{std::move(me), std::move(expected), std::move(trust)}, role);
  EXPECT_TRUE(s) << s.error().text();
  return s ? std::move(*s) : nullptr;
}

std::pair<std::shared_ptr<Conn>, std::shared_ptr<Conn>> tcpPair() {
  auto p = tcpConnPair();
  EXPECT_TRUE(p) << p.error().text();
  // The failed expectation is already recorded; a pipe pair lets callers unpack two usable Conns
  // instead of dereferencing an error.
  if (!p) return connPair();
  return *p;
}

// Wraps a Conn and can hold back what is written to it.
class TapConn final : public Conn {
 public:
  explicit TapConn(std::shared_ptr<Conn> inner) : inner(std::move(inner)) {}
  Result<size_t> read(std::span<uint8_t> buf) override { return inner->read(buf); }
  // Logs every write, then either keeps the bytes or passes them on. While hold is set it reports
  // success although nothing reaches inner, so the session above believes its record was sent. The
  // lock ends before inner->write, because that call may block on a full pipe and a test must
  // still be able to take m.
  Result<> write(std::span<const uint8_t> data) override {
    {
      std::lock_guard g(m);
      sizes.push_back(data.size());
      wire.insert(wire.end(), data.begin(), data.end());
      if (hold) {
        held.append(reinterpret_cast<const char*>(data.data()), data.size());
        return {};
      }
    }
    return inner->write(data);
  }
  void close() override { inner->close(); }
  void setReadDeadline(Time t) override { inner->setReadDeadline(t); }
  void setWriteDeadline(Time t) override { inner->setWriteDeadline(t); }
  Clock& clock() override { return inner->clock(); }
  std::string localAddr() const override { return inner->localAddr(); }
  std::string remoteAddr() const override { return inner->remoteAddr(); }

  // Guards the four fields below. Tests take it too, since the session may write from another
  // thread.
  std::mutex m;
  bool hold = false;
  // Bytes written while hold was set. Nothing here forwards them later; a test that wants them
  // delivered writes them to the inner Conn itself.
  std::string held;
  std::vector<size_t> sizes;  // every write's length
  std::vector<uint8_t> wire;  // every byte written

 private:
  std::shared_ptr<Conn> inner;
};

struct Pair {
  std::shared_ptr<TlsConn> client, server;
};

// Handshakes over two lower Conns, the dialler on this thread, the acceptor on another.
Result<Pair> connect(std::shared_ptr<Conn> dial, std::shared_ptr<Conn> accept,
                     std::shared_ptr<const Identity> dialler = device(1),
                     std::shared_ptr<const Identity> acceptor = device(2)) {
  // Each end waits for the other's messages, so the two handshakes have to run at the same time.
  auto serving = std::async(std::launch::async, [&] {
    return TlsConn::handshake(accept, tlsSession(acceptor, TlsRole::Acceptor));
  });
  auto client = TlsConn::handshake(dial, tlsSession(dialler, TlsRole::Dialler));
  // Waits for the acceptor before looking at either result, because its thread uses this
  // function's parameters by reference. It does not hang when the dialler fails: a failed
  // handshake closes its lower Conn, which ends the other side too.
  auto server = serving.get();
  if (!client) return client.error();
  if (!server) return server.error();
  return Pair{*client, *server};
}

// Returns n characters even when the read fails, so a short stream shows up as a recorded failure
// and as different content, not as a shorter string.
std::string readExactly(Conn& c, size_t n) {
  std::string out(n, '\0');
  auto r = readFull(c, std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), n));
  EXPECT_TRUE(r) << r.error().text();
  return out;
}

Result<> send(Conn& c, std::string_view s) { return c.write(s); }

// Reads until the stream fails; returns that failure.
Error drain(Conn& c) {
  uint8_t buf[512];
  // Leaves only on an error, so the caller must know that the stream will end, be closed or carry
  // an alert.
  for (;;) {
    auto n = c.read(buf);
    if (!n) return n.error();
  }
}

bool isHex16(const std::string& s) {
  return s.size() == 16 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(TlsConnTest, BothEndsDeriveOneLinkIDPerConnection) {
  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "loopback TCP" : "pipe");
    auto lowers = [&] { return tcp ? tcpPair() : connPair(); };
    auto [a1, b1] = lowers();
    auto first = connect(a1, b1);
    ASSERT_TRUE(first) << first.error().text();
    auto [a2, b2] = lowers();
    // The same two devices as the first connection. Different link IDs therefore show that the ID
    // comes from the session's keys and not from the identities.
    auto second = connect(a2, b2);
    ASSERT_TRUE(second) << second.error().text();

    EXPECT_TRUE(isHex16(first->client->id())) << first->client->id();
    EXPECT_EQ(first->client->id(), first->server->id());
    EXPECT_EQ(second->client->id(), second->server->id());
    EXPECT_NE(first->client->id(), second->client->id());
    EXPECT_EQ(linkID(first->client->native()), first->client->id());
    // Each side must name the other: the dialler is device(1) and sees device(2), and the acceptor
    // the reverse.
    EXPECT_EQ(peerFromState(first->client->native()).value_or(""), device(2)->id);
    EXPECT_EQ(peerFromState(first->server->native()).value_or(""), device(1)->id);

    ASSERT_TRUE(send(*first->client, "ping"));
    EXPECT_EQ(readExactly(*first->server, 4), "ping");
    ASSERT_TRUE(send(*first->server, "pong"));
    EXPECT_EQ(readExactly(*first->client, 4), "pong");
  }
}

TEST(TlsConnTest, BulkBothWaysAtOnce) {
  auto [a, b] = tcpPair();
  auto p = connect(a, b);
  ASSERT_TRUE(p) << p.error().text();
  std::string data(8 << 20, '\0');
  std::mt19937 rng(7);
  for (auto& ch : data) ch = char(rng());
  // Starts one writer and one reader for a direction. Called once per direction, it leaves each
  // session with a reader and a writer at the same time, the most concurrency a Conn promises
  // without writers taking turns.
  auto pump = [&](TlsConn& from, TlsConn& to) {
    auto writing = std::async(std::launch::async, [&] {
      // Writes of odd sizes, so records and writes do not line up.
      size_t off = 0, step = 1;
      while (off < data.size()) {
        // Sizes run from 1 to 100000: step 1 gives 7920, step 2 gives 15839, and step 13 wraps to
        // 2948. Adding 1 rules out an empty write, and the first operand cuts the last write to
        // what remains.
        size_t n = std::min(data.size() - off, step * 7919 % 100000 + 1);
        auto w = from.write(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()) + off, n));
        if (!w) return w;
        off += n;
        step++;
      }
      return Result<>();
    });
    return std::pair(std::move(writing),
                     std::async(std::launch::async, [&] { return readExactly(to, data.size()); }));
  };
  auto [w1, r1] = pump(*p->client, *p->server);
  auto [w2, r2] = pump(*p->server, *p->client);
  EXPECT_TRUE(w1.get());
  EXPECT_TRUE(w2.get());
  // Compared inside EXPECT_TRUE so that a mismatch does not print 8 MiB of random bytes.
  EXPECT_TRUE(r1.get() == data);
  EXPECT_TRUE(r2.get() == data);
}

TEST(TlsConnTest, PartsWrittenTogetherLeaveAsOneRecord) {
  auto [a, b] = connPair();
  auto tap = std::make_shared<TapConn>(a);
  auto p = connect(tap, b);
  ASSERT_TRUE(p) << p.error().text();
  struct Case {
    size_t header, body;
    std::vector<size_t> records;  // payload bytes of each record sent
  };
  // A record carries at most 16384 bytes. 12 + 16372 fills one exactly, one byte more spills into
  // a second record, and 12 + 40000 = 40012 makes two full records and one of 7244. The empty body
  // must not produce a record of its own.
  const Case cases[] = {
      {12, 100, {112}},
      {12, 0, {12}},
      {12, 16372, {16384}},
      {12, 16373, {16384, 1}},
      {12, 40000, {16384, 16384, 7244}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    std::vector<uint8_t> header(c.header, 'h'), body(c.body, 'b');
    const std::span<const uint8_t> parts[] = {header, body};
    {
      // Cleared for each case, so neither the handshake nor an earlier case is counted.
      std::lock_guard g(tap->m);
      tap->sizes.clear();
      tap->wire.clear();
    }
    ASSERT_TRUE(p->client->writeParts(parts));
    std::string got = readExactly(*p->server, c.header + c.body);
    EXPECT_EQ(got, std::string(c.header, 'h') + std::string(c.body, 'b'));
    std::vector<size_t> want;
    // For example, the 112-byte payload of the first case must appear as a 134-byte record.
    for (size_t r : c.records) want.push_back(r + 22);  // 5 header, 1 type, 16 tag
    std::lock_guard g(tap->m);
    EXPECT_EQ(tlsRecordSizes(tap->wire), want);
    EXPECT_EQ(tap->sizes.size(), 1u);  // the records of one call leave in one lower write
  }
}

TEST(TlsConnTest, RecordsOfOneWriteLeaveInFewLowerWrites) {
  // The 4 MiB pipe holds the whole encrypted message, so the write can finish although this thread
  // starts reading only afterwards.
  auto [a, b] = connPair(realClock(), 4 << 20);
  auto tap = std::make_shared<TapConn>(a);
  auto p = connect(tap, b);
  ASSERT_TRUE(p) << p.error().text();
  {
    std::lock_guard g(tap->m);
    tap->sizes.clear();
    tap->wire.clear();
  }
  std::string data(1 << 20, 'd');
  ASSERT_TRUE(send(*p->client, data));
  EXPECT_TRUE(readExactly(*p->server, data.size()) == data);
  std::lock_guard g(tap->m);
  auto records = tlsRecordSizes(tap->wire);
  // 1 MiB divided by 16384 is 64 full records with nothing left over.
  EXPECT_EQ(records.size(), 64u);
  for (size_t r : tap->sizes) EXPECT_LE(r, 256u * 1024);
  // Each record is 16384 + 22 = 16406 bytes, so 64 of them take 1049984 bytes, slightly more than
  // four writes of 262144. Five is thus the fewest possible under the limit checked above, and a
  // change to record overhead or buffer size can break this bound.
  EXPECT_LE(tap->sizes.size(), 5u);  // 256 KiB at a time, not a syscall per record
}

TEST(TlsConnTest, AReadTakesTheWholeRecordsThatAreThere) {
  auto [a, b] = connPair(realClock(), 1 << 20);
  auto p = connect(a, b);
  ASSERT_TRUE(p) << p.error().text();
  // 49252 bytes: three full records and one of 100, all inside the 1 MiB pipe.
  std::string data(3 * 16384 + 100, 'r');
  ASSERT_TRUE(send(*p->client, data));  // in the pipe when this returns
  std::vector<uint8_t> buf(256 * 1024);
  auto n = p->server->read(buf);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, data.size());
  // A buffer with room for less than a record takes no more: the rest stays for the next read.
  ASSERT_TRUE(send(*p->client, data));
  // Room for 32778 bytes. After the first record 16394 are left, enough for another whole one;
  // after the second only 10 are left, so the read stops at 32768.
  auto m = p->server->read(std::span(buf).first(2 * 16384 + 10));
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(*m, 2 * 16384u);
  EXPECT_EQ(readExactly(*p->server, data.size() - *m), data.substr(*m));
}

TEST(TlsConnTest, PeerStallingMidRecordHitsTheReadDeadline) {
  FakeClock clock;
  auto [a, b] = connPair(clock);
  auto tap = std::make_shared<TapConn>(b);
  auto p = connect(a, tap);
  ASSERT_TRUE(p) << p.error().text();
  {
    // Set only now, because the handshake needs the server's bytes to get through.
    std::lock_guard g(tap->m);
    tap->hold = true;
  }
  ASSERT_TRUE(send(*p->server, "hello, world"));
  std::string record;
  {
    std::lock_guard g(tap->m);
    record = tap->held;
  }
  // Written to b directly, around the tap. The full record is 12 + 22 = 34 bytes, so the client
  // gets the 5-byte header and 5 bytes of what follows.
  ASSERT_TRUE(b->write(record.substr(0, 10)));  // half a record, then nothing

  p->client->setReadDeadline(clock.now() + 30s);
  auto reading = std::async(std::launch::async, [&] {
    uint8_t buf[64];
    return p->client->read(buf);
  });
  while (clock.waiters() == 0) std::this_thread::yield();
  // Advancing only once the read is parked on the clock makes the timeout hit a blocked call
  // rather than one that has not started.
  clock.advance(30s);
  auto r = reading.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errTimeout)) << r.error().text();

  // The rest arrives; with the deadline moved, the same session reads the record whole.
  ASSERT_TRUE(b->write(record.substr(10)));
  // The old deadline has already passed and would fail the next read at once. The 10 bytes pulled
  // earlier must have survived the timeout, or the record could not be completed.
  p->client->setReadDeadline(kNoDeadline);
  EXPECT_EQ(readExactly(*p->client, 12), "hello, world");
}

TEST(TlsConnTest, WriteTimeoutBreaksTheWritingSide) {
  FakeClock clock;
  // The pipe takes 64 KiB and nobody reads from b, so the 1 MiB write below is certain to block
  // partway.
  auto [a, b] = connPair(clock, 64 * 1024);
  auto p = connect(a, b);
  ASSERT_TRUE(p) << p.error().text();
  p->client->setWriteDeadline(clock.now() + 30s);
  std::vector<uint8_t> big(1 << 20, 'x');
  auto writing = std::async(std::launch::async, [&] { return p->client->write(big); });
  while (clock.waiters() == 0) std::this_thread::yield();
  clock.advance(30s);
  auto w = writing.get();
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().is(errTimeout));
  // With no deadline left, a timeout from the next write can only be the kept error. Part of a
  // record may already be out, so the session must not try to continue the stream.
  p->client->setWriteDeadline(kNoDeadline);
  auto again = p->client->write(std::span<const uint8_t>(big.data(), 1));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(errTimeout));
}

TEST(TlsConnTest, HandshakeWithSomethingElseFailsAtOnce) {
  // A row uses either bytes or priority: a null priority means the bytes are simply written,
  // otherwise a raw GnuTLS peer takes the opposite role to ours.
  struct Case {
    const char* name;
    TlsRole we;
    std::string bytes;     // what the other side sends, or
    const char* priority;  // a GnuTLS peer with these versions
    const char* want;      // our error (its start)
  };
  std::string garbage;
  for (int i = 0; i < 64; i++) garbage += char(i * 37);
  // Only the last row expects a remote error: there the TLS 1.2 server turns down our hello and
  // sends the alert, while in the others our own side finds the fault.
  const Case cases[] = {
      {"garbage to an acceptor", TlsRole::Acceptor, garbage, nullptr, "tls handshake: "},
      {"HTTP request to an acceptor", TlsRole::Acceptor, "GET / HTTP/1.1\r\nHost: qmr\r\n\r\n",
       nullptr, "tls handshake: "},
      {"TLS 1.2 client hello", TlsRole::Acceptor, "", kRawTls12, "tls handshake: "},
      {"HTTP reply to a dialler", TlsRole::Dialler, "HTTP/1.1 400 Bad Request\r\n\r\n", nullptr,
       "tls handshake: "},
      {"TLS 1.2 server", TlsRole::Dialler, "", kRawTls12, "remote error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;  // never advanced: nothing may wait for a deadline
    auto [ours, theirs] = connPair(clock);
    std::future<int> other;
    std::unique_ptr<RawTlsPeer> raw;
    if (c.priority != nullptr) {
      raw = std::make_unique<RawTlsPeer>(theirs, c.we == TlsRole::Dialler, c.priority);
      other = std::async(std::launch::async, [&] { return raw->handshake(); });
    } else {
      ASSERT_TRUE(theirs->write(c.bytes));
    }
    auto mine = std::async(std::launch::async, [&, ours = ours] {
      return TlsConn::handshake(ours, tlsSession(device(1), c.we));
    });
    // Measured in real time, since the fake clock stands still.
    ASSERT_EQ(mine.wait_for(60s), std::future_status::ready);
    auto r = mine.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, Code::Protocol);
    // Only the start is compared, because the rest is GnuTLS's own wording.
    EXPECT_TRUE(r.error().message.starts_with(c.want)) << r.error().message;
    if (other.valid()) {
      EXPECT_LT(other.get(), 0);
    } else {
      // We closed the stream: the other end drains what we sent (an alert) and sees the end.
      EXPECT_TRUE(drain(*theirs).is(errEOF));
    }
  }
}

TEST(TlsConnTest, SilentPeerFailsAtTheHandshakeDeadline) {
  for (TlsRole role : {TlsRole::Acceptor, TlsRole::Dialler}) {
    SCOPED_TRACE(role == TlsRole::Acceptor ? "acceptor" : "dialler");
    FakeClock clock;
    auto [ours, theirs] = connPair(clock);
    // Set on the lower Conn, since the handshake has no limit of its own. The acceptor waits for a
    // first message and the dialler for an answer to its hello, and both must end at this
    // deadline.
    ours->setDeadline(clock.now() + 15s);
    auto mine = std::async(std::launch::async, [&, ours = ours] {
      return TlsConn::handshake(ours, tlsSession(device(1), role));
    });
    while (clock.waiters() == 0) std::this_thread::yield();
    clock.advance(15s);
    auto r = mine.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(errTimeout));
    EXPECT_THAT(r, FailsWith(Code::Timeout, "tls handshake: i/o timeout"));
    // A failed handshake closes its lower Conn; drain first discards whatever the dialler had
    // sent.
    EXPECT_TRUE(drain(*theirs).is(errEOF));
  }
}

TEST(TlsConnTest, RefusalsKeepTheirTextAndTellThePeer) {
  auto me = device(1), other = device(2), third = device(3);
  OddCert rsa("rsa", GNUTLS_PK_RSA, 2048);
  OddCert root("root", GNUTLS_PK_EDDSA_ED25519);
  // Root signs intermediate and intermediate signs leaf, giving a well-formed chain that must
  // still be refused for holding more than one certificate.
  OddCert intermediate("intermediate", GNUTLS_PK_EDDSA_ED25519, 0, &root);
  OddCert leaf("leaf", GNUTLS_PK_EDDSA_ED25519, 0, &intermediate);
  auto untrusting = [](const std::string&, const PubKey&) { return false; };

  struct Row {
    const char* name;
    TlsRole refuser;
    std::shared_ptr<const Identity> dialler, acceptor;
    TrustFunc dialTrust, acceptTrust;
    std::string expected;  // the dialler's expected device
    // Null when the text depends on device IDs; it is then put together in the loop.
    const char* want;
    const Error* sentinelWant;
  };
  // The last row passes a null trust function and expects the same refusal as one that returns
  // false: having no trust decision means no trust.
  const Row rows[] = {
      {"acceptor does not trust the dialler", TlsRole::Acceptor, me, other, trustAll(), untrusting,
       "", "device is not on this account", &errUntrusted},
      {"dialler does not trust the acceptor", TlsRole::Dialler, me, other, untrusting, trustAll(),
       "", "device is not on this account", &errUntrusted},
      {"own certificate", TlsRole::Dialler, me, me, trustAll(), trustAll(), "",
       "connected to itself", nullptr},
      {"unexpected device", TlsRole::Dialler, me, other, trustAll(), trustAll(), third->id, nullptr,
       nullptr},
      {"no trust function", TlsRole::Acceptor, me, other, trustAll(), nullptr, "",
       "device is not on this account", &errUntrusted},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto [a, b] = tcpPair();
    auto serving = std::async(std::launch::async, [&, b = b] {
      return TlsConn::handshake(b, tlsSession(row.acceptor, TlsRole::Acceptor, row.acceptTrust));
    });
    auto client = TlsConn::handshake(
        a, tlsSession(row.dialler, TlsRole::Dialler, row.dialTrust, row.expected));
    auto server = serving.get();
    auto& refused = row.refuser == TlsRole::Acceptor ? server : client;
    ASSERT_FALSE(refused);
    std::string want = row.want ? row.want : "expected device " + third->id + ", got " + other->id;
    EXPECT_THAT(refused, FailsWith(Code::Protocol, want));
    if (row.sentinelWant) {
      EXPECT_TRUE(refused.error().is(*row.sentinelWant));
    }
    if (row.refuser == TlsRole::Acceptor) {
      // TLS 1.3: the dialler's handshake is over before the acceptor checks it; the alert
      // arrives at its first read.
      ASSERT_TRUE(client) << client.error().text();
      auto r = drain(**client);
      EXPECT_TRUE(r.message.starts_with("remote error: ")) << r.text();
      EXPECT_EQ(r.code, Code::Protocol);
    } else {
      // In this direction the alert comes in time: the acceptor is still waiting for the dialler's
      // certificate, so its handshake fails.
      ASSERT_FALSE(server);
      EXPECT_TRUE(server.error().message.starts_with("remote error: ")) << server.error().text();
    }
  }

  struct RawRow {
    const char* name;
    std::vector<gnutls_x509_crt_t> chain;
    gnutls_x509_privkey_t key;
    const char* want;
  };
  const RawRow rawRows[] = {
      {"no certificate", {}, nullptr, "expected exactly one certificate"},
      {"RSA certificate", {rsa.crt}, rsa.key, "not an Ed25519 key"},
      {"chained certificates",
       {leaf.crt, intermediate.crt},
       leaf.key,
       "expected exactly one certificate"},
  };
  for (const auto& row : rawRows) {
    SCOPED_TRACE(row.name);
    auto [a, b] = tcpPair();
    RawTlsPeer dialler(a, false, kRawTls13, row.chain, row.key);
    auto dialling = std::async(std::launch::async, [&] { return dialler.handshake(); });
    auto server = TlsConn::handshake(b, tlsSession(other, TlsRole::Acceptor));
    ASSERT_FALSE(server);
    EXPECT_EQ(server.error().text(), row.want);
    EXPECT_EQ(server.error().code, Code::Protocol);
    // Only waits. The result is not checked, because a TLS 1.3 dialler may finish its handshake
    // before the acceptor refuses it.
    dialling.get();
  }
}

TEST(TlsConnTest, EndsOfTheStream) {
  {
    SCOPED_TRACE("close sends close_notify: a clean end");
    auto [a, b] = connPair();
    auto p = connect(a, b);
    ASSERT_TRUE(p);
    ASSERT_TRUE(send(*p->client, "last"));
    // The data record goes out ahead of close_notify, so the peer reads "last" before it sees the
    // end.
    p->client->close();
    EXPECT_EQ(readExactly(*p->server, 4), "last");
    uint8_t buf[8];
    auto r = p->server->read(buf);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(errEOF));
    // The end is lasting: a second read gives the same answer. The side that closed gets errClosed
    // instead, for reads and writes alike.
    EXPECT_TRUE(p->server->read(buf).error().is(errEOF));
    EXPECT_TRUE(p->client->read(buf).error().is(errClosed));
    EXPECT_TRUE(p->client->write(std::span<const uint8_t>(buf, 1)).error().is(errClosed));
  }
  {
    SCOPED_TRACE("the stream ends without close_notify");
    auto [a, b] = connPair();
    auto p = connect(a, b);
    ASSERT_TRUE(p);
    // Closes the pipe beneath the session, so no close_notify is sent. The reader must be able to
    // tell this cut-off stream from a finished one.
    a->close();
    uint8_t buf[8];
    auto r = p->server->read(buf);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(errUnexpectedEOF)) << r.error().text();
    EXPECT_EQ(r.error().code, Code::Io);
  }
}

TEST(TlsConnTest, AWriteAfterThePeersAlertFailsWithTheAlert) {
  FakeClock clock;  // never advanced: the writer must not wait for a deadline
  auto [a, b] = connPair(clock);
  auto p = connect(a, b);
  ASSERT_TRUE(p);
  // Sent through the raw session, as TlsConn has no call for it; the bytes still leave through its
  // transport callbacks.
  ASSERT_EQ(gnutls_alert_send(p->server->native(), GNUTLS_AL_FATAL, GNUTLS_A_INTERNAL_ERROR), 0);
  uint8_t buf[8];
  // This read has to come first: it is what meets the alert and keeps the error that the write
  // below returns.
  auto r = p->client->read(buf);
  ASSERT_FALSE(r);
  EXPECT_THAT(r, FailsWith(Code::Protocol, "remote error: Internal error"));
  // GnuTLS refuses to send on the session now; the writer learns why from the reader.
  auto w = p->client->write(std::span<const uint8_t>(buf, 1));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(), "remote error: Internal error");
  EXPECT_EQ(w.error().code, Code::Protocol);
}

TEST(TlsConnTest, CloseWakesBlockedCallsWithoutWaitingForThePeer) {
  FakeClock clock;  // never advanced
  // 16 KiB cannot take the 1 MiB write and the peer never reads, so the writer blocks until it is
  // woken. The three calls race on purpose: whichever starts first, both the read and the write
  // must end with errClosed.
  auto [a, b] = connPair(clock, 16 * 1024);
  auto p = connect(a, b);
  ASSERT_TRUE(p);
  auto reading = std::async(std::launch::async, [&] {
    uint8_t buf[8];
    return p->client->read(buf);
  });
  std::vector<uint8_t> big(1 << 20, 'x');
  auto writing = std::async(std::launch::async, [&] { return p->client->write(big); });
  auto closing = std::async(std::launch::async, [&] { p->client->close(); });
  ASSERT_EQ(closing.wait_for(60s), std::future_status::ready);
  auto r = reading.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errClosed)) << r.error().text();
  auto w = writing.get();
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().is(errClosed)) << w.error().text();
}

TEST(TlsConnTest, CloseNotifyHasAShortLimit) {
  FakeClock clock;
  // Room for exactly one full record: 16384 bytes of payload and 22 of overhead.
  auto [a, b] = connPair(clock, 16 * 1024 + 22);
  auto p = connect(a, b);
  ASSERT_TRUE(p);
  std::vector<uint8_t> full(16 * 1024, 'x');
  ASSERT_TRUE(p->client->write(full));  // fills the pipe exactly: the peer reads nothing
  auto closing = std::async(std::launch::async, [&] { p->client->close(); });
  while (clock.waiters() == 0) std::this_thread::yield();
  // The full pipe leaves no room for close_notify, so close is waiting on its own deadline, and
  // reaching it must be enough to let it return.
  clock.advance(kCloseNotifyLimit);
  ASSERT_EQ(closing.wait_for(60s), std::future_status::ready);
}

TEST(TlsConnTest, NestsInsideAnotherSession) {
  auto [a, b] = tcpPair();
  auto outer = connect(a, b);
  ASSERT_TRUE(outer) << outer.error().text();
  // The outer sessions serve as the lower Conns. Devices 3 and 4 differ from the outer pair, so
  // the peer check below cannot pass by reading the wrong session's state.
  auto inner = connect(outer->client, outer->server, device(3), device(4));
  ASSERT_TRUE(inner) << inner.error().text();
  EXPECT_EQ(inner->client->id(), inner->server->id());
  EXPECT_NE(inner->client->id(), outer->client->id());
  EXPECT_EQ(peerFromState(inner->client->native()).value_or(""), device(4)->id);
  std::string msg(100000, 'n');
  // Reads on another thread, so the write does not depend on the socket buffers holding the whole
  // message.
  auto reading =
      std::async(std::launch::async, [&] { return readExactly(*inner->server, msg.size()); });
  ASSERT_TRUE(send(*inner->client, msg));
  EXPECT_TRUE(reading.get() == msg);
  // The inner close_notify travels as outer data before the outer client is closed, so the inner
  // server sees a clean end.
  inner->client->close();
  uint8_t buf[4];
  EXPECT_TRUE(inner->server->read(buf).error().is(errEOF));
}

}  // namespace
}  // namespace qmr
