// QUIC links against quic-go over loopback UDP. quic_peer.go plays one scenario per run and
// reports its own checks on stdout. First two Go peers play against each other, which shows
// that the peer speaks the link security of both sides (ALPN, certificates both ways, the peer
// check, the exported link ID) before it judges ours; then our QUIC adapter, with a quicLink
// over each connection, plays every scenario in both directions (we dial, Go dials). Those
// tests skip themselves while the adapter of this build is a stub.
#include <gtest/gtest.h>
#include <nettle/sha2.h>
#include <signal.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/base/context.h"
#include "core/base/fd.h"
#include "core/base/sock_addr.h"
#include "core/link/path.h"
#include "core/net/quic_adapter.h"
#include "core/net/quic_adapter_testing.h"
#include "core/net/quic_link.h"
#include "tests/interop/go_peer.h"
#include "tests/support/await.h"
#include "tests/support/link_pair.h"

namespace qmr {
namespace {

using namespace std::chrono_literals;

const std::string kQuicPeer = QMR_QUIC_PEER;

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (auto& l : lines) out += l + "\n";
  return out;
}

// The 32-byte seed testIdentity(n) derives its key from, in hex.
std::string seedHex(uint8_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string h;
  for (int i = 0; i < 32; i++) {
    h += kDigits[n >> 4];
    h += kDigits[n & 15];
  }
  return h;
}

constexpr uint8_t kListenerSeed = 0x42;
constexpr uint8_t kDiallerSeed = 0x43;
constexpr uint8_t kStranger = 0x44;

struct Ended {
  int status = -1;
  std::vector<std::string> rest;
};

::testing::AssertionResult waitEnd(GoPeer& p, Ended& out) {
  auto s = p.wait(out.rest);
  if (!s) return ::testing::AssertionFailure() << s.error().text();
  out.status = *s;
  return ::testing::AssertionSuccess();
}

TEST(QuicPeer, TwoGoPeersLinkOrRefuse) {
  auto listenerID = testIdentity(kListenerSeed)->id;
  auto diallerID = testIdentity(kDiallerSeed)->id;
  auto strangerID = testIdentity(kStranger)->id;
  struct Row {
    const char* name;
    std::vector<std::string> listener, dialler;  // scenario flags
    bool links;                                  // the handshake succeeds
    std::vector<std::string> listenerRest, diallerRest;
  };
  const Row rows[] = {
      {"200 streams at once",
       {"-scenario", "echo", "-trust", diallerID},
       {"-scenario", "open-echo", "-streams", "200", "-size", "65536", "-hangup", "-trust",
        listenerID, "-expect", listenerID},
       true,
       {"ready", "closed code 0"},
       {"echoed 200", "closed by us, code 0"}},
      {"1500 streams one after another, through a Retry",
       {"-scenario", "echo", "-trust", diallerID, "-retry"},
       {"-scenario", "sequential", "-streams", "1500", "-size", "1000", "-hangup", "-trust",
        listenerID},
       true,
       {"ready", "closed code 0"},
       {"sequential 1500", "closed by us, code 0"}},
      {"a dialler without a certificate",
       {"-scenario", "refused", "-trust", diallerID},
       {"-scenario", "refused", "-cert", "none", "-trust", listenerID},
       false,
       {},
       {"refused: CRYPTO_ERROR (0x12a): tls: bad certificate"}},
      {"the listener refuses the dialler",
       {"-scenario", "refused", "-trust", strangerID},
       {"-scenario", "refused", "-trust", listenerID},
       false,
       {"refused: device is not on this account"},
       {"refused: CRYPTO_ERROR (0x12a): tls: bad certificate"}},
      {"the dialler refuses the listener",
       {"-scenario", "refused", "-trust", diallerID},
       {"-scenario", "refused", "-trust", listenerID, "-expect", strangerID},
       false,
       {},
       {"refused: CRYPTO_ERROR (0x12a): expected device " + strangerID + ", got " + listenerID}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto largs = row.listener;
    largs.insert(largs.end(),
                 {"-seed", seedHex(kListenerSeed), "-listen", "127.0.0.1:0", "-limit", "60s"});
    auto listener = GoPeer::start(kQuicPeer, largs);
    ASSERT_TRUE(listener.has_value()) << listener.error().text();
    auto lid = (*listener)->field("device");
    ASSERT_TRUE(lid.has_value()) << lid.error().text();
    EXPECT_EQ(*lid, listenerID);  // one device ID derivation
    auto port = (*listener)->field("port");
    ASSERT_TRUE(port.has_value()) << port.error().text();

    auto dargs = row.dialler;
    dargs.insert(dargs.end(),
                 {"-seed", seedHex(kDiallerSeed), "-dial", "127.0.0.1:" + *port, "-limit", "60s"});
    auto dialler = GoPeer::start(kQuicPeer, dargs);
    ASSERT_TRUE(dialler.has_value()) << dialler.error().text();
    auto did = (*dialler)->field("device");
    ASSERT_TRUE(did.has_value()) << did.error().text();
    EXPECT_EQ(*did, diallerID);

    if (row.links) {
      auto l1 = (*listener)->field("link");
      auto l2 = (*dialler)->field("link");
      ASSERT_TRUE(l1.has_value()) << l1.error().text();
      ASSERT_TRUE(l2.has_value()) << l2.error().text();
      EXPECT_EQ(*l1, *l2);
      EXPECT_EQ(l1->size(), 16u);
      EXPECT_EQ((*listener)->field("peer").value_or("?"), diallerID);
      EXPECT_EQ((*dialler)->field("peer").value_or("?"), listenerID);
    }
    // The dialler ends first: by then whatever the listener had to say is said.
    Ended d, l;
    ASSERT_TRUE(waitEnd(**dialler, d));
    ASSERT_TRUE(waitEnd(**listener, l));
    EXPECT_EQ(d.status, 0) << joined(d.rest);
    EXPECT_EQ(d.rest, row.diallerRest);
    EXPECT_EQ(l.status, 0) << joined(l.rest);
    EXPECT_EQ(l.rest, row.listenerRest);
  }
}

// ---- Our QUIC adapter against quic-go ----

// Only this device is trusted.
TrustFunc trustOnly(std::string id) {
  return [id](const std::string& deviceID, const PubKey&) { return deviceID == id; };
}

using Digest = std::array<uint8_t, SHA256_DIGEST_SIZE>;

std::string hex(std::span<const uint8_t> b) {
  static const char kDigits[] = "0123456789abcdef";
  std::string h;
  for (uint8_t x : b) {
    h += kDigits[x >> 4];
    h += kDigits[x & 15];
  }
  return h;
}

// The byte sequence quic_peer.go generates from a seed (xorshift64, 8 bytes a step,
// little-endian); pieces of any size join into the same sequence.
class Pattern {
 public:
  explicit Pattern(uint64_t seed) : x(seed * 0x9E3779B97F4A7C15ull + 1) {}
  void fill(std::span<uint8_t> out) {
    for (auto& b : out) {
      if (at % 8 == 0) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
      }
      b = uint8_t(x >> (8 * (at % 8)));
      at++;
    }
  }

 private:
  uint64_t x;
  uint64_t at = 0;
};

class Sha256 {
 public:
  Sha256() { sha256_init(&ctx); }
  void add(std::span<const uint8_t> b) { sha256_update(&ctx, b.size(), b.data()); }
  std::string hexDigest() {
    Digest d;
    sha256_digest(&ctx, d.size(), d.data());
    return hex(d);
  }

