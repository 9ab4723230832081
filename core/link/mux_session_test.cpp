// A session against a scripted raw peer on an in-process connection, with time on a
// FakeClock: opening, accepting, the backlog, GoAway, pings, the time limits, bad frames
// and what a session's end does to every waiting call.
#include "core/link/mux_session.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <thread>

#include "core/link/mux_error.h"
#include "core/link/mux_test_rig.h"
#include "tests/support/fails_with.h"

namespace qmr {
namespace {

using MuxSessionTest = MuxRig;
using qmr::testing::FailsWith;

// Fixes the default values, then breaks one field at a time and expects the message that belongs
// to that field. All other fields keep their valid defaults, so no second fault can be reported in
// its place.
TEST(MuxSettings, DefaultsAndChecks) {
  MuxSettings d;
  EXPECT_EQ(d.acceptBacklog, 256u);
  EXPECT_TRUE(d.keepAlive);
  EXPECT_EQ(d.keepAliveInterval, 15s);
  EXPECT_EQ(d.connectionWriteTimeout, 30s);
  EXPECT_EQ(d.maxStreamWindow, 8388608u);
  EXPECT_EQ(d.windowGrowTime, 1ms);
  EXPECT_EQ(d.streamOpenTimeout, 20s);
  EXPECT_EQ(d.streamCloseTimeout, 5min);

  struct Case {
    std::function<void(MuxSettings&)> change;
    const char* message;
  };
  // The window case sits one byte under its limit: 262144 is 256 KiB, so 262143 must fail. Zero is
  // refused for the backlog and the time limits, while the grow time is only refused below zero.
  const Case cases[] = {
      {[](MuxSettings& s) { s.acceptBacklog = 0; }, "backlog must be positive"},
      {[](MuxSettings& s) { s.keepAliveInterval = 0s; }, "keep-alive interval must be positive"},
      {[](MuxSettings& s) { s.connectionWriteTimeout = -1s; },
       "connection write timeout must be positive"},
      {[](MuxSettings& s) { s.streamOpenTimeout = 0s; }, "stream open timeout must be positive"},
      {[](MuxSettings& s) { s.streamCloseTimeout = 0s; }, "stream close timeout must be positive"},
      {[](MuxSettings& s) { s.maxStreamWindow = 262143; },
       "stream window must be at least 262144 bytes"},
      {[](MuxSettings& s) { s.windowGrowTime = -1ns; }, "window grow time must not be negative"},
  };
  FakeClock clock;
  for (const auto& c : cases) {
    MuxSettings s;
    c.change(s);
    auto [a, b] = connPair(clock);
    // server() checks the settings before it builds a session, so these cases start no reader or
    // writer thread and there is nothing to close.
    auto r = MuxSession::server(a, s);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().code, Code::Invalid);
    EXPECT_EQ(r.error().message, c.message);
  }
}

// Role and largest window vary between the cases while the SYN frame must stay the same apart from
// its ID. In the third case the largest window equals the starting one, so there is no room to
// grow at all.
TEST_F(MuxSessionTest, OpenSendsSynWithTheInitialWindowAndIdsOfOurParity) {
  struct Case {
    bool client;
    uint32_t window;
    std::vector<uint32_t> ids;
  };
  const Case cases[] = {
      {true, kOurWindow, {1, 3, 5}},
      {false, kOurWindow, {2, 4, 6}},
      {true, kStartWindow, {1, 3}},
  };
  for (const auto& c : cases) {
    MuxSettings s = quiet();
    s.maxStreamWindow = c.window;
    start(c.client, s);
    std::vector<RawFrame> want;
    for (uint32_t id : c.ids) {
      auto st = session->open();
      ASSERT_TRUE(st.has_value());
      EXPECT_EQ((*st)->id(), id);
      // Whatever the largest window, a stream starts at the initial one: a zero delta.
      want.push_back(frame(kWindow, kSyn, id, 0));
    }
    EXPECT_EQ(sync(), want);
    // A stream counts from the moment it is opened: none of these has been acknowledged by the
    // peer yet.
    EXPECT_EQ(session->numStreams(), c.ids.size());
    session->close();
  }
}

TEST_F(MuxSessionTest, AcceptAcknowledgesWithTheInitialWindow) {
  start(true);
  send(kWindow, kSyn, 2, 0);
  send(kData, kSyn, 4, 3, bytesOf("abc"));     // a SYN may come on a Data frame
  EXPECT_EQ(sync(), std::vector<RawFrame>{});  // nothing until accepted
  // The deadline is the current fake time, so accept() may take only what is already queued. The
  // sync() above makes sure both SYNs have been read by then; the third accept() below finds
  // nothing and times out without the clock moving.
  auto a = session->accept(clock.now());
  auto b = session->accept(clock.now());
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ((*a)->id(), 2u);
  EXPECT_EQ((*b)->id(), 4u);
  // Buffered bytes count as held, so the 3 already sent grant nothing back: what the peer
  // may have outstanding is the initial window in all.
  EXPECT_EQ(sync(), (std::vector{frame(kWindow, kAck, 2, 0), frame(kWindow, kAck, 4, 0)}));
  auto none = session->accept(clock.now());
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().is(errTimeout));
}

