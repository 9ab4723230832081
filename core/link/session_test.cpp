/*
 * Checks a puller's session against a scripted peer over an in-memory pipe, with time under the
 * test's control. In most tests a script on a second thread reads the expected requests and writes
 * replies or raw body bytes, while the test calls the puller and then joins the script. Time
 * limits are tested by waiting until the puller blocks on the fake clock and only then moving it.
 * Many tests end with an index request on the same session, which shows whether the stream still
 * stands at a message boundary or was closed.
 */
#include "core/link/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/conn_pair.h"
#include "tests/support/fails_with.h"
#include "tests/support/fake_clock.h"

namespace qmr {
namespace {

using namespace std::chrono_literals;
using qmr::testing::FailsWith;

// A puller's session on one end of a pipe and a scripted server on the other.
struct Fixture {
  // Declared first, so it is built before connPair takes it and destroyed after the connections
  // and sessions.
  FakeClock clock;
  std::shared_ptr<Conn> mine, theirs;
  std::unique_ptr<session> puller;
  std::unique_ptr<session> server;

  Fixture() {
    // The pipe has room for 1 MiB, so a script can write a 100000-byte body and finish even when
    // the receiver stops reading halfway.
    auto [a, b] = connPair(clock, 1 << 20);
    mine = a;
    theirs = b;
    puller = std::make_unique<session>(newSession(mine, "peer"));
    server = std::make_unique<session>(newSession(theirs, "me"));
  }

  // Runs `script` on the server side while the test calls the puller.
  template <class F>
  std::future<void> serve(F script) {
    // The returned future joins the thread, at the latest in its destructor. Tests declare it
    // after the Fixture, so a script that captures the fixture by reference ends before the
    // fixture goes away.
    return std::async(std::launch::async, std::move(script));
  }

  // Returns an empty Msg when nothing could be read, so a script goes on to its end and the test
  // fails by expectation. ASSERT macros cannot be used here, as they need a function returning
  // void.
  Msg expectRequest(std::string_view t) {
    auto m = server->recv();
    EXPECT_TRUE(m) << m.error().text();
    if (!m) return {};
    EXPECT_EQ(m->T, t);
    return *m;
  }

  void reply(Msg m) { ASSERT_TRUE(server->send(m)); }

  // Goes straight to the stream, past the server session's writer. Body bytes must therefore come
  // after the `reply` call that sends their header.
  void raw(std::string_view bytes) { ASSERT_TRUE(theirs->write(bytes)); }

  void fileHeader(int64_t size, int64_t mtime = 99, std::string origin = "originoriginorig") {
    Msg m;
    m.T = "file";
    m.Size = size;
    m.MTime = mtime;
    m.Origin = std::move(origin);
    reply(m);
  }

  // Must come before the clock is advanced. Were the clock moved before the puller had set its
  // deadline, the limit would be counted from the later time and the advance would not reach it.
  void awaitWaiter() {
    while (clock.waiters() == 0) std::this_thread::yield();
  }
};

Msg reply(std::string t) {
  Msg m;
  m.T = std::move(t);
  return m;
}

Msg refusal(std::string text) {
  Msg m;
  m.T = "err";
  m.Err = std::move(text);
  return m;
}

// Reads the whole body into `out`.
Result<> readAll(Reader& body, std::string& out) {
  // Deliberately tiny, so a body takes many reads: 100000 bytes need at least 14286 of them, plus
  // one that reports the end.
  uint8_t buf[7];
  for (;;) {
    auto n = body.read(buf);
    if (!n) {
      if (n.error().is(errEOF)) return {};
      return n.error();
    }
    out.append(reinterpret_cast<char*>(buf), *n);
  }
}

TEST(SessionTest, GetIndexReplies) {
  struct Case {
    const char* name;
    Msg reply;
    size_t files;      // on success
    const char* fail;  // expected error message, null on success
    // Compared only when `fail` is set; in the rows that succeed its value plays no part.
    Code code;
  };
  Msg full = reply("index");
  full.Files["a"].Size = 1;
  full.Files["b/c"].Dir = true;
  const Case cases[] = {
      {"no files key is an empty index", reply("index"), 0, nullptr, Code::Internal},
      {"files", full, 2, nullptr, Code::Internal},
      {"refusal", refusal("unknown folder"), 0, "unknown folder", Code::Unavailable},
      {"wrong type", reply("file"), 0, "unexpected reply", Code::Protocol},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto done = f.serve([&] {
      Msg req = f.expectRequest("index");
      // Comparing the encoded form also shows that no other field was sent.
      EXPECT_EQ(encodeMsg(req), R"({"t":"index","f":"F1"})");
      f.reply(c.reply);
    });
    auto got = f.puller->getIndex("F1");
    done.get();
    if (c.fail == nullptr) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->size(), c.files);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.fail);
      EXPECT_EQ(got.error().code, c.code);
    }
  }
}

