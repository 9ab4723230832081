// The reading role on the real clock: a stream reader without a deadline reads the connection
// itself (mux_core.h). A scripted raw peer on an in-process connection sends the frames.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/link/mux_error.h"
#include "core/link/mux_session.h"
#include "tests/support/conn_pair.h"
#include "tests/support/hang_guard.h"
#include "tests/support/mux_raw_peer.h"

namespace qmr {
namespace {

using namespace std::chrono_literals;  // NOLINT: test code

constexpr uint32_t kStartWindow = 256 * 1024;

std::vector<uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

// Reads `n` bytes of `s` on a thread of its own.
struct Reading {
  Reading(std::shared_ptr<MuxStream> s, size_t n) : buf(n) {
    thread = std::jthread([this, s] { r = readFull(*s, buf); });
  }
  std::string text() {
    thread.join();
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return {buf.begin(), buf.end()};
  }
  Error error() {
    thread.join();
    EXPECT_FALSE(r.has_value());
    return r ? Error{} : r.error();
  }
  std::vector<uint8_t> buf;
  Result<> r;
  std::jthread thread;  // last: joined before the fields above go
};

class MuxReadRoleTest : public ::testing::Test {
 public:
  void SetUp() override {
    auto [a, b] = connPair(realClock(), 1 << 20);
    theirs = b;
    peer = std::make_unique<MuxRawPeer>(theirs);
    MuxSettings s;
    s.keepAlive = false;
    auto r = MuxSession::client(a, s);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    session = *r;
    guard = std::make_unique<HangGuard>([c = theirs] { c->close(); });
  }
  void TearDown() override {
    session->close();
    EXPECT_FALSE(guard->fired()) << "the test hung";
    guard.reset();
  }

  void send(uint8_t type, uint16_t flags, uint32_t id, std::string_view body) {
    auto r = peer->send(type, flags, id, uint32_t(body.size()), bytesOf(body));
    ASSERT_TRUE(r.has_value()) << r.error().text();
  }
  std::vector<RawFrame> sync() {
    auto r = peer->sync();
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return r ? *r : std::vector<RawFrame>{};
  }
  // A stream we open, acknowledged by the peer.
  std::shared_ptr<MuxStream> weOpen() {
    auto s = session->open();
    EXPECT_TRUE(s.has_value());
    if (!s) return nullptr;
    send(raw::kWindow, raw::kAck, (*s)->id(), "");
    sync();
    return *s;
  }
  // Waits until the reader of `s`, waiting for bytes, holds the reading role: the reader
  // thread hands it over before its next read of the connection, which a ping provokes.
  bool roleWith(const MuxStream& s) {
    return eventually([&] {
             return session->seekersForTest() > 0 || session->readingStreamForTest() == s.id();
           }) &&
           eventually([&] {
             if (session->readingStreamForTest() == s.id()) return true;
             sync();
             return false;
           });
  }

