// Streams against a scripted raw peer: flow control both ways, deadlines, half-close, reset
// and the close limit; then two of our sessions back to back carrying many streams at once.
#include "core/link/mux_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/link/mux_test_rig.h"
#include "tests/support/conn_checks.h"
#include "tests/support/fails_with.h"

namespace qmr {
namespace {

using MuxStreamTest = MuxRig;
using qmr::testing::FailsWith;

std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = uint8_t(x);
  }
  return v;
}

std::vector<uint8_t> readN(Conn& c, size_t n) {
  std::vector<uint8_t> out(n);
  auto r = readFull(c, out);
  EXPECT_TRUE(r.has_value()) << r.error().text();
  return out;
}

std::vector<uint8_t> dataOf(const std::vector<RawFrame>& frames, uint32_t id) {
  std::vector<uint8_t> out;
  for (auto& f : frames) {
    EXPECT_EQ(f.type, kData);
    EXPECT_EQ(f.id, id);
    out.insert(out.end(), f.body.begin(), f.body.end());
  }
  return out;
}

TEST_F(MuxStreamTest, ReceiveWindowIsGrantedAgainOnceHalfIsRead) {
  start(true);
  auto st = peerOpens(2);
  ASSERT_TRUE(st);
  // The whole initial window in one frame.
  auto first = pattern(kStartWindow, 1);
  send(kData, 0, 2, kStartWindow, first);
  EXPECT_EQ(sync(), std::vector<RawFrame>{});

  clock.advance(quiet().windowGrowTime);  // a reader this slow keeps the window as it is
  auto got = readN(*st, kStartWindow / 2 - 1);
  EXPECT_EQ(sync(), std::vector<RawFrame>{});  // less than half free: no update yet
  auto one = readN(*st, 1);
  got.insert(got.end(), one.begin(), one.end());
  EXPECT_EQ(sync(), std::vector{frame(kWindow, 0, 2, kStartWindow / 2)});

  // Exactly the new grant is accepted.
  auto second = pattern(kStartWindow / 2, 2);
  send(kData, 0, 2, kStartWindow / 2, second);
  sync();
  clock.advance(quiet().windowGrowTime);
  auto rest = readN(*st, kStartWindow / 2 + kStartWindow / 2);
  got.insert(got.end(), rest.begin(), rest.end());
  std::vector<uint8_t> want = first;
  want.insert(want.end(), second.begin(), second.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(st->windowForTest(), kStartWindow);
  EXPECT_FALSE(session->isClosed());
}

TEST_F(MuxStreamTest, WindowDoublesOnlyWhileTheReaderTakesEachGrantSoon) {
  struct Case {
    const char* name;
    Duration perGrant;             // how long the reader takes for each window's worth
    std::vector<uint32_t> grants;  // the window updates, in order, as the peer fills each
  };
  const Duration grow = quiet().windowGrowTime;
  const Case cases[] = {
      {"keeps up", Duration::zero(), {512 << 10, 1 << 20, 2 << 20, 4 << 20, 8 << 20, 8 << 20}},
      {"just in time", grow - 1ns, {512 << 10, 1 << 20, 2 << 20, 4 << 20, 8 << 20, 8 << 20}},
      {"slower", grow, {256 << 10, 256 << 10, 256 << 10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(true);
    auto st = peerOpens(2);
    ASSERT_TRUE(st);
    uint32_t window = kStartWindow;  // what the peer may send now
    std::vector<uint32_t> grants;
    for (size_t i = 0; i < c.grants.size(); i++) {
      auto body = pattern(window, uint32_t(i));
      send(kData, 0, 2, window, body);
      sync();
      EXPECT_LE(st->bufferedForTest(), window);
      clock.advance(c.perGrant);
      EXPECT_EQ(readN(*st, window), body);
      auto f = sync();
      ASSERT_EQ(f.size(), 1u);
      EXPECT_EQ(f[0].type, kWindow);
      grants.push_back(f[0].length);
      window = f[0].length;  // everything was read: the grant is the whole window
    }
    EXPECT_EQ(grants, c.grants);
    EXPECT_EQ(st->windowForTest(), c.grants.back());
    EXPECT_FALSE(session->isClosed());
    session->close();
  }
}

TEST_F(MuxStreamTest, WriteWaitsForTheWindowWithoutEndingTheSession) {
  start(true);
  auto st = weOpen();
  ASSERT_TRUE(st);
  auto data = pattern(300 * 1024, 3);
  Result<> wrote = errTimeout;
  std::jthread writer([&] { wrote = st->write(data); });
  auto frames = sync();
  // Whatever has gone out stays within the initial window; collect until it is all there.
  auto sent = dataOf(frames, 1);
  while (sent.size() < kStartWindow) {
    auto more = dataOf(sync(), 1);
    sent.insert(sent.end(), more.begin(), more.end());
  }
  EXPECT_EQ(sent.size(), kStartWindow);
  for (auto& f : frames) EXPECT_LE(f.body.size(), kMuxMaxDataFrame);

  clock.advance(1h);  // nothing times out while a stream waits for its peer
  EXPECT_EQ(sync(), std::vector<RawFrame>{});
  EXPECT_FALSE(session->isClosed());

  send(kWindow, 0, 1, uint32_t(data.size() - kStartWindow));
  writer.join();
  ASSERT_TRUE(wrote.has_value()) << wrote.error().text();
  auto tail = dataOf(sync(), 1);
  sent.insert(sent.end(), tail.begin(), tail.end());
  EXPECT_EQ(sent, data);
}

TEST_F(MuxStreamTest, DeadlinesTimeOutAndMovingThemWakesTheCall) {
  struct Case {
    const char* name;
    bool write;       // a write waiting for window, else a read waiting for data
    bool moveToPast;  // wake by moving the deadline, else let the clock reach it
  };
  const Case cases[] = {{"read reaches", false, false},
                        {"read moved", false, true},
                        {"write reaches", true, false},
                        {"write moved", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(true);
    auto st = weOpen();
    ASSERT_TRUE(st);
    if (c.write) {
      ASSERT_TRUE(st->write(pattern(kStartWindow, 4)).has_value());  // the window is used up
      sync();
    }
    auto set = [&](Time t) { c.write ? st->setWriteDeadline(t) : st->setReadDeadline(t); };
    set(c.moveToPast ? clock.now() + 1h : clock.now() + 1s);
    Result<> r;
    std::jthread blocked([&] {
      uint8_t b[1] = {0};
      if (c.write) {
        r = st->write(b);
      } else {
        auto n = st->read(b);
        r = n ? Result<>{} : Result<>{n.error()};
      }
    });
    ASSERT_TRUE(eventually([&] { return clock.waiters() == 1; }));
    if (c.moveToPast) {
      set(clock.now());
    } else {
      clock.advance(1s);
    }
    blocked.join();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is(errTimeout)) << r.error().text();
    // A timeout leaves the stream usable once the deadline moves.
    set(kNoDeadline);
    if (c.write) {
      send(kWindow, 0, 1, 1);
      ASSERT_TRUE(st->write("x").has_value());
    } else {
      send(kData, 0, 1, 1, bytesOf("x"));
      EXPECT_EQ(readN(*st, 1), bytesOf("x"));
    }
    session->close();
  }
}

TEST_F(MuxStreamTest, SmallWritesWhileTheConnectionIsBusyLeaveInOrder) {
  start(true, quiet(), 1024);  // a small pipe: a big write stays inside the connection
  auto a = weOpen();
  auto b = weOpen();
  std::jthread big([&] { EXPECT_TRUE(a->write(pattern(64 * 1024, 1)).has_value()); });
  ASSERT_TRUE(eventually([&] { return clock.waiters() == 1; }));  // it holds the write turn
  // A small write queues its frame behind the busy writer; a stream opened now queues its SYN
  // behind that, and its own first write behind the SYN.
  std::jthread one([&] { EXPECT_TRUE(b->write(bytesOf("one")).has_value()); });
  ASSERT_TRUE(eventually([&] { return session->queuedBytesForTest() == 12 + 3; }));
  auto c = session->open();
  ASSERT_TRUE(c.has_value());
  std::jthread two([&] { EXPECT_TRUE((*c)->write(bytesOf("two")).has_value()); });
  ASSERT_TRUE(eventually([&] { return session->queuedBytesForTest() == 12 + 3 + 12 + 12 + 3; }));

  auto frames = sync();
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0], frame(kData, 0, a->id(), 64 * 1024, pattern(64 * 1024, 1)));
  EXPECT_EQ(frames[1], frame(kData, 0, b->id(), 3, bytesOf("one")));
  EXPECT_EQ(frames[2], frame(kWindow, kSyn, (*c)->id(), 0));
  EXPECT_EQ(frames[3], frame(kData, 0, (*c)->id(), 3, bytesOf("two")));
  big.join();
  one.join();
  two.join();
  EXPECT_EQ(session->queuedBytesForTest(), 0u);
}

TEST_F(MuxStreamTest, BytesOfAFrameStillArrivingCanBeRead) {
  start(true);
  auto s = weOpen();
  // The header promises 100 bytes; 40 come, then the connection goes quiet.
  auto body = pattern(100, 2);
  auto first = rawFrameBytes(kData, 0, s->id(), 100, std::span(body).first(40));
  ASSERT_TRUE(peer->sendBytes(first).has_value());
  EXPECT_EQ(readN(*s, 40), std::vector(body.begin(), body.begin() + 40));
  ASSERT_TRUE(peer->sendBytes(std::span(body).subspan(40)).has_value());
  EXPECT_EQ(readN(*s, 60), std::vector(body.begin() + 40, body.end()));
}

// A sleeping reader is woken once per batch the connection gives, not per frame: its bytes
// must still reach it when the batch goes on past its frame and the connection then goes quiet
// in the middle of a header or of another stream's frame.
TEST_F(MuxStreamTest, SleepingReaderGetsItsBytesWhateverFollowsThemInTheBatch) {
  struct Case {
    const char* name;
    size_t tailOfOther;  // bytes of the other stream's frame (12-byte header, 100-byte body)
  };
  const Case cases[] = {
      {"nothing after", 0},
      {"part of a header after", 5},
      {"a header after, its body to come", 12},
      {"part of a body after", 52},
  };
  start(true);
  auto other = weOpen();
  auto otherBody = pattern(100, 9);
  auto otherFrame = rawFrameBytes(kData, 0, other->id(), 100, otherBody);
  size_t otherSent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = weOpen();
    auto body = pattern(300, 3);
    std::vector<uint8_t> got;
    pid_t tid = 0;
    std::atomic<bool> started{false};
    std::thread reader([&] {
      tid = conncheck::threadId();
      started = true;
      got = readN(*s, body.size());
    });
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    ASSERT_TRUE(conncheck::awaitBlocked(tid));
    // One write: the reader's frame, then the start of the other stream's.
    auto batch = rawFrameBytes(kData, 0, s->id(), uint32_t(body.size()), body);
    batch.insert(batch.end(), otherFrame.begin(), otherFrame.begin() + long(c.tailOfOther));
    ASSERT_TRUE(peer->sendBytes(batch).has_value());
    reader.join();
    EXPECT_EQ(got, body);
    // The rest of the other frame completes it, so that each case starts on a frame boundary.
    ASSERT_TRUE(peer->sendBytes(std::span(otherFrame).subspan(c.tailOfOther)).has_value());
    otherSent += otherBody.size();
  }
  std::vector<uint8_t> all;
  for (size_t i = 0; i < otherSent / otherBody.size(); i++) {
    all.insert(all.end(), otherBody.begin(), otherBody.end());
  }
  EXPECT_EQ(readN(*other, otherSent), all);
}

