// Our multiplexer against HashiCorp's Go library over loopback TCP, in both directions (we
// dial and are the client; the Go peer dials and is), on the bare connection and through
// TLS 1.3 (our secureMux against Go's crypto/tls with the same peer check). Each test plays
// one scenario of peer.go; the peer reports its own checks on stdout and must exit cleanly.
#include <gtest/gtest.h>
#include <nettle/sha2.h>
#include <signal.h>

#include <array>
#include <atomic>
#include <cstring>
#include <random>
#include <thread>

#include "core/base/tcp_conn.h"
#include "core/link/mux_error.h"
#include "core/link/mux_session.h"
#include "core/link/secure_mux.h"
#include "tests/interop/go_peer.h"
#include "tests/support/hang_guard.h"
#include "tests/support/link_pair.h"

namespace qmr {
namespace {

using namespace std::chrono_literals;

const std::string kPeerProgram = QMR_YAMUX_PEER;

using Digest = std::array<uint8_t, SHA256_DIGEST_SIZE>;

Digest sha256(std::span<const uint8_t> data) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, data.size(), data.data());
  Digest d;
  sha256_digest(&ctx, d.size(), d.data());
  return d;
}

// The byte sequence peer.go generates from a seed (xorshift64, 8 bytes a step,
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

Result<> writePattern(Conn& c, uint64_t seed, size_t n) {
  Pattern p(seed);
  std::vector<uint8_t> buf(64 * 1024);
  while (n > 0) {
    auto piece = std::span(buf).first(std::min(n, buf.size()));
    p.fill(piece);
    if (auto r = c.write(piece); !r) return r;
    n -= piece.size();
  }
  return {};
}

// Reads exactly n bytes of the seed's pattern, then the stream's clean end.
::testing::AssertionResult readPatternThenEOF(Conn& c, uint64_t seed, size_t n) {
  Pattern p(seed);
  std::vector<uint8_t> want(64 * 1024), got(64 * 1024);
  for (size_t done = 0; done < n;) {
    auto piece = std::min(n - done, want.size());
    p.fill(std::span(want).first(piece));
    if (auto r = readFull(c, std::span(got).first(piece)); !r)
      return ::testing::AssertionFailure() << "after " << done << " bytes: " << r.error().text();
    if (std::memcmp(want.data(), got.data(), piece) != 0)
      return ::testing::AssertionFailure()
             << "bytes differ within [" << done << ", " << done + piece << ")";
    done += piece;
  }
  uint8_t extra[1];
  auto end = c.read(extra);
  if (end) return ::testing::AssertionFailure() << "more than " << n << " bytes";
  if (!end.error().is(errEOF))
    return ::testing::AssertionFailure() << "no clean end: " << end.error().text();
  return ::testing::AssertionSuccess();
}

// Echoes a stream until the peer's FIN, then closes it.
void echoUntilEOF(MuxStream& s) {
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

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (auto& l : lines) out += l + "\n";
  return out;
}

// The Go peer's key comes from this seed; it must derive the device ID we do.
constexpr uint8_t kGoSeedByte = 0x42;

std::string goSeedHex() {
  static const char kDigits[] = "0123456789abcdef";
  std::string h;
  for (int i = 0; i < 32; i++) {
    h += kDigits[kGoSeedByte >> 4];
    h += kDigits[kGoSeedByte & 15];
  }
  return h;
}

// Only this device is trusted.
TrustFunc trustOnly(std::string id) {
  return [id](const std::string& deviceID, const PubKey&) { return deviceID == id; };
}

struct Started {
  std::unique_ptr<GoPeer> go;
  std::shared_ptr<Conn> conn;  // our end of the TCP connection
  std::string goID;            // with -mode tls: the device ID the peer printed
};

// Starts the peer with `args` on a fresh loopback connection: it listens when we dial, else it
// dials our listener. With `tls`, its "device" line comes first.
::testing::AssertionResult startGo(bool weDial, bool tls, std::vector<std::string> args,
                                   Started& out) {
  auto fail = [](const std::string& what, const Error& e) {
    return ::testing::AssertionFailure() << what << ": " << e.text();
  };
  std::unique_ptr<TcpListener> listener;
  if (weDial) {
    args.insert(args.end(), {"-listen", "127.0.0.1:0"});
  } else {
    auto l = TcpListener::listen("127.0.0.1:0");
    if (!l) return fail("listen", l.error());
    listener = std::move(*l);
    args.insert(args.end(), {"-dial", "127.0.0.1:" + std::to_string(listener->port())});
  }
  auto g = GoPeer::start(kPeerProgram, args);
  if (!g) return fail("start", g.error());
  out.go = std::move(*g);
  if (tls) {
    auto l = out.go->line();
    if (!l) return fail("device line", l.error());
    if (!l->starts_with("device ")) return ::testing::AssertionFailure() << *l;
    out.goID = l->substr(7);
  }
  Result<std::shared_ptr<Conn>> conn = errClosed;
  if (weDial) {
    auto l = out.go->line();
    if (!l) return fail("port line", l.error());
    if (!l->starts_with("port ")) return ::testing::AssertionFailure() << *l;
    conn = dialTcpAddress("127.0.0.1:" + l->substr(5), realClock().now() + 60s);
  } else {
    HangGuard guard([&] { listener->close(); });  // the peer never dialled
    conn = listener->accept();
  }
  if (!conn) return fail("connect", conn.error());
  out.conn = *conn;
  return ::testing::AssertionSuccess();
}