TEST(SessionTest, GetIndexHasOneMinuteForTheWholeExchange) {
  Fixture f;
  auto got = std::async(std::launch::async, [&] { return f.puller->getIndex("F"); });
  f.expectRequest("index");
  // The explicit length 4 keeps the zero bytes, at which a plain C string would end. The prefix
  // announces 32 bytes and only 13 follow, so the puller stays blocked inside the message.
  f.raw(std::string("\0\0\0\x20", 4) + R"({"t":"index",)");  // part of the reply, then silence
  f.awaitWaiter();
  f.clock.advance(59s);
  f.awaitWaiter();  // still waiting: the limit runs from the request
  // 59 + 1 = 60 seconds since the request: the limit counts as passed at exactly that time,
  // although part of the reply came in between.
  f.clock.advance(1s);
  auto r = got.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errTimeout));
}

TEST(SessionTest, GetFileOfZeroBytes) {
  Fixture f;
  auto done = f.serve([&] {
    Msg req = f.expectRequest("get");
    EXPECT_EQ(encodeMsg(req), R"({"t":"get","f":"F","p":"dir/empty.txt"})");
    Msg m = reply("file");
    m.MTime = 5;
    m.Origin = "eh7ddx5bksrgcytl";
    // A size of zero is left out of the encoded header, so this also covers a reply with no size
    // field at all.
    EXPECT_EQ(encodeMsg(m), R"({"t":"file","mtime":5,"origin":"eh7ddx5bksrgcytl"})");
    f.reply(m);
    f.expectRequest("index");
    f.reply(reply("index"));
  });
  Entry seen;
  std::string body;
  auto r = f.puller->getFile("F", "dir/empty.txt", [&](const Entry& e, Reader& rd) {
    seen = e;
    // An empty buffer gets an error here, not a count of 0, because BodyReader looks at the bytes
    // left before it looks at the buffer.
    auto n = rd.read(std::span<uint8_t>());
    EXPECT_FALSE(n);  // at its end at once
    return readAll(rd, body);
  });
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(seen.Size, 0);
  EXPECT_EQ(seen.MTime, 5);
  EXPECT_EQ(seen.Origin.view(), "eh7ddx5bksrgcytl");
  EXPECT_FALSE(seen.Deleted);
  EXPECT_EQ(seen.Base, 0);
  EXPECT_EQ(body, "");
  EXPECT_TRUE(f.puller->getIndex("F"));  // the session is still in step
  done.get();
}