// The IDs are 2 * i, so the 257th SYN is for stream 514, and that one alone is reset. It leaves no
// trace in numStreams(), which stays at 256. Accepting one stream frees one place, which stream
// 516 then takes.
TEST_F(MuxSessionTest, BacklogRefusesTheStreamBeyondIt) {
  start(true);
  for (uint32_t i = 1; i <= 257; i++) send(kWindow, kSyn, 2 * i, 0);
  EXPECT_EQ(sync(), std::vector{frame(kWindow, kRst, 514, 0)});
  EXPECT_EQ(session->numStreams(), 256u);

  auto first = session->accept(clock.now());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)->id(), 2u);
  send(kWindow, kSyn, 516, 0);  // room again for one
  auto seen = sync();
  ASSERT_EQ(seen.size(), 1u);  // the ACK of stream 2, no RST
  EXPECT_EQ(seen[0].flags, kAck);
  // Streams 4 to 512 are the 255 still queued from the first burst. They must come out in order of
  // arrival, with 516 behind them although it was let in after a refusal.
  for (uint32_t id = 4; id <= 512; id += 2) {
    auto s = session->accept(clock.now());
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ((*s)->id(), id);
  }
  auto last = session->accept(clock.now());
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ((*last)->id(), 516u);
}

// A reset must free a place in the backlog just as an ACK does, or an opener could stay blocked
// behind a stream that no longer exists.
TEST_F(MuxSessionTest, OpenBlocksWhileTheBacklogAwaitsAck) {
  struct Case {
    const char* name;
    uint16_t answer;  // what the peer sends for stream 1
  };
  const Case cases[] = {{"ack", kAck}, {"reset", kRst}};
  for (const auto& c : cases) {
    start(true);
    std::vector<std::shared_ptr<MuxStream>> open;
    for (int i = 0; i < 256; i++) {
      auto s = session->open();
      ASSERT_TRUE(s.has_value());
      open.push_back(*s);
    }
    // Starts out as an error, so the check after the join can only pass if open() really returned
    // a stream.
    Result<std::shared_ptr<MuxStream>> late = errTimeout;
    std::jthread opener([&] { late = session->open(); });
    EXPECT_EQ(sync().size(), 256u) << c.name;  // the 257th SYN has not gone out
    send(kWindow, c.answer, 1, 0);
    // The join comes before `late` is read, since the other thread writes it. The 256 earlier
    // streams took the odd IDs 1 to 511, so this one gets 2 * 256 + 1 = 513.
    opener.join();
    ASSERT_TRUE(late.has_value()) << c.name;
    EXPECT_EQ((*late)->id(), 513u);
    EXPECT_EQ(sync(), std::vector{frame(kWindow, kSyn, 513, 0)});
    session->close();
  }
}