class Interop : public ::testing::TestWithParam<std::tuple<bool, bool>> {
 protected:
  bool weDial() const { return std::get<0>(GetParam()); }
  bool tls() const { return std::get<1>(GetParam()); }

  // Starts the peer on `scenario` and the session over a fresh loopback connection; through
  // TLS both sides check that they derived the same link ID and know each other.
  void connect(const std::string& scenario, std::vector<std::string> flags = {},
               const MuxSettings& settings = {}) {
    std::vector<std::string> args = {"-scenario", scenario, "-limit", "200s"};
    args.insert(args.end(), flags.begin(), flags.end());
    auto us = testIdentity(1);
    if (tls()) args.insert(args.end(), {"-mode", "tls", "-seed", goSeedHex(), "-trust", us->id});
    Started s;
    ASSERT_TRUE(startGo(weDial(), tls(), args, s));
    go = std::move(s.go);
    if (!tls()) {
      auto m =
          weDial() ? MuxSession::client(s.conn, settings) : MuxSession::server(s.conn, settings);
      ASSERT_TRUE(m.has_value()) << m.error().text();
      plain = *m;
      session = plain.get();
      return;
    }
    ASSERT_EQ(s.goID, testIdentity(kGoSeedByte)->id);  // one device ID derivation
    auto l = secureMux(us, trustOnly(s.goID), s.conn, weDial(), weDial() ? s.goID : "",
                       pathFor("tcp", s.conn->remoteAddr()), settings);
    ASSERT_TRUE(l.has_value()) << l.error().text();
    link = *l;
    session = &link->session();
    EXPECT_EQ(link->peer(), s.goID);
    EXPECT_EQ(link->initiator(), weDial() ? us->id : s.goID);
    expectLine("link " + link->id());
    expectLine("peer " + us->id);
  }

  void expectLine(const std::string& want) {
    auto l = go->line(150s);
    ASSERT_TRUE(l.has_value()) << "waiting for \"" << want << "\": " << l.error().text();
    ASSERT_EQ(*l, want);
  }

  // Every frame each side sent before has been handled once a ping's answer is back.
  void expectNoStreams() {
    auto rtt = session->ping();
    ASSERT_TRUE(rtt.has_value()) << rtt.error().text();
    EXPECT_EQ(session->numStreams(), 0u);
  }

  // Ends the session; the peer must see the end and exit cleanly.
  void finish() {
    session->close();
    std::vector<std::string> rest;
    auto status = go->wait(rest);
    ASSERT_TRUE(status.has_value()) << status.error().text();
    EXPECT_EQ(*status, 0) << joined(rest);
    EXPECT_EQ(rest, std::vector<std::string>{"closed"});
  }

  void TearDown() override {
    if (session) session->close();
  }

  std::unique_ptr<GoPeer> go;
  std::shared_ptr<MuxSession> plain;  // without TLS
  std::shared_ptr<muxLink> link;      // through TLS
  MuxSession* session = nullptr;      // either's session
};

INSTANTIATE_TEST_SUITE_P(DirectionsAndTransports, Interop,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "WeDial" : "GoDials") +
                                  (std::get<1>(info.param) ? "Tls" : "Plain");
                         });

TEST_P(Interop, EchoOn200StreamsWeOpen) {
  connect("echo");
  expectLine("ready");
  constexpr int kStreams = 200;
  constexpr size_t kSize = 256 * 1024;
  std::atomic<int> good{0};
  {
    std::vector<std::jthread> tasks;
    for (int i = 0; i < kStreams; i++) {
      tasks.emplace_back([&, i] {
        auto st = session->open();
        ASSERT_TRUE(st.has_value()) << st.error().text();
        std::vector<uint8_t> data(kSize);
        std::mt19937 gen(i);
        for (auto& b : data) b = uint8_t(gen());
        std::jthread writer([&] {
          EXPECT_TRUE((*st)->write(data).has_value());
          EXPECT_TRUE((*st)->closeWrite().has_value());
        });
        sha256_ctx ctx;
        sha256_init(&ctx);
        size_t total = 0;
        std::vector<uint8_t> buf(32 * 1024);
        for (;;) {
          auto n = (*st)->read(buf);
          if (!n) {
            EXPECT_TRUE(n.error().is(errEOF)) << n.error().text();
            break;
          }
          sha256_update(&ctx, *n, buf.data());
          total += *n;
        }
        writer.join();
        (*st)->close();
        Digest got;
        sha256_digest(&ctx, got.size(), got.data());
        if (total == kSize && got == sha256(data)) good++;
      });
    }
  }
  EXPECT_EQ(good, kStreams);
  expectNoStreams();
  finish();
}