 private:
  sha256_ctx ctx;
};

// Writes n bytes of the seed's pattern; the SHA-256 of what was sent, or the write's error.
Result<std::string> writePattern(Conn& c, uint64_t seed, size_t n) {
  Pattern p(seed);
  Sha256 h;
  std::vector<uint8_t> buf(64 * 1024);
  while (n > 0) {
    auto piece = std::span(buf).first(std::min(n, buf.size()));
    p.fill(piece);
    h.add(piece);
    if (auto r = c.write(piece); !r) return r.error();
    n -= piece.size();
  }
  return h.hexDigest();
}

// Reads exactly n bytes of the seed's pattern; their SHA-256.
Result<std::string> readPattern(Conn& c, uint64_t seed, size_t n) {
  Pattern p(seed);
  Sha256 h;
  std::vector<uint8_t> want(64 * 1024), got(64 * 1024);
  for (size_t done = 0; done < n;) {
    auto piece = std::min(n - done, want.size());
    p.fill(std::span(want).first(piece));
    if (auto r = readFull(c, std::span(got).first(piece)); !r)
      return wrap("after " + std::to_string(done) + " bytes", r.error());
    if (std::memcmp(want.data(), got.data(), piece) != 0)
      return fail(Code::Protocol, "bytes differ within [" + std::to_string(done) + ", " +
                                      std::to_string(done + piece) + ")");
    h.add(std::span(got).first(piece));
    done += piece;
  }
  return h.hexDigest();
}

// Writes `size` random bytes from `seed` and reads their echo; true when it hashes the same.
::testing::AssertionResult roundTrip(Conn& s, uint32_t seed, size_t size) {
  std::vector<uint8_t> data(size);
  std::mt19937 gen(seed);
  for (auto& b : data) b = uint8_t(gen());
  Result<> w;
  std::jthread writer([&] { w = s.write(data); });
  std::vector<uint8_t> echo(size);
  auto r = readFull(s, echo);
  writer.join();
  if (!w) return ::testing::AssertionFailure() << "write: " << w.error().text();
  if (!r) return ::testing::AssertionFailure() << "read: " << r.error().text();
  if (echo != data) return ::testing::AssertionFailure() << "the echo differs";
  return ::testing::AssertionSuccess();
}

// Echoes a stream until the peer's end, then closes it.
void echoUntilEOF(Conn& s) {
  std::vector<uint8_t> buf(32 * 1024);
  for (;;) {
    auto n = s.read(buf);
    if (!n) {
      EXPECT_TRUE(n.error().is(errEOF)) << n.error().text();
      break;
    }
    auto w = s.write(std::span(buf).first(*n));
    EXPECT_TRUE(w.has_value()) << w.error().text();
    if (!w) break;
  }
  s.close();
}

constexpr uint8_t kUs = 1;
constexpr uint8_t kGo = 0x42;

// Short limits for tests that wait for them; everything else as shipped.
QuicSettings testSettings() {
  QuicSettings s;
  s.handshakeTimeout = 5s;
  return s;
}

// Our QUIC adapter on a UDP socket of its own on 127.0.0.1, accepting only the Go device.
Result<std::unique_ptr<QuicAdapter>> ourAdapter(const QuicSettings& settings = testSettings()) {
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return sysError("socket");
  auto local = parseSockAddr("127.0.0.1:0");
  if (!local) return local.error();
  if (::bind(fd.get(), local->get(), local->len) != 0) return sysError("bind");
  auto us = testIdentity(kUs);
  return QuicAdapter::start(std::move(fd), realClock(),
                            TLSConfig{us, "", trustOnly(testIdentity(kGo)->id)}, settings);
}

std::string hostPort(const SockAddr& a) { return "127.0.0.1:" + std::to_string(a.port()); }

class QuicInterop : public ::testing::TestWithParam<bool> {
 protected:
  bool weDial() const { return GetParam(); }