  std::shared_ptr<Conn> theirs;
  std::unique_ptr<MuxRawPeer> peer;
  std::shared_ptr<MuxSession> session;
  std::unique_ptr<HangGuard> guard;
};

TEST_F(MuxReadRoleTest, AHolderDeliversOtherStreamsFramesInOrder) {
  auto a = weOpen();
  auto b = weOpen();
  Reading ra(a, 1);
  ASSERT_TRUE(roleWith(*a));
  for (const char* piece : {"b1", "b2", "b3"}) send(raw::kData, 0, b->id(), piece);
  send(raw::kData, 0, a->id(), "a");
  EXPECT_EQ(ra.text(), "a");
  Reading rb(b, 6);
  EXPECT_EQ(rb.text(), "b1b2b3");
  // The peer is still answered: pings go on after the holder left.
  EXPECT_EQ(sync(), std::vector<RawFrame>{});
}

TEST_F(MuxReadRoleTest, TheRolePassesOnWhenItsStreamGetsData) {
  auto a = weOpen();
  auto b = weOpen();
  auto c = weOpen();
  Reading ra(a, 1);
  ASSERT_TRUE(roleWith(*a));
  Reading rb(b, 6);
  ASSERT_TRUE(eventually([&] { return session->seekersForTest() == 1; }));
  send(raw::kData, 0, b->id(), "b1");  // wakes b's reader, which waits again for the rest
  send(raw::kData, 0, c->id(), "c1");
  ASSERT_TRUE(eventually([&] { return session->seekersForTest() == 1; }));
  send(raw::kData, 0, a->id(), "a");
  EXPECT_EQ(ra.text(), "a");
  // a's reader leaves with its byte and hands the role to b's, which reads what follows.
  ASSERT_TRUE(eventually([&] { return session->readingStreamForTest() == b->id(); }));
  for (const char* piece : {"c2", "b2", "c3", "b3", "c4"}) {
    send(raw::kData, 0, piece[0] == 'b' ? b->id() : c->id(), piece);
  }
  EXPECT_EQ(rb.text(), "b1b2b3");
  Reading rc(c, 8);
  EXPECT_EQ(rc.text(), "c1c2c3c4");
  EXPECT_EQ(session->seekersForTest(), 0u);
}

TEST_F(MuxReadRoleTest, NoDeadlockWhenEveryStreamWaits) {
  constexpr int kCount = 8;
  constexpr int kRounds = 200;
  std::vector<std::shared_ptr<MuxStream>> streams;
  for (int i = 0; i < kCount; i++) streams.push_back(weOpen());
  std::vector<std::unique_ptr<Reading>> readings;
  for (auto& s : streams) readings.push_back(std::make_unique<Reading>(s, kRounds * 4));
  std::string want;
  for (int round = 0; round < kRounds; round++) {
    std::string piece = std::to_string(1000 + round);
    want += piece;
    // Each round in another order, so the holder's own stream comes anywhere in a batch.
    for (int k = 0; k < kCount; k++) {
      send(raw::kData, 0, streams[size_t((k * 3 + round) % kCount)]->id(), piece);
    }
  }
  for (auto& r : readings) EXPECT_EQ(r->text(), want);
}

TEST_F(MuxReadRoleTest, AConnectionErrorReachesEveryWaiter) {
  for (bool streamHolds : {true, false}) {
    SCOPED_TRACE(streamHolds ? "a stream reader holds the role" : "the reader thread holds it");
    TearDown();
    SetUp();
    auto a = weOpen();
    auto b = weOpen();
    auto c = weOpen();
    auto d = weOpen();
    Time far = realClock().now() + 1h;
    c->setReadDeadline(far);
    if (!streamHolds) {
      a->setReadDeadline(far);
      b->setReadDeadline(far);
    }
    Reading ra(a, 1);
    if (streamHolds) {
      ASSERT_TRUE(roleWith(*a));
    }
    Reading rb(b, 1);
    Reading rc(c, 1);
    Result<> wrote;
    Result<std::shared_ptr<MuxStream>> accepted = errTimeout;
    Result<Duration> pinged = Duration{};
    {
      std::vector<std::jthread> blocked;
      blocked.emplace_back([&] { wrote = d->write(std::vector<uint8_t>(kStartWindow + 1, 0)); });
      blocked.emplace_back([&] { accepted = session->accept(far); });
      blocked.emplace_back([&] { pinged = session->ping(far); });
      if (streamHolds) {
        ASSERT_TRUE(eventually([&] { return session->seekersForTest() == 1; }));
        EXPECT_EQ(session->readingStreamForTest(), a->id());
      }
      // The write's first frame and the ping are out, so that no write of ours can be the
      // first to notice the end.
      bool data = false, ping = false;
      while (!data || !ping) {
        auto f = peer->read();
        ASSERT_TRUE(f.has_value()) << f.error().text();
        data = data || (f->type == raw::kData && f->id == d->id());
        ping = ping || f->type == raw::kPing;
      }
      theirs->close();
    }
    std::vector<Error> errors = {ra.error(), rb.error(), rc.error()};
    errors.push_back(wrote ? Error{} : wrote.error());
    errors.push_back(accepted ? Error{} : accepted.error());
    errors.push_back(pinged ? Error{} : pinged.error());
    for (const Error& e : errors) {
      EXPECT_TRUE(e.is(errMuxSessionShutdown)) << e.text();
      EXPECT_TRUE(e.is(errMuxPeerClosed)) << e.text();
    }
    EXPECT_TRUE(session->waitDone());
  }
}

TEST_F(MuxReadRoleTest, ACallOnTheHoldersStreamReachesItInTheConnection) {
  struct Case {
    const char* name;
    std::function<void(MuxStream&)> act;
    const Error* want;
  };
  const Case cases[] = {
      {"close", [](MuxStream& s) { s.close(); }, &errClosed},
      {"read deadline", [](MuxStream& s) { s.setReadDeadline(realClock().now() + 20ms); },
       &errTimeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = weOpen();
    auto b = weOpen();
    Reading ra(a, 1);
    ASSERT_TRUE(roleWith(*a));
    c.act(*a);
    Error e = ra.error();
    EXPECT_TRUE(e.is(*c.want)) << e.text();
    // The session goes on: b's bytes and the peer's pings are read.
    send(raw::kData, 0, b->id(), "b");
    Reading rb(b, 1);
    EXPECT_EQ(rb.text(), "b");
    sync();
    EXPECT_FALSE(session->isClosed());
  }
}

}  // namespace
}  // namespace qmr
