#include "core/net/quic_adapter.h"

#include <gtest/gtest.h>
#include <nettle/sha2.h>
#include <netinet/in.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "core/net/quic_link.h"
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
  s.idleTimeout = 5s;
  return s;
}

// One QUIC endpoint on 127.0.0.1 with a test device's identity.
struct Endpoint {
  explicit Endpoint(uint8_t seed, QuicSettings s = fastSettings(), TrustFunc trust = trustAll())
      : id(testIdentity(seed)), trust(trust) {
    auto fd = bindUDP({0, false}, "127.0.0.1");
    EXPECT_TRUE(fd.has_value());
    auto a = QuicAdapter::start(std::move(*fd), realClock(), TLSConfig{id, "", trust}, std::move(s));
    EXPECT_TRUE(a.has_value()) << (a ? "" : a.error().text());
    adapter = std::move(*a);
  }
  ~Endpoint() { adapter->close(); }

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
  Pair(QuicSettings s = fastSettings()) : a(1, s), b(2, s) {
    auto c = a.dial(b);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().text());
    if (c) ca = *c;
    auto d = b.accept();
    EXPECT_TRUE(d.has_value()) << (d ? "" : d.error().text());
    if (d) cb = *d;
  }
  Endpoint a, b;
  std::shared_ptr<QuicConn> ca, cb;
};

std::string sha256(std::span<const uint8_t> d) {
  sha256_ctx c;
  sha256_init(&c);
  sha256_update(&c, d.size(), d.data());
  uint8_t out[32];
  sha256_digest(&c, sizeof out, out);
  return std::string(reinterpret_cast<char*>(out), sizeof out);
}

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
  ASSERT_TRUE(eventually([&] {
    auto w = (*t)->write("more");
    return !w && w.error().text() == "stream stopped: code 0";
  }));
}

TEST(QuicAdapter, SixtyFourMebibytesOnOneStream) {
  Pair p;
  ASSERT_TRUE(p.ca && p.cb);
  std::vector<uint8_t> data(64 << 20);
  for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 2654435761u >> 13);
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
    loop = std::thread([this] { run(); });
  }
  ~Echo() {
    (void)c->close(0);
    loop.join();
    for (auto& t : handlers) t.join();
  }

 private:
  void run() {
    auto ctx = Context::root();
    for (;;) {
      auto s = c->acceptStream(*ctx);
      if (!s) return;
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
      for (int i = t; i < 200; i += 16) {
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
    open.push_back(*s);
  }
  auto brief = Context::withTimeout(Context::root(), 300ms);
  auto blocked = p.ca->openStream(*brief);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().is(errDeadlineExceeded)) << blocked.error().text();

  // One stream ends at both ends: the peer gives a stream back and the waiting Open goes on.
  std::optional<Result<std::shared_ptr<Conn>>> late;
  std::thread opener([&] { late = p.ca->openStream(*ctx); });
  auto first = p.cb->acceptStream(*ctx);
  ASSERT_TRUE(first.has_value());
  open.front()->close();
  (*first)->close();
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
    EXPECT_TRUE(eventually([&] { return b.adapter->connectionsForTest() == 0; }));
    Endpoint good(4);
    if (c.acceptorTrusts) {
      auto ok = good.dial(b);
      EXPECT_TRUE(ok.has_value()) << ok.error().text();
    }
  }
}

}  // namespace
}  // namespace qmr