  // Starts the peer on `scenario` and a link with it over loopback; both ends must derive the
  // same link ID and know each other.
  void connect(const std::string& scenario, std::vector<std::string> flags = {},
               const QuicSettings& settings = testSettings()) {
    auto us = testIdentity(kUs);
    const std::string goID = testIdentity(kGo)->id;
    if (link) (void)link->close();  // a second link in one test replaces the first
    link.reset();
    if (adapter) adapter->close();
    auto a = ourAdapter(settings);
    ASSERT_TRUE(a.has_value()) << a.error().text();
    adapter = std::move(*a);
    std::vector<std::string> args = {"-scenario", scenario, "-seed",  seedHex(kGo),
                                     "-trust",    us->id,   "-limit", "200s"};
    args.insert(args.end(), flags.begin(), flags.end());
    if (weDial()) {
      args.insert(args.end(), {"-listen", "127.0.0.1:0"});
    } else {
      args.insert(args.end(), {"-dial", hostPort(adapter->localAddr()), "-expect", us->id});
    }
    auto g = GoPeer::start(kQuicPeer, args);
    ASSERT_TRUE(g.has_value()) << g.error().text();
    go = std::move(*g);
    auto id = go->field("device");
    ASSERT_TRUE(id.has_value()) << id.error().text();
    ASSERT_EQ(*id, goID);
    auto ctx = Context::withTimeout(Context::root(), 30s);
    Result<std::shared_ptr<QuicConn>> c = errClosed;
    if (weDial()) {
      auto port = go->field("port");
      ASSERT_TRUE(port.has_value()) << port.error().text();
      auto to = parseSockAddr("127.0.0.1:" + *port);
      ASSERT_TRUE(to.has_value());
      c = adapter->dial(*to, TLSConfig{us, goID, trustOnly(goID)}, *ctx);
    } else {
      c = adapter->accept(*ctx);
    }
    ASSERT_TRUE(c.has_value()) << c.error().text();
    EXPECT_EQ((*c)->peerId(), goID);
    link = std::make_shared<quicLink>(*c, goID, weDial() ? us->id : goID,
                                      pathFor("quic", hostPort((*c)->remote())));
    EXPECT_EQ(link->path().Addr, hostPort((*c)->remote()));
    expectLine("link " + link->id());
    expectLine("peer " + us->id);
  }