TEST(SessionTest, GetFileReceiverOutcomes) {
  enum class Then { ReadAllOk, StopEarlyOk, FailHalfway, FailAfterAll };
  struct Case {
    const char* name;
    Then then;
    bool usable;       // the next request on the session works
    const char* fail;  // the error's whole text, null on success
  };
  const Case cases[] = {
      {"reads it all", Then::ReadAllOk, true, nullptr},
      {"stops early without error", Then::StopEarlyOk, true, nullptr},
      {"fails after half the body", Then::FailHalfway, false, "transfer: disk full"},
      {"fails after the whole body", Then::FailAfterAll, true, "disk full"},
  };
  const std::string content(100000, 'z');
  const Error diskFull = sentinel(Code::Io, "disk full");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto done = f.serve([&] {
      f.expectRequest("get");
      f.fileHeader(int64_t(content.size()));
      f.raw(content);
      // In the failing case the puller closes its stream, so no further request would arrive for
      // the script to read.
      if (c.usable) {
        f.expectRequest("index");
        f.reply(reply("index"));
      }
    });
    auto r = f.puller->getFile("F", "p", [&](const Entry& e, Reader& rd) -> Result<> {
      EXPECT_EQ(e.Size, int64_t(content.size()));
      std::string got;
      uint8_t buf[1000];
      switch (c.then) {
        case Then::ReadAllOk:
          if (auto a = readAll(rd, got); !a) return a;
          EXPECT_EQ(got, content);
          return {};
        case Then::StopEarlyOk:
          // Takes at most 1000 of the 100000 bytes; takeFile has to drop the other 99000 or more
          // before the index reply can be read.
          EXPECT_TRUE(rd.read(buf));
          return {};
        case Then::FailHalfway:
          // Stops once 50000 bytes are in. A read adds at most 1000, so at least 49001 remain
          // unread, and takeFile closes the stream and wraps the error.
          while (got.size() < content.size() / 2) {
            auto n = rd.read(buf);
            if (!n) return n.error();
            got.append(reinterpret_cast<char*>(buf), *n);
          }
          return diskFull;
        case Then::FailAfterAll:
          // Nothing of the body is left at this point, so the error comes back without the
          // "transfer" prefix and the session stays open.
          if (auto a = readAll(rd, got); !a) return a;
          return diskFull;
      }
      return {};
    });
    if (c.fail == nullptr) {
      ASSERT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.fail);
      EXPECT_TRUE(r.error().is(diskFull));
      EXPECT_EQ(r.error().code, Code::Io);
    }
    auto next = f.puller->getIndex("F");
    EXPECT_EQ(bool(next), c.usable);
    if (!c.usable) {
      // errClosed shows that the puller closed its own end; the server's end is still open.
      EXPECT_TRUE(next.error().is(errClosed)) << next.error().text();
    }
    done.get();
  }
}

// Requests asked before any reply is read are answered in the order asked; a refusal in the
// middle leaves the session in step for the next reply.
TEST(SessionTest, AskedFilesAreTakenInTheOrderAsked) {
  Fixture f;
  auto done = f.serve([&] {
    for (const char* p : {"a", "b", "c"}) EXPECT_EQ(f.expectRequest("get").P, p);
    f.fileHeader(3);
    f.raw("AAA");
    f.reply(refusal("no such file"));
    f.fileHeader(2);
    f.raw("CC");
  });
  for (const char* p : {"a", "b", "c"}) ASSERT_TRUE(f.puller->askFile("F", p));
  std::vector<std::string> bodies;
  auto take = [&] {
    // `bodies` grows only when the receiver runs. A refusal returns before that, which is why two
    // bodies are expected from three takes.
    return f.puller->takeFile([&](const Entry&, Reader& rd) -> Result<> {
      std::string body;
      auto r = readAll(rd, body);
      bodies.push_back(body);
      return r;
    });
  };
  ASSERT_TRUE(take());
  auto refused = take();
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused, FailsWith(Code::Unavailable, "no such file"));
  ASSERT_TRUE(take());
  EXPECT_EQ(bodies, (std::vector<std::string>{"AAA", "CC"}));
  done.get();
}

