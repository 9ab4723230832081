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