TEST_F(MuxStreamTest, HalfCloseOurs) {
  start(true);
  auto st = weOpen();
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->write("ask").has_value());
  ASSERT_TRUE(st->closeWrite().has_value());
  ASSERT_TRUE(st->closeWrite().has_value());  // once is enough
  EXPECT_EQ(sync(),
            (std::vector{frame(kData, 0, 1, 3, bytesOf("ask")), frame(kWindow, kFin, 1, 0)}));
  auto late = st->write("more");
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error().is(errClosed));

  send(kData, kFin, 1, 6, bytesOf("answer"));  // the reply, with the peer's FIN
  EXPECT_EQ(readN(*st, 6), bytesOf("answer"));
  uint8_t b[1];
  auto end = st->read(b);
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(end.error().is(errEOF));
  sync();
  EXPECT_EQ(session->numStreams(), 0u);  // both FINs: freed
}

TEST_F(MuxStreamTest, HalfCloseThePeers) {
  start(true);
  send(kData, kSyn | kFin, 2, 5, bytesOf("hello"));
  sync();
  auto st = session->accept(clock.now());
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(readN(**st, 5), bytesOf("hello"));
  uint8_t b[1];
  auto end = (*st)->read(b);
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(end.error().is(errEOF));
  ASSERT_TRUE((*st)->write("world").has_value());  // we may still write
  auto frames = sync();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].flags, kAck);
  EXPECT_EQ(frames[1], frame(kData, 0, 2, 5, bytesOf("world")));
  EXPECT_EQ(session->numStreams(), 1u);
  (*st)->close();
  EXPECT_EQ(sync(), std::vector{frame(kWindow, kFin, 2, 0)});
  EXPECT_EQ(session->numStreams(), 0u);
}