  void expectLine(const std::string& want) {
    auto l = go->line(150s);
    ASSERT_TRUE(l.has_value()) << "waiting for \"" << want << "\": " << l.error().text();
    ASSERT_EQ(*l, want);
  }

  std::shared_ptr<Conn> open() {
    auto ctx = Context::withTimeout(Context::root(), 60s);
    auto s = link->open(*ctx);
    EXPECT_TRUE(s.has_value()) << s.error().text();
    return s ? *s : nullptr;
  }
  std::shared_ptr<Conn> accept() {
    auto ctx = Context::withTimeout(Context::root(), 60s);
    auto s = link->accept(*ctx);
    EXPECT_TRUE(s.has_value()) << s.error().text();
    return s ? *s : nullptr;
  }

  // Closes the link; the peer must see application code 0 and exit cleanly.
  void finish() {
    ASSERT_TRUE(link->close().has_value());
    std::vector<std::string> rest;
    auto status = go->wait(rest);
    ASSERT_TRUE(status.has_value()) << status.error().text();
    EXPECT_EQ(*status, 0) << joined(rest);
    EXPECT_EQ(rest, std::vector<std::string>{"closed code 0"});
  }

  void TearDown() override {
    if (link) (void)link->close();
    if (adapter) adapter->close();
  }

  std::unique_ptr<QuicAdapter> adapter;
  std::unique_ptr<GoPeer> go;
  std::shared_ptr<quicLink> link;
};

INSTANTIATE_TEST_SUITE_P(Directions, QuicInterop, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "WeDial" : "GoDials"; });

TEST_P(QuicInterop, EchoOn200StreamsWeOpen) {
  connect("echo");
  expectLine("ready");
  std::atomic<int> good{0};
  {
    std::vector<std::jthread> tasks;
    for (int i = 0; i < 200; i++) {
      tasks.emplace_back([&, i] {
        auto s = open();
        if (!s) return;
        if (roundTrip(*s, uint32_t(i), 256 * 1024)) good++;
        s->close();
      });
    }
  }
  EXPECT_EQ(good, 200);
  finish();
}