// Requests asked ahead wait in the writer until a reply is awaited with none buffered, or
// until kAsksHeldMax of them wait: then they leave together.
TEST(SessionTest, AskedFilesLeaveTogether) {
  Fixture f;
  // A read whose deadline is already now fails at once with errTimeout if the pipe is empty. A
  // byte that is there would be consumed, so this may be used only while no script is reading from
  // the server's end. The deadline is lifted again for the reads that follow.
  auto nothingWritten = [&] {
    f.theirs->setReadDeadline(f.clock.now());
    uint8_t b;
    auto r = f.theirs->read(std::span(&b, 1));
    f.theirs->setReadDeadline(kNoDeadline);
    return !r && r.error().is(errTimeout);
  };
  for (const char* p : {"a", "b", "c"}) ASSERT_TRUE(f.puller->askFile("F", p));
  EXPECT_TRUE(nothingWritten());
  auto done = f.serve([&] {
    for (const char* p : {"a", "b", "c"}) EXPECT_EQ(f.expectRequest("get").P, p);
    f.fileHeader(1);
    f.raw("A");
  });
  // No reply is buffered yet, so this call flushes all three requests and sets the held count back
  // to zero; the loop below counts from there.
  ASSERT_TRUE(f.puller->takeFile([](const Entry&, Reader& rd) { return drain(rd); }));
  done.get();
  // Asks 31 times, one short of kAsksHeldMax. The request for "last" is the 32nd and makes askFile
  // flush without any takeFile.
  for (int i = 1; i < kAsksHeldMax; i++) ASSERT_TRUE(f.puller->askFile("F", std::to_string(i)));
  EXPECT_TRUE(nothingWritten());
  ASSERT_TRUE(f.puller->askFile("F", "last"));
  // Needs no second thread: the 32 requests already lie in the pipe.
  for (int i = 1; i < kAsksHeldMax; i++) EXPECT_EQ(f.expectRequest("get").P, std::to_string(i));
  EXPECT_EQ(f.expectRequest("get").P, "last");
}

TEST(SessionTest, GetFileRefusalsAndWrongReplies) {
  struct Case {
    Msg reply;
    const char* want;
    Code code;
    bool changing;  // matches errFileChanging: the puller's jobs wait for the file instead
  };
  const Case cases[] = {
      {refusal("file changed, try again"), "file changed, try again", Code::Unavailable, true},
      {refusal("no such file"), "no such file", Code::Unavailable, false},
      {reply("index"), "unexpected reply", Code::Protocol, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Fixture f;
    auto done = f.serve([&] {
      f.expectRequest("get");
      f.reply(c.reply);
    });
    // Stays false because the type of the reply is checked before the receiver is called.
    bool called = false;
    auto r = f.puller->getFile("F", "p", [&](const Entry&, Reader&) -> Result<> {
      called = true;
      return {};
    });
    done.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().is(errFileChanging), c.changing);
    EXPECT_FALSE(called);
  }
}

TEST(SessionTest, FailedDiscardClosesTheStreamButTheFileCounts) {
  Fixture f;
  auto done = f.serve([&] {
    f.expectRequest("get");
    f.fileHeader(1000);
    f.raw(std::string(10, 'x'));
    f.theirs->close();  // the rest never comes
  });
  auto r = f.puller->getFile("F", "p", [&](const Entry&, Reader& rd) -> Result<> {
    uint8_t b[4];
    // Takes at most 4 of the 10 bytes that arrive. Dropping the rest then meets the end of the
    // stream with 990 bytes still due, which closes the puller's end but leaves the result a
    // success.
    EXPECT_TRUE(rd.read(b));
    return {};
  });
  done.get();
  ASSERT_TRUE(r) << r.error().text();
  // Without the close, the next reply would have been parsed from the middle of the body.
  auto next = f.puller->getIndex("F");
  ASSERT_FALSE(next);
  EXPECT_TRUE(next.error().is(errClosed)) << next.error().text();
}

TEST(SessionTest, NegativeSizeGivesAnEmptyBody) {
  Fixture f;
  auto done = f.serve([&] {
    f.expectRequest("get");
    // BodyReader turns the size into 0 bytes left, so nothing is read or dropped and the index
    // reply can follow directly, while the entry keeps the -5.
    f.fileHeader(-5);
    f.expectRequest("index");
    f.reply(reply("index"));
  });
  std::string body;
  int64_t size = 0;
  auto r = f.puller->getFile("F", "p", [&](const Entry& e, Reader& rd) {
    size = e.Size;
    return readAll(rd, body);
  });
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(size, -5);  // left for the caller to refuse
  EXPECT_EQ(body, "");
  EXPECT_TRUE(f.puller->getIndex("F"));
  done.get();
}

TEST(SessionTest, BodyEndingEarlyIsABrokenTransfer) {
  Fixture f;
  auto done = f.serve([&] {
    f.expectRequest("get");
    f.fileHeader(100);
    f.raw(std::string(40, 'x'));
    f.theirs->close();
  });
  auto r = f.puller->getFile("F", "p", [&](const Entry&, Reader& rd) {
    // readAll treats errEOF as success, so this fails only because BodyReader reports the end
    // after 40 of 100 bytes as errUnexpectedEOF.
    std::string got;
    return readAll(rd, got);
  });
  done.get();
  ASSERT_FALSE(r);
  EXPECT_THAT(r, FailsWith(Code::Io, "transfer: unexpected EOF"));
  EXPECT_TRUE(r.error().is(errUnexpectedEOF));
}