TEST_F(MuxStreamTest, CloseStopsReadingAndDropsWhatArrives) {
  start(true);
  auto st = weOpen();
  ASSERT_TRUE(st);
  send(kData, 0, 1, 4, bytesOf("lost"));
  sync();
  st->close();
  st->close();
  EXPECT_EQ(sync(), std::vector{frame(kWindow, kFin, 1, 0)});
  uint8_t b[4];
  auto r = st->read(b);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(errClosed));
  auto w = st->write("x");
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(w.error().is(errClosed));
  auto big = pattern(kStartWindow - 4, 5);  // the rest of the window: dropped, never granted
  send(kData, 0, 1, uint32_t(big.size()), big);
  EXPECT_EQ(sync(), std::vector<RawFrame>{});
  send(kWindow, kFin, 1, 0);
  sync();
  EXPECT_EQ(session->numStreams(), 0u);
}

TEST_F(MuxStreamTest, PeerResetEndsTheStreamAfterItsBufferedBytes) {
  start(true);
  auto st = weOpen();
  ASSERT_TRUE(st);
  Result<size_t> blocked = size_t{0};
  std::vector<uint8_t> first(3);
  std::jthread reader([&] { blocked = st->read(first); });
  send(kData, 0, 1, 3, bytesOf("abc"));
  reader.join();
  ASSERT_TRUE(blocked.has_value());
  send(kData, 0, 1, 3, bytesOf("def"));
  send(kWindow, kRst, 1, 0);
  sync();
  EXPECT_EQ(session->numStreams(), 0u);
  EXPECT_EQ(readN(*st, 3), bytesOf("def"));
  uint8_t b[1];
  auto r = st->read(b);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(errMuxStreamReset));
  EXPECT_THAT(r, FailsWith(Code::Io, "connection reset"));
  auto w = st->write("x");
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(w.error().is(errMuxStreamReset));
  auto c = st->closeWrite();
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().is(errMuxStreamReset));
  st->close();
  EXPECT_EQ(sync(), std::vector<RawFrame>{});  // nothing is sent for a reset stream
  EXPECT_FALSE(session->isClosed());
}