TEST_F(MuxSessionTest, StreamIdsRunOut) {
  start(true);
  // The next ID becomes 4294967295 - 2 = 4294967293, which is odd and so fits a client. Two
  // further on is 4294967295, the largest 32-bit value; it is refused rather than used, so the
  // counter never wraps round to small IDs.
  session->setNextStreamIdForTest(std::numeric_limits<uint32_t>::max() - 2);
  auto last = session->open();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ((*last)->id(), 4294967293u);
  auto none = session->open();
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().is(errMuxStreamsExhausted));
  EXPECT_THAT(none, FailsWith(Code::Unavailable, "streams exhausted"));
  // Running out of IDs fails the one call only; the session and its open streams go on.
  EXPECT_FALSE(session->isClosed());
}

// Steps the clock to 1 ns short of 20 s after the open, then onto the limit itself: 10 s, then 10
// s - 1 ns, then 1 ns. An ACK or a reset at 10 s must both call the time limit off.
TEST_F(MuxSessionTest, UnacknowledgedOpenEndsTheSessionAfterTwentySeconds) {
  struct Case {
    const char* name;
    uint16_t answer;  // 0: none
    bool ends;
  };
  const Case cases[] = {{"no answer", 0, true}, {"ack", kAck, false}, {"reset", kRst, false}};
  for (const auto& c : cases) {
    start(true);
    // The returned stream is a temporary and is dropped at once; the time limit runs all the same.
    ASSERT_TRUE(session->open().has_value());
    clock.advance(10s);
    if (c.answer != 0) send(kWindow, c.answer, 1, 0);
    // Makes sure the session has taken in the answer before the clock moves on; otherwise the
    // limit could pass first.
    sync();
    clock.advance(10s - 1ns);
    EXPECT_FALSE(session->isClosed()) << c.name;
    clock.advance(1ns);
    if (c.ends) {
      expectEndedWith(errMuxOpenTimeout);
      EXPECT_EQ(session->err().text(), "session shutdown: stream open timeout");
      EXPECT_EQ(session->err().code, Code::Timeout);
    } else {
      // A round trip with the peer after the limit gives a wrongly triggered end time to show
      // before isClosed() is asked.
      EXPECT_TRUE(peer->sync().has_value()) << c.name;
      EXPECT_FALSE(session->isClosed()) << c.name;
    }
    session->close();
  }
}

TEST_F(MuxSessionTest, KeepAlivePingsAndEndsWhenUnanswered) {
  // Passes the plain defaults, because this test depends on keep-alive being on with its 15 s
  // interval and on the 30 s limit for an answer.
  start(true, MuxSettings{});
  clock.advance(15s - 1ns);
  EXPECT_EQ(sync(), std::vector<RawFrame>{});
  clock.advance(1ns);
  auto first = sync();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].type, kPing);
  EXPECT_EQ(first[0].flags, kSyn);
  EXPECT_EQ(first[0].id, 0u);
  send(kPing, kAck, 0, first[0].length);
  sync();

  clock.advance(15s);  // the next one, 15 s after the answer
  auto second = sync();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].type, kPing);
  // Each keep-alive carries a new value, so an answer to the first ping cannot be taken for an
  // answer to the second.
  EXPECT_NE(second[0].length, first[0].length);
  clock.advance(30s - 1ns);
  EXPECT_FALSE(session->isClosed());
  clock.advance(1ns);
  expectEndedWith(errMuxKeepAliveTimeout);
  EXPECT_EQ(session->err().text(), "session shutdown: keepalive timeout");
  EXPECT_EQ(session->err().code, Code::Timeout);
}

// A ping's value travels in the length field, but no body follows it. With 0xffffffff the reader
// must not wait for 4 GiB of data, and 0 must be answered like any other value.
TEST_F(MuxSessionTest, AnswersPingsWithTheirValue) {
  start(false);
  for (uint32_t v : {0u, 1u, 0x80000000u, 0xffffffffu}) {
    send(kPing, kSyn, 0, v);
    auto f = peer->read();
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(*f, frame(kPing, kAck, 0, v));
  }
}