TEST(SessionTest, EveryBodyReadHasItsOwnLimit) {
  Fixture f;
  // Atomic because the receiver adds to it on the puller's thread while the test's thread spins on
  // it.
  std::atomic<size_t> consumed{0};
  auto done = f.serve([&] {
    f.expectRequest("get");
    f.fileHeader(100);
    f.raw(std::string(50, 'x'));
  });
  auto got = std::async(std::launch::async, [&] {
    return f.puller->getFile("F", "p", [&](const Entry&, Reader& rd) -> Result<> {
      uint8_t buf[100];
      for (;;) {
        auto n = rd.read(buf);
        if (!n) return n.error();
        consumed += *n;
      }
    });
  });
  done.get();
  auto awaitConsumed = [&](size_t n) {
    while (consumed < n) std::this_thread::yield();
  };
  // Each wait for more of the body runs 30 seconds from its own read.
  awaitConsumed(50);
  f.awaitWaiter();
  f.clock.advance(29s);
  f.raw(std::string(10, 'y'));
  // Waiting for the count first makes sure the puller has taken the new bytes, so the waiter seen
  // next belongs to a later read.
  awaitConsumed(60);
  f.awaitWaiter();
  f.clock.advance(29s);  // 58 s after the request: no limit of the whole transfer applies
  f.awaitWaiter();
  // The last read began at 29 s and so ends at 59 s, which is 29 + 29 + 1. A limit set once at the
  // first read would have run out at 30 s.
  f.clock.advance(1s);
  auto r = got.get();
  ASSERT_FALSE(r);
  EXPECT_THAT(r, FailsWith(Code::Timeout, "transfer: i/o timeout"));
  EXPECT_TRUE(r.error().is(errTimeout));
  EXPECT_EQ(consumed, 60u);
}

TEST(SessionTest, RequestAndHeaderHaveThirtySeconds) {
  Fixture f;
  auto got = std::async(std::launch::async, [&] {
    return f.puller->getFile("F", "p", [](const Entry&, Reader&) -> Result<> { return {}; });
  });
  f.expectRequest("get");
  f.awaitWaiter();
  // The server has read the request but sends no header, so the read deadline set in takeFile runs
  // out.
  f.clock.advance(30s);
  auto r = got.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errTimeout));
}

TEST(SessionTest, CloseSaysByeThenEnds) {
  Fixture f;
  f.puller->close();
  auto bye = f.server->recv();
  ASSERT_TRUE(bye) << bye.error().text();
  EXPECT_EQ(encodeMsg(*bye), R"({"t":"bye"})");
  // The stream ends right after a whole message, so the result is a plain errEOF and not an
  // unexpected end.
  auto end = f.server->recv();
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().is(errEOF));
}

TEST(SessionTest, CloseGivesUpOnAStuckPeerAfterTwoSeconds) {
  FakeClock clock;
  auto [a, b] = connPair(clock, 4);  // room for less than the goodbye
  session s = newSession(a, "peer");
  // Runs on its own thread because close blocks in the write once the 4 bytes of room are full;
  // only the advance of the clock lets it return.
  auto closing = std::async(std::launch::async, [&] { s.close(); });
  while (clock.waiters() == 0) std::this_thread::yield();
  clock.advance(2s);
  closing.get();
  uint8_t buf[64];
  size_t got = 0;
  for (;;) {
    // Each read continues behind the bytes already received, so `got` ends as the total that
    // reached the peer.
    auto n = b->read(std::span<uint8_t>(buf + got, sizeof buf - got));
    if (!n) {
      EXPECT_TRUE(n.error().is(errEOF));
      break;
    }
    got += *n;
  }
  EXPECT_EQ(got, 4u);  // what fitted before the deadline; then the stream was closed
}

}  // namespace
}  // namespace qmr