TEST_F(MuxStreamTest, ResetWakesAWriterWaitingForWindow) {
  start(true);
  auto st = weOpen();
  ASSERT_TRUE(st);
  Result<> wrote;
  std::jthread writer([&] { wrote = st->write(pattern(kStartWindow + 1, 6)); });
  size_t got = 0;
  while (got < kStartWindow) got += dataOf(sync(), 1).size();
  send(kWindow, kRst, 1, 0);
  writer.join();
  ASSERT_FALSE(wrote.has_value());
  EXPECT_TRUE(wrote.error().is(errMuxStreamReset));
}

TEST_F(MuxStreamTest, MissingFinIsAnsweredWithResetAfterFiveMinutes) {
  struct Case {
    const char* name;
    bool peerFins;
  };
  const Case cases[] = {{"peer never answers", false}, {"peer finishes in time", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(true);
    auto st = weOpen();
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->closeWrite().has_value());
    EXPECT_EQ(sync(), std::vector{frame(kWindow, kFin, 1, 0)});
    clock.advance(5min - 1ns);
    if (c.peerFins) send(kWindow, kFin, 1, 0);
    EXPECT_EQ(sync(), std::vector<RawFrame>{});
    clock.advance(1ns);
    uint8_t b[1];
    auto r = st->read(b);
    ASSERT_FALSE(r.has_value());
    if (c.peerFins) {
      EXPECT_EQ(sync(), std::vector<RawFrame>{});
      EXPECT_TRUE(r.error().is(errEOF));
    } else {
      EXPECT_EQ(sync(), std::vector{frame(kWindow, kRst, 1, 0)});
      EXPECT_TRUE(r.error().is(errMuxStreamReset));
    }
    EXPECT_EQ(session->numStreams(), 0u);
    EXPECT_FALSE(session->isClosed());
    session->close();
  }
}