TEST_F(MuxSessionTest, APingFloodIsAnsweredInOrderUnderBackpressure) {
  start(true, quiet(), 4096);
  constexpr uint32_t kPings = 3000;  // answers far beyond the control queue's bound
  // The pings go out in one write of 3000 * 12 = 36000 bytes, and the answers take as many again,
  // against the 4096 the connection is started with. Neither direction can finish until the peer
  // starts reading.
  std::vector<uint8_t> wire;
  for (uint32_t v = 0; v < kPings; v++) {
    auto f = rawFrameBytes(kPing, kSyn, 0, v);
    wire.insert(wire.end(), f.begin(), f.end());
  }
  std::jthread flood([&] { EXPECT_TRUE(peer->sendBytes(wire).has_value()); });
  // Nobody reads our answers yet: our writer sticks in the connection, the reader stops at
  // the queue's bound, and the flood stops in its own connection.
  ASSERT_TRUE(eventually([&] { return clock.waiters() == 1; }));
  // Each answer read makes room for the writer, which lets the reader go on and the flood with it.
  // Values must come back as 0, 1, 2 and so on: a lost, doubled or reordered answer fails at its
  // own index.
  for (uint32_t v = 0; v < kPings; v++) {
    auto f = peer->read();
    ASSERT_TRUE(f.has_value()) << f.error().text();
    ASSERT_EQ(*f, frame(kPing, kAck, 0, v));
  }
  flood.join();
  EXPECT_FALSE(session->isClosed());
}

TEST_F(MuxSessionTest, PingMeasuresTheRoundTripOrTimesOut) {
  start(true);
  Result<Duration> rtt = errClosed;
  std::jthread pinger([&] { rtt = session->ping(); });
  // Reading the request first proves that the ping is under way. If the clock were moved before
  // that, the 5 ms could fall ahead of the ping's start and the round trip would measure 0.
  auto req = peer->read();
  ASSERT_TRUE(req.has_value());
  ASSERT_EQ(req->type, kPing);
  clock.advance(5ms);
  send(kPing, kAck, 0, req->length);
  pinger.join();
  ASSERT_TRUE(rtt.has_value()) << rtt.error().text();
  EXPECT_EQ(*rtt, 5ms);

  // `rtt` still holds the 5 ms from above, so the failure checked below must come from this second
  // call. It gives no deadline of its own and is bounded by the 30 s connectionWriteTimeout.
  std::jthread unanswered([&] { rtt = session->ping(); });
  ASSERT_TRUE(peer->read().has_value());
  clock.advance(30s);
  unanswered.join();
  ASSERT_FALSE(rtt.has_value());
  EXPECT_TRUE(rtt.error().is(errTimeout));
  EXPECT_FALSE(session->isClosed());  // a user's ping does not judge the session
}

TEST_F(MuxSessionTest, StuckConnectionWriteEndsTheSession) {
  MuxSettings s = quiet();
  // The stream is never acknowledged, and the default open limit of 20 s would end the session
  // before the 30 s write limit under test.
  s.streamOpenTimeout = 1h;
  start(true, s, 1024);
  auto st = session->open();
  ASSERT_TRUE(st.has_value());
  Result<> wrote;
  // 64 KiB is well inside the stream's 256 KiB starting window, so it is the connection that holds
  // this write up and not flow control.
  std::jthread writer([&] { wrote = (*st)->write(std::vector<uint8_t>(64 * 1024, 1)); });
  ASSERT_TRUE(eventually([&] { return clock.waiters() == 1; }));  // inside the connection
  clock.advance(30s - 1ns);
  EXPECT_FALSE(session->isClosed());
  clock.advance(1ns);
  writer.join();
  ASSERT_FALSE(wrote.has_value());
  EXPECT_TRUE(wrote.error().is(errMuxWriteTimeout)) << wrote.error().text();
  expectEndedWith(errMuxWriteTimeout);
  EXPECT_EQ(session->err().text(), "session shutdown: connection write timeout: i/o timeout");
  EXPECT_EQ(session->err().code, Code::Timeout);
}