TEST_P(Interop, EchoOn200StreamsGoOpens) {
  connect("open-echo", {"-streams", "200", "-size", "262144"});
  {
    std::vector<std::jthread> tasks;
    for (int i = 0; i < 200; i++) {
      auto st = session->accept(realClock().now() + 60s);
      ASSERT_TRUE(st.has_value()) << st.error().text();
      tasks.emplace_back([st = *st] { echoUntilEOF(*st); });
    }
    expectLine("echoed 200");  // the peer compared SHA-256 of what it sent and got back
  }
  expectNoStreams();
  finish();
}

TEST_P(Interop, Bulk256MiBEachWayOnOneStream) {
  constexpr size_t kSize = 256u << 20;
  for (const char* goWindow : {"262144", "8388608"}) {
    SCOPED_TRACE(std::string("Go window ") + goWindow);
    connect("bulk", {"-window", goWindow, "-size", std::to_string(kSize)});
    expectLine("ready");
    auto st = session->open();
    ASSERT_TRUE(st.has_value());
    std::jthread writer([&] {
      auto r = writePattern(**st, 1, kSize);
      EXPECT_TRUE(r.has_value()) << r.error().text();
      EXPECT_TRUE((*st)->closeWrite().has_value());
    });
    EXPECT_TRUE(readPatternThenEOF(**st, 2, kSize));
    writer.join();
    (*st)->close();
    expectLine("bulk ok");
    expectNoStreams();
    finish();
  }
}

TEST_P(Interop, HalfCloseBothWays) {
  // Go's answer must fit the window it grants (it reads only after our FIN, see peer.go).
  constexpr size_t kSize = 256 * 1024;
  connect("halfclose", {"-size", std::to_string(kSize)});
  expectLine("ready");

  // After our FIN we still read.
  auto ours = session->open();
  ASSERT_TRUE(ours.has_value());
  ASSERT_TRUE(writePattern(**ours, 1, kSize).has_value());
  ASSERT_TRUE((*ours)->closeWrite().has_value());
  EXPECT_TRUE(readPatternThenEOF(**ours, 2, kSize));
  (*ours)->close();

  // After Go's FIN we still write.
  auto theirs = session->accept(realClock().now() + 60s);
  ASSERT_TRUE(theirs.has_value());
  EXPECT_TRUE(readPatternThenEOF(**theirs, 3, kSize));
  ASSERT_TRUE(writePattern(**theirs, 4, kSize).has_value());
  (*theirs)->close();

  expectLine("streams 0");  // Go's stream table is empty
  expectNoStreams();        // and ours
  finish();
}

TEST_P(Interop, GoBacklogResetsOurFifthStream) {
  connect("backlog-go", {"-backlog", "4"});
  expectLine("ready");
  std::vector<std::shared_ptr<MuxStream>> streams;
  for (int i = 0; i < 5; i++) {
    auto st = session->open();
    ASSERT_TRUE(st.has_value());
    streams.push_back(*st);
  }
  for (uint8_t i = 0; i < 4; i++) ASSERT_TRUE(streams[i]->write(std::span(&i, 1)).has_value());
  streams[4]->setReadDeadline(realClock().now() + 60s);
  uint8_t b[1];
  auto refused = streams[4]->read(b);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is(errMuxStreamReset)) << refused.error().text();

  ASSERT_TRUE(go->send("accept").has_value());
  for (uint8_t i = 0; i < 4; i++) {
    auto got = readFull(*streams[i], b);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(b[0], i);
    auto end = streams[i]->read(b);
    EXPECT_TRUE(!end && end.error().is(errEOF));
    streams[i]->close();
  }
  expectLine("accepted 4");
  expectNoStreams();
  finish();
}