TEST(MuxSessionPair, AReaderThatDoesNotReadHoldsTheInitialWindowAndTheWriterWaits) {
  FakeClock clock;
  auto [a, b] = connPair(clock, 256 * 1024);
  HangGuard guard([a = a, b = b] {
    a->close();
    b->close();
  });
  auto client = MuxSession::client(a, quiet());
  auto server = MuxSession::server(b, quiet());
  ASSERT_TRUE(client && server);
  auto out = (*client)->open();
  ASSERT_TRUE(out.has_value());
  auto in = (*server)->accept();
  ASSERT_TRUE(in.has_value());
  const auto data = pattern(2 * kOurWindow, 7);
  std::atomic<bool> done{false};
  std::jthread writer([&] {
    EXPECT_TRUE((*out)->write(data).has_value());
    done = true;
  });
  ASSERT_TRUE(eventually([&] { return (*in)->bufferedForTest() == kStartWindow; }));
  // Both pings are answered after every frame sent before them: had the writer sent beyond
  // the window, the receiving session would have ended.
  ASSERT_TRUE((*client)->ping().has_value());
  ASSERT_TRUE((*server)->ping().has_value());
  EXPECT_EQ((*in)->bufferedForTest(), kStartWindow);
  EXPECT_EQ((*in)->windowForTest(), kStartWindow);
  EXPECT_FALSE(done);
  // A reader that then keeps up (the clock stands still) lets the window grow to its largest.
  EXPECT_EQ(readN(**in, data.size()), data);
  writer.join();
  EXPECT_TRUE(done);
  EXPECT_EQ((*in)->windowForTest(), kOurWindow);
  EXPECT_FALSE(guard.fired());
}

TEST(MuxSessionPair, ManyStreamsBothWaysAtOnce) {
  struct Case {
    const char* name;
    uint32_t window;
    size_t bytes;  // per stream and direction
  };
  const Case cases[] = {{"initial window", kStartWindow, 1 << 20},
                        {"8 MiB window", kOurWindow, 3 << 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    auto [a, b] = connPair(clock, 256 * 1024);
    HangGuard guard([a = a, b = b] {
      a->close();
      b->close();
    });
    MuxSettings s = quiet();
    s.maxStreamWindow = c.window;
    auto client = MuxSession::client(a, s);
    auto server = MuxSession::server(b, s);
    ASSERT_TRUE(client && server);
    constexpr int kStreams = 16;
    std::atomic<int> good{0};
    // Both directions of every stream carry data at the same time: each side writes its
    // pattern from one thread while it reads and checks the other's.
    auto exchange = [&](MuxStream& st, uint32_t mine, uint32_t theirs) {
      std::jthread w([&] {
        EXPECT_TRUE(st.write(pattern(c.bytes, mine)).has_value());
        EXPECT_TRUE(st.closeWrite().has_value());
      });
      auto got = readN(st, c.bytes);
      uint8_t x[1];
      auto end = st.read(x);
      EXPECT_TRUE(!end && end.error().is(errEOF));
      w.join();
      st.close();
      if (got == pattern(c.bytes, theirs)) good++;
    };
    std::vector<std::jthread> tasks;
    for (int i = 0; i < kStreams; i++) {
      tasks.emplace_back([&, i] {
        auto st = (*client)->open();
        ASSERT_TRUE(st.has_value());
        uint8_t who = uint8_t(i);
        ASSERT_TRUE((*st)->write(std::span(&who, 1)).has_value());  // tells the acceptor
        exchange(**st, 100 + i, 200 + i);
      });
    }
    for (int i = 0; i < kStreams; i++) {
      auto st = (*server)->accept();
      ASSERT_TRUE(st.has_value());
      tasks.emplace_back([&, st = *st] {
        auto who = readN(*st, 1);
        exchange(*st, 200 + who[0], 100 + who[0]);
      });
    }
    tasks.clear();
    EXPECT_EQ(good, 2 * kStreams);
    // Each ping's answer comes after every frame the other side sent before it.
    ASSERT_TRUE((*client)->ping().has_value());
    ASSERT_TRUE((*server)->ping().has_value());
    EXPECT_EQ((*client)->numStreams(), 0u);
    EXPECT_EQ((*server)->numStreams(), 0u);
    EXPECT_FALSE(guard.fired());
  }
}

}  // namespace
}  // namespace qmr