TEST_F(MuxSessionTest, CloseNeverWaitsOnThePeer) {
  start(true, quiet(), 1024);
  auto st = session->open();
  ASSERT_TRUE(st.has_value());
  Result<> wrote;
  std::jthread writer([&] { wrote = (*st)->write(std::vector<uint8_t>(64 * 1024, 1)); });
  ASSERT_TRUE(eventually([&] { return clock.waiters() == 1; }));  // stuck: nobody reads
  // The fake clock is not moved here, so a close() that waited for the 30 s write limit would
  // never return. Closing the connection is what frees the stuck writer.
  session->close();
  writer.join();
  ASSERT_FALSE(wrote.has_value());
  EXPECT_TRUE(wrote.error().is(errMuxSessionShutdown));
  // The error matches both the general shutdown and its cause, because one wraps the other.
  EXPECT_TRUE(wrote.error().is(errClosed));
  // Ended streams are given up even though `st` still refers to one.
  EXPECT_EQ(session->numStreams(), 0u);
}

TEST_F(MuxSessionTest, GoAwayNormalStopsOpensOnly) {
  start(true);
  auto st = weOpen();
  ASSERT_TRUE(st);
  send(kGoAway, 0, 0, 0);
  // The GoAway must have been read before open() is tried, or the open could still succeed.
  sync();
  auto refused = session->open();
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is(errMuxRemoteGoAway));
  EXPECT_EQ(refused.error().code, Code::Unavailable);
  EXPECT_EQ(refused.error().message, "remote end is not accepting connections");

  // Data in both directions shows that the stream opened earlier is untouched by the GoAway.
  send(kData, 0, 1, 2, bytesOf("hi"));
  uint8_t buf[2];
  ASSERT_TRUE(readFull(*st, buf).has_value());
  ASSERT_TRUE(st->write("yo").has_value());
  EXPECT_EQ(sync(), std::vector{frame(kData, 0, 1, 2, bytesOf("yo"))});
  EXPECT_FALSE(session->isClosed());
}

TEST_F(MuxSessionTest, OurGoAwayRefusesNewStreams) {
  // We are the server here, so our stream gets ID 2 and the peer's new one uses the odd ID 1.
  start(false);
  auto st = weOpen();
  ASSERT_TRUE(st);
  ASSERT_TRUE(session->goAway().has_value());
  EXPECT_EQ(sync(), std::vector{frame(kGoAway, 0, 0, 0)});
  send(kWindow, kSyn, 1, 0);
  // The 3 body bytes must be taken off the connection even though the stream is refused; otherwise
  // the next header would be read starting at "abc".
  send(kData, 0, 1, 3, bytesOf("abc"));  // skipped with its stream
  EXPECT_EQ(sync(), std::vector{frame(kWindow, kRst, 1, 0)});
  EXPECT_FALSE(session->accept(clock.now()).has_value());
  ASSERT_TRUE(st->write("still").has_value());  // streams already open go on
  EXPECT_EQ(sync(), std::vector{frame(kData, 0, 2, 5, bytesOf("still"))});
  EXPECT_TRUE(session->open().has_value());  // and we may still open
}

TEST_F(MuxSessionTest, GoAwayWithAnErrorEndsTheSession) {
  struct Case {
    uint32_t code;
    const Error* reason;
    const char* text;
  };
  // Code 7 stands for a value without a meaning of its own: it still ends the session, with the
  // general error.
  const Case cases[] = {
      {1, &errMuxRemoteProtocol, "session shutdown: yamux protocol error"},
      {2, &errMuxRemoteInternal, "session shutdown: remote yamux internal error"},
      {7, &errMuxRemoteGoAwayCode, "session shutdown: unexpected go away received"},
  };
  for (const auto& c : cases) {
    start(true);
    send(kGoAway, 0, 0, c.code);
    expectEndedWith(*c.reason);
    EXPECT_EQ(session->err().text(), c.text);
    EXPECT_EQ(session->err().code, c.reason->code);
    session->close();
  }
}