TEST_P(QuicInterop, EchoOn200StreamsGoOpens) {
  connect("open-echo", {"-streams", "200", "-size", "262144"});
  {
    std::vector<std::jthread> tasks;
    for (int i = 0; i < 200; i++) {
      auto s = accept();
      ASSERT_TRUE(s);
      tasks.emplace_back([s] { echoUntilEOF(*s); });
    }
    expectLine("echoed 200");  // the peer compared SHA-256 of what it sent and got back
  }
  finish();
}

TEST_P(QuicInterop, Bulk256MiBEachWayOnOneStream) {
  constexpr size_t kSize = 256u << 20;
  connect("bulk", {"-size", std::to_string(kSize)});
  expectLine("ready");
  auto s = open();
  ASSERT_TRUE(s);
  Result<std::string> sent = errClosed;
  std::jthread writer([&] { sent = writePattern(*s, 1, kSize); });
  auto got = readPattern(*s, 2, kSize);
  writer.join();
  ASSERT_TRUE(sent.has_value()) << sent.error().text();
  ASSERT_TRUE(got.has_value()) << got.error().text();
  s->close();  // our end of stream: the peer has read all it wanted
  expectLine("bulk got " + *sent + " sent " + *got);
  finish();
}

TEST_P(QuicInterop, ThousandFiveHundredSequentialStreamsEachWay) {
  connect("sequential", {"-streams", "1500", "-size", "1000"});
  // The peer's 1500 streams one after another: each closed stream must give it a new one.
  {
    std::optional<std::jthread> echoing;
    for (int i = 0; i < 1500; i++) {
      auto s = accept();
      ASSERT_TRUE(s) << "stream " << i;
      echoing.reset();
      echoing.emplace([s] { echoUntilEOF(*s); });
    }
  }
  expectLine("sequential 1500");
  finish();

  // And ours, to an echoing peer.
  connect("echo");
  expectLine("ready");
  for (int i = 0; i < 1500; i++) {
    auto s = open();
    ASSERT_TRUE(s) << "stream " << i;
    ASSERT_TRUE(roundTrip(*s, uint32_t(i), 1000)) << "stream " << i;
    s->close();
  }
  finish();
}

TEST_P(QuicInterop, ClosingAStreamStopsTheirWritesWithCodeZero) {
  connect("close");
  expectLine("ready");
  auto s = open();
  ASSERT_TRUE(s);
  std::vector<uint8_t> data(100000, 0x5a);
  ASSERT_TRUE(s->write(data).has_value());
  s->close();
  expectLine("read 100000 then end");  // the data written before the close, then the end
  expectLine("write refused, code 0");
  finish();
}

TEST_P(QuicInterop, StoppedPeerEndsTheLinkAtTheIdleLimit) {
  QuicSettings st = testSettings();
  st.idleTimeout = 1s;
  st.keepAlive = 200ms;
  connect("idle", {}, st);
  expectLine("ready");
  auto s = open();  // the link works before
  ASSERT_TRUE(s);
  s->close();
  go->signal(SIGSTOP);
  ASSERT_TRUE(link->done().waitUntil(realClock().now() + 30s));
  auto end = link->conn().endError();
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(end->has(Code::Timeout)) << end->text();
  go->signal(SIGKILL);
  std::vector<std::string> rest;
  auto status = go->wait(rest);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 128 + SIGKILL);
}