TEST_P(Interop, OurBacklogResetsGos257thStream) {
  connect("backlog-cpp", {"-backlog", "300"});
  // The peer's 257th stream ID: even IDs from 2 when it is the server, odd from 1 otherwise.
  expectLine("reset " + std::to_string(weDial() ? 514 : 513));
  std::vector<std::shared_ptr<MuxStream>> streams;
  for (int i = 0; i < 256; i++) {
    auto st = session->accept(realClock().now() + 60s);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ((*st)->id(), uint32_t(weDial() ? 2 + 2 * i : 1 + 2 * i));
    uint8_t b[1];
    ASSERT_TRUE(readFull(**st, b).has_value());
    EXPECT_EQ(b[0], uint8_t(i));
    ASSERT_TRUE((*st)->write(std::span(b, 1)).has_value());
    streams.push_back(*st);
  }
  expectLine("echoed 256");
  for (auto& st : streams) {
    uint8_t b[1];
    auto end = st->read(b);
    EXPECT_TRUE(!end && end.error().is(errEOF));
    st->close();
  }
  expectNoStreams();
  finish();
}

TEST_P(Interop, GoAwayAndPingsBothWays) {
  connect("goaway");
  expectLine("ready");
  auto st = session->open();
  ASSERT_TRUE(st.has_value());
  auto echo = [&](std::string_view text) {
    ASSERT_TRUE((*st)->write(text).has_value());
    std::string got(text.size(), '\0');
    ASSERT_TRUE(
        readFull(**st, std::span(reinterpret_cast<uint8_t*>(got.data()), got.size())).has_value());
    EXPECT_EQ(got, text);
  };
  echo("before");
  expectLine("goaway sent");
  auto rtt = session->ping();  // answered after Go's GoAway reached us
  ASSERT_TRUE(rtt.has_value()) << rtt.error().text();
  auto refused = session->open();
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is(errMuxRemoteGoAway)) << refused.error().text();
  echo("open streams go on");

  ASSERT_TRUE(session->goAway().has_value());
  ASSERT_TRUE(go->send("theirs sent").has_value());
  expectLine("refused, ping true");  // Go's open failed, and Go's ping got our answer
  echo("still");
  ASSERT_TRUE((*st)->closeWrite().has_value());
  uint8_t b[1];
  auto end = (*st)->read(b);
  EXPECT_TRUE(!end && end.error().is(errEOF));
  (*st)->close();
  expectNoStreams();
  finish();
}

TEST_P(Interop, StoppedPeerEndsTheSessionByKeepAlive) {
  MuxSettings s;
  s.keepAliveInterval = 100ms;
  s.connectionWriteTimeout = 500ms;
  connect("idle", {}, s);
  expectLine("ready");
  auto rtt = session->ping();
  ASSERT_TRUE(rtt.has_value()) << rtt.error().text();
  go->signal(SIGSTOP);
  ASSERT_TRUE(session->waitDone(realClock().now() + 60s));
  EXPECT_TRUE(session->err().is(errMuxKeepAliveTimeout)) << session->err().text();
  go->signal(SIGKILL);
  std::vector<std::string> rest;
  auto status = go->wait(rest);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 128 + SIGKILL);
}

// Refusals across the two TLS libraries: the refuser reports its peer check's text, the
// other side the alert. A dialler Go refuses learns of it in secureMux (by its ping).
TEST(InteropTls, RefusalsEitherWay) {
  auto us = testIdentity(1);
  struct Row {
    const char* name;
    bool weDial;
    bool goRefuses;
    const char* ours;    // our secureMux error
    const char* theirs;  // the peer's line
  };
  const Row rows[] = {
      {"Go refuses our dial", true, true, "remote error: Certificate is bad",
       "refused: device is not on this account"},
      {"we refuse the device we dialled", true, false, "device is not on this account",
       "refused: remote error: tls: bad certificate"},
      {"we refuse Go's dial", false, false, "device is not on this account",
       "refused: remote error: tls: bad certificate"},
      {"Go refuses the device it dialled", false, true, "remote error: Certificate is bad",
       "refused: device is not on this account"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string someoneElse = testIdentity(9)->id;
    std::vector<std::string> args = {
        "-scenario", "refused", "-limit",    "60s",    "-mode",
        "tls",       "-seed",   goSeedHex(), "-trust", row.goRefuses ? someoneElse : us->id};
    Started s;
    ASSERT_TRUE(startGo(row.weDial, true, args, s));
    auto r = secureMux(us, trustOnly(row.goRefuses ? s.goID : someoneElse), s.conn, row.weDial, "",
                       pathFor("tcp", s.conn->remoteAddr()));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), row.ours);
    EXPECT_EQ(r.error().code, Code::Protocol);
    std::vector<std::string> rest;
    auto status = s.go->wait(rest);
    ASSERT_TRUE(status.has_value()) << status.error().text();
    EXPECT_EQ(*status, 0) << joined(rest);
    EXPECT_EQ(rest, std::vector<std::string>{row.theirs});
  }
}

}  // namespace
}  // namespace qmr