// Each case gets a fresh client session in which the peer has opened stream 2; the duplicate SYN
// and the window cases rely on that stream. A fault in version or type ends the session silently,
// while a breach of the stream rules is answered with GoAway first.
TEST_F(MuxSessionTest, BadFramesEndTheSession) {
  struct Case {
    const char* name;
    std::vector<uint8_t> wire;
    bool closeAfter;  // the peer ends its side after the bytes (truncation)
    bool goAway;      // we answer with GoAway "protocol error" first
    const Error* reason;
  };
  // Sends a header without a body, whatever length it claims. The window cases claim 262145 bytes
  // and send none, so they must be refused on the header alone.
  auto hdr = [](uint8_t type, uint16_t flags, uint32_t id, uint32_t length) {
    return rawFrameBytes(type, flags, id, length);
  };
  // Keeps the first n bytes. A cut at 5 ends inside the 12-byte header; a cut at 15 leaves the
  // header and 3 of the 10 body bytes.
  auto cut = [](std::vector<uint8_t> v, size_t n) {
    v.resize(n);
    return v;
  };
  // In the last case the window already stands at 262144, so adding 0xffffffff goes past what 32
  // bits can hold.
  const Case cases[] = {
      {"version 1", rawFrameBytes(kPing, kSyn, 0, 1, {}, 1), false, false, &errMuxBadVersion},
      {"type 4", hdr(4, 0, 2, 0), false, false, &errMuxBadType},
      {"truncated header", cut(hdr(kData, 0, 2, 0), 5), true, false, &errUnexpectedEOF},
      {"truncated body", cut(rawFrameBytes(kData, 0, 2, 10, bytesOf("0123456789")), 15), true,
       false, &errUnexpectedEOF},
      {"data over the granted window", hdr(kData, 0, 2, kStartWindow + 1), false, true,
       &errMuxWindowExceeded},
      {"data over the initial window", hdr(kData, kSyn, 4, kStartWindow + 1), false, true,
       &errMuxWindowExceeded},
      {"SYN of an existing stream", hdr(kWindow, kSyn, 2, 0), false, true, &errMuxDuplicateStream},
      {"SYN of our parity", hdr(kWindow, kSyn, 3, 0), false, true, &errMuxBadStreamId},
      {"SYN of stream 0", hdr(kData, kSyn, 0, 0), false, true, &errMuxBadStreamId},
      {"data on stream 0", hdr(kData, 0, 0, 1), false, true, &errMuxBadStreamId},
      {"window beyond 2^32-1", hdr(kWindow, 0, 2, 0xffffffff), false, true, &errMuxWindowOverflow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(true);
    auto st = peerOpens(2);
    ASSERT_TRUE(peer->sendBytes(c.wire).has_value());
    if (c.closeAfter) theirs->close();
    expectEndedWith(*c.reason);
    EXPECT_EQ(session->err().code, c.reason->code);
    // Where the peer has closed its own side there is nothing left to read from, so the reply is
    // checked in the other cases only. Reading until the end of the connection also shows that
    // nothing follows the GoAway.
    if (!c.closeAfter) {
      std::vector<RawFrame> got;
      Result<RawFrame> f;
      while ((f = peer->read())) got.push_back(*f);
      EXPECT_TRUE(f.error().is(errEOF)) << f.error().text();  // then we closed the connection
      if (c.goAway) {
        EXPECT_EQ(got, std::vector{frame(kGoAway, 0, 0, 1)});
      } else {
        EXPECT_EQ(got, std::vector<RawFrame>{});
      }
    }
    session->close();
  }
}

// Late frames for a stream that is gone are normal, so they must be dropped without a reply and
// without ending the session. Their bodies still have to be consumed exactly: "kept" comes last
// and arrives whole only if every header before it was found at the right place.
TEST_F(MuxSessionTest, FramesForUnknownOrResetStreamsAreSkipped) {
  start(true);
  auto gone = weOpen();
  ASSERT_TRUE(gone);
  send(kWindow, kRst, 1, 0);
  sync();
  auto kept = peerOpens(2);
  ASSERT_TRUE(kept);

  // 1 MiB is four times the starting window. On a known stream that would break the protocol, but
  // an unknown stream has no window to exceed.
  std::vector<uint8_t> big(1 << 20, 9);
  send(kData, 0, 1, 5, bytesOf("reset"));        // the stream we reset
  send(kData, 0, 6, uint32_t(big.size()), big);  // never opened; far beyond any window
  send(kData, 0, 5, 3, bytesOf("odd"));          // our parity, never opened
  send(kWindow, 0, 8, 1000);
  send(kData, kFin, 10, 0);
  send(kWindow, kRst, 12, 0);
  send(kData, 0, 2, 4, bytesOf("kept"));
  EXPECT_EQ(sync(), std::vector<RawFrame>{});
  EXPECT_FALSE(session->isClosed());
  EXPECT_EQ(session->numStreams(), 1u);
  uint8_t buf[4];
  ASSERT_TRUE(readFull(*kept, buf).has_value());
  EXPECT_EQ(std::string(buf, buf + 4), "kept");
}

// Blocks one call of each kind, ends the session in four ways, and expects all five calls to
// return the shutdown error wrapping that way's reason.
TEST_F(MuxSessionTest, SessionEndWakesEveryBlockedCall) {
  struct Case {
    const char* name;
    std::function<void(MuxRig&)> end;
    const Error* reason;
  };
  const Case cases[] = {
      {"closed here", [](MuxRig& t) { t.session->close(); }, &errClosed},
      {"connection ends",
       [](MuxRig& t) {
         t.sync();  // all we wrote is out: no write of ours can be the first to notice
         t.theirs->close();
       },
       &errMuxPeerClosed},
      {"GoAway internal error", [](MuxRig& t) { t.send(kGoAway, 0, 0, 2); }, &errMuxRemoteInternal},
      {"bad frame", [](MuxRig& t) { t.send(kWindow, kSyn, 3, 0); }, &errMuxBadStreamId},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MuxSettings s = quiet();
    // With a backlog of 1, a single unacknowledged stream is enough to make the second open()
    // block.
    s.acceptBacklog = 1;
    start(true, s);
    auto waiting = session->open();  // stream 1 awaits its ACK: the next open blocks
    ASSERT_TRUE(waiting.has_value());
    auto st = *waiting;
    send(kData, kSyn, 2, 8, bytesOf("buffered"));
    sync();
    auto in = session->accept(clock.now());
    ASSERT_TRUE(in.has_value());
    sync();

    Time far = clock.now() + 1h;
    // Gives the read and the write below a deadline on the fake clock, so that both show up in
    // clock.waiters(). An hour is never reached, so it cannot be what ends them.
    st->setDeadline(far);
    // None of these starting values would pass the checks below: they are either successes or
    // errTimeout, which is not a shutdown. A call that never stored its result is therefore
    // noticed.
    Result<size_t> read = size_t{0};
    Result<> wrote;
    Result<std::shared_ptr<MuxStream>> opened = errTimeout, accepted = errTimeout;
    Result<Duration> pinged = Duration{};
    {
      // The threads are joined when this block ends, so the results are complete before they are
      // read below.
      std::vector<std::jthread> blocked;
      blocked.emplace_back([&] {
        uint8_t b[1];
        read = st->read(b);
      });
      // 262145 bytes are one more than the window, so the last byte waits for a grant that the
      // peer never sends.
      blocked.emplace_back([&] { wrote = st->write(std::vector<uint8_t>(kStartWindow + 1, 0)); });
      blocked.emplace_back([&] { opened = session->open(); });
      blocked.emplace_back([&] { accepted = session->accept(far); });
      blocked.emplace_back([&] { pinged = session->ping(far); });
      // read, write (waiting for window), accept and ping wait with a deadline; open cannot
      // be seen waiting and is checked all the same.
      ASSERT_TRUE(eventually([&] { return clock.waiters() == 4; }));
      c.end(*this);
    }
    // A call that succeeded contributes a null pointer, which the first assertion in the loop
    // rejects.
    for (const Error* e :
         {read ? nullptr : &read.error(), wrote ? nullptr : &wrote.error(),
          opened ? nullptr : &opened.error(), accepted ? nullptr : &accepted.error(),
          pinged ? nullptr : &pinged.error()}) {
      ASSERT_NE(e, nullptr);
      EXPECT_TRUE(e->is(errMuxSessionShutdown)) << e->text();
      EXPECT_TRUE(e->is(*c.reason)) << e->text();
    }
    EXPECT_TRUE(session->waitDone());
    EXPECT_EQ(session->numStreams(), 0u);

    // The accepted stream gives what it had, then the session's error: never a clean end.
    uint8_t buf[8];
    ASSERT_TRUE(readFull(**in, buf).has_value());
    EXPECT_EQ(std::string(buf, buf + 8), "buffered");
    auto after = (*in)->read(buf);
    ASSERT_FALSE(after.has_value());
    EXPECT_FALSE(after.error().is(errEOF));
    EXPECT_TRUE(after.error().is(*c.reason)) << after.error().text();
    session->close();
  }
}

TEST_F(MuxSessionTest, DoneFiresOnceWithTheFirstReason) {
  start(true);
  std::atomic<int> fired{0};
  session->done().subscribe([&] { fired++; });
  // With the current time as deadline this only asks whether the signal has fired, without
  // waiting.
  EXPECT_FALSE(session->waitDone(clock.now()));
  EXPECT_FALSE(session->isClosed());
  send(kGoAway, 0, 0, 2);
  ASSERT_TRUE(session->waitDone());
  session->close();  // a later end neither fires again nor replaces the reason
  // close() has joined the reader thread, on which subscribers run, so the count can no longer
  // change.
  EXPECT_EQ(fired, 1);
  EXPECT_TRUE(session->err().is(errMuxRemoteInternal));
  EXPECT_FALSE(session->err().is(errClosed));
  auto open = session->open();
  ASSERT_FALSE(open.has_value());
  EXPECT_TRUE(open.error().is(errMuxRemoteInternal));
}

TEST_F(MuxSessionTest, ADoneSubscriberMayDropTheLastReference) {
  start(true);
  // The holder is shared but the session inside it has a single reference, since the fixture's own
  // pointer was moved out. Resetting the holder's content therefore destroys the session, although
  // both the test and the callback still keep the holder.
  auto last = std::make_shared<std::shared_ptr<MuxSession>>(std::move(session));
  // Shared: fire() still uses the signal after it has woken the waiter.
  auto dropped = std::make_shared<Signal>();
  (*last)->done().subscribe([last, dropped] {
    // The destructor calls close() on the thread it would have to join, so it detaches that thread
    // instead; a join here would wait for itself.
    last->reset();  // on the session's own reader thread
    dropped->fire();
  });
  theirs->close();
  // The limit uses the real clock because nobody moves the fake one: a deadlock in the callback
  // then fails the test instead of hanging it.
  EXPECT_TRUE(dropped->waitUntil(realClock().now() + 30s));
}

// Both streams have 4 buffered bytes when the connection ends, and only stream 2 has its FIN. The
// reads come after the end, so the data and the FIN must outlast the session: stream 2 then
// reports end of file, while stream 4 must not pass for complete.
TEST_F(MuxSessionTest, StreamEndsCleanlyOnlyIfThePeerFinishedItBeforeTheEnd) {
  start(true);
  send(kData, kSyn | kFin, 2, 4, bytesOf("done"));
  send(kData, kSyn, 4, 4, bytesOf("half"));
  sync();
  auto finished = session->accept(clock.now());
  auto cut = session->accept(clock.now());
  ASSERT_TRUE(finished.has_value() && cut.has_value());
  sync();  // the ACKs are out: our next write cannot be the first to notice the end
  theirs->close();
  ASSERT_TRUE(session->waitDone());
  uint8_t buf[4];
  ASSERT_TRUE(readFull(**finished, buf).has_value());
  auto end = (*finished)->read(buf);
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(end.error().is(errEOF));
  ASSERT_TRUE(readFull(**cut, buf).has_value());
  auto broken = (*cut)->read(buf);
  ASSERT_FALSE(broken.has_value());
  EXPECT_FALSE(broken.error().is(errEOF));
  EXPECT_TRUE(broken.error().is(errMuxPeerClosed));
  EXPECT_THAT(broken, FailsWith(Code::Io, "session shutdown: connection closed by peer"));
}

}  // namespace
}  // namespace qmr