// Refusals across the two TLS stacks. The refusing side reports its peer check's words; a
// refused dial fails and leaves no connection behind; the acceptor goes on accepting.
TEST(QuicInteropTls, GoWithoutAUsableHandshakeIsRefusedAndWeGoOn) {
  auto a = ourAdapter();
  ASSERT_TRUE(a.has_value()) << a.error().text();
  auto& adapter = **a;
  auto us = testIdentity(kUs);
  auto dialGo = [&](std::vector<std::string> flags) {
    std::vector<std::string> args = {
        "-seed",  seedHex(kGo), "-trust", us->id,
        "-limit", "60s",        "-dial",  hostPort(adapter.localAddr())};
    args.insert(args.end(), flags.begin(), flags.end());
    auto g = GoPeer::start(kQuicPeer, args);
    EXPECT_TRUE(g.has_value());
    return g ? std::move(*g) : nullptr;
  };
  struct Row {
    const char* name;
    std::vector<std::string> flags;
    std::string refusal;  // how Go's dial fails: our alert, as quic-go words it
  };
  const Row rows[] = {
      {"no client certificate", {"-cert", "none"}, "CRYPTO_ERROR (0x12a): tls: bad certificate"},
      {"an RSA certificate", {"-cert", "rsa"}, "CRYPTO_ERROR (0x12a): tls: bad certificate"},
      {"ALPN h3", {"-alpn", "h3"}, "CRYPTO_ERROR (0x178): tls: no application protocol"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> flags = {"-scenario", "refused"};
    flags.insert(flags.end(), row.flags.begin(), row.flags.end());
    auto go = dialGo(flags);
    ASSERT_TRUE(go);
    ASSERT_TRUE(go->field("device").has_value());
    auto refused = go->field("refused:", 30s);
    ASSERT_TRUE(refused.has_value()) << refused.error().text();
    EXPECT_EQ(*refused, row.refusal);
    std::vector<std::string> rest;
    auto status = go->wait(rest);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << joined(rest);
    EXPECT_TRUE(eventually([&] { return connectionsForTest(adapter) == 0; }));
    // Nothing reached the accept queue.
    auto none = Context::withTimeout(Context::root(), 100ms);
    auto c = adapter.accept(*none);
    EXPECT_FALSE(c.has_value()) << row.name << " was accepted";
  }
  // The next device with a certificate links.
  auto go = dialGo({"-scenario", "echo", "-hangup"});
  ASSERT_TRUE(go);
  auto ctx = Context::withTimeout(Context::root(), 30s);
  auto c = adapter.accept(*ctx);
  ASSERT_TRUE(c.has_value()) << c.error().text();
  EXPECT_EQ((*c)->peerId(), testIdentity(kGo)->id);
  adapter.close();
}

TEST(QuicInteropTls, OurDialRefusedEitherWayLeavesNoConnection) {
  auto us = testIdentity(kUs);
  const std::string goID = testIdentity(kGo)->id;
  const std::string stranger = testIdentity(9)->id;
  struct Row {
    const char* name;
    std::string goTrusts;  // whom the peer trusts
    std::string expect;    // whom we expect to reach
    std::string ours;      // our dial's error
    Code code;
    std::vector<std::string> theirs;  // the peer's lines after its port
  };
  const Row rows[] = {
      {"Go refuses our certificate",
       stranger,
       goID,
       "remote error: ",
       Code::Protocol,
       {"refused: device is not on this account"}},
      {"we refuse the device we reached",
       us->id,
       stranger,
       "expected device " + stranger + ", got " + goID,
       Code::Protocol,
       {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto a = ourAdapter();
    ASSERT_TRUE(a.has_value()) << a.error().text();
    auto go = GoPeer::start(kQuicPeer, {"-scenario", "refused", "-seed", seedHex(kGo), "-trust",
                                        row.goTrusts, "-listen", "127.0.0.1:0", "-limit", "60s"});
    ASSERT_TRUE(go.has_value());
    ASSERT_TRUE((*go)->field("device").has_value());
    auto port = (*go)->field("port");
    ASSERT_TRUE(port.has_value());
    auto ctx = Context::withTimeout(Context::root(), 30s);
    auto start = std::chrono::steady_clock::now();
    auto c = (*a)->dial(*parseSockAddr("127.0.0.1:" + *port),
                        TLSConfig{us, row.expect, trustOnly(row.expect)}, *ctx);
    ASSERT_FALSE(c.has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
    EXPECT_TRUE(c.error().text().starts_with(row.ours)) << c.error().text();
    EXPECT_TRUE(c.error().has(row.code)) << c.error().text();
    EXPECT_TRUE(eventually([&] { return connectionsForTest(**a) == 0; }));
    std::vector<std::string> rest;
    auto status = (*go)->wait(rest);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << joined(rest);
    EXPECT_EQ(rest, row.theirs);
    (*a)->close();
  }
}

}  // namespace
}  // namespace qmr
