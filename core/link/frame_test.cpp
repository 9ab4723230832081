#include "core/link/frame.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core/link/session.h"
#include "tests/support/conn_pair.h"
#include "tests/support/fake_clock.h"

namespace qmr {
namespace {

using namespace std::chrono_literals;

// A Conn that reads from fixed bytes (then errEOF), at most `chunk` bytes per read and never
// across `cutAt`, and collects what is written to it.
class BytesConn final : public Conn {
 public:
  explicit BytesConn(std::string in, size_t chunk = SIZE_MAX, size_t cutAt = SIZE_MAX)
      : in(std::move(in)), chunk(chunk), cutAt(cutAt) {}

  Result<size_t> read(std::span<uint8_t> buf) override {
    if (pos == in.size()) return errEOF;
    size_t n = std::min({buf.size(), in.size() - pos, chunk});
    if (pos < cutAt) n = std::min(n, cutAt - pos);
    std::copy_n(in.data() + pos, n, buf.data());
    pos += n;
    largestRead = std::max(largestRead, buf.size());
    return n;
  }
  Result<> write(std::span<const uint8_t> data) override {
    out.append(reinterpret_cast<const char*>(data.data()), data.size());
    writes++;
    return {};
  }
  void close() override {}
  void setReadDeadline(Time) override {}
  void setWriteDeadline(Time) override {}
  Clock& clock() override { return realClock(); }
  std::string localAddr() const override { return "bytes"; }
  std::string remoteAddr() const override { return "bytes"; }

  std::string in;
  size_t chunk;
  size_t cutAt;
  size_t pos = 0;
  size_t largestRead = 0;
  std::string out;
  int writes = 0;
};

std::string header(uint32_t n) { return {char(n >> 24), char(n >> 16), char(n >> 8), char(n)}; }

std::string frame(std::string_view body) {
  return header(uint32_t(body.size())) + std::string(body);
}

TEST(FrameTest, WritesLengthThenTextInOneFlush) {
  BytesConn c("");
  BufWriter w(c, 256 * 1024);
  Msg m;
  m.T = "open";
  m.Kind = "ctl";
  ASSERT_TRUE(writeMsg(w, m));
  EXPECT_EQ(c.out, frame(R"({"t":"open","kind":"ctl"})"));
  EXPECT_EQ(c.writes, 1);
  EXPECT_EQ(w.buffered(), 0u);

  // An encoded body goes out in the same frame.
  BytesConn c2("");
  BufWriter w2(c2, 256 * 1024);
  ASSERT_TRUE(writeFrame(w2, encodeMsg(m)));
  EXPECT_EQ(c2.out, c.out);
  EXPECT_EQ(c2.writes, 1);
}

TEST(FrameTest, BufferedFramesShareOneWrite) {
  BytesConn c("");
  BufWriter w(c, 256 * 1024);
  Msg a, b;
  a.T = "get";
  a.P = "a";
  b.T = "get";
  b.P = "b";
  ASSERT_TRUE(bufferMsg(w, a));
  ASSERT_TRUE(bufferMsg(w, b));
  EXPECT_EQ(c.writes, 0);
  ASSERT_TRUE(w.flush());
  EXPECT_EQ(c.out, frame(R"({"t":"get","p":"a"})") + frame(R"({"t":"get","p":"b"})"));
  EXPECT_EQ(c.writes, 1);
}

// msgBuffered looks only at what the reader holds: a first byte is read to fill the buffer
// with exactly the bytes after it.
TEST(FrameTest, TellsWhetherAWholeFrameIsBuffered) {
  struct Case {
    const char* name;
    std::string held;
    bool whole;
  };
  const Case cases[] = {
      {"nothing", "", false},
      {"part of the length", header(2).substr(0, 3), false},
      {"the length alone", header(2), false},
      {"all but the last byte", header(2) + "{", false},
      {"one frame", frame("{}"), true},
      {"an empty frame", frame(""), true},
      {"a frame and part of the next", frame("{}") + header(9) + "{", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BytesConn conn("x" + c.held, 1 + c.held.size());
    BufReader r(conn, 1024);
    uint8_t first;
    ASSERT_TRUE(r.readFull(std::span(&first, 1)));
    ASSERT_EQ(r.buffered(), c.held.size());
    EXPECT_EQ(msgBuffered(r), c.whole);
  }
}

// Every case paired with false and true.
template <class T>
std::vector<std::pair<T, bool>> crossed(const std::vector<T>& cases) {
  std::vector<std::pair<T, bool>> out;
  for (const auto& c : cases) {
    out.emplace_back(c, false);
    out.emplace_back(c, true);
  }
  return out;
}

TEST(FrameTest, ReadsTheFramesOfTheTable) {
  struct Case {
    const char* name;
    std::string in;
    Code code;         // expected failure code (ignored when `ok`)
    std::string want;  // expected error message, "" when the frame reads
    bool aligned;      // after a failure: the next frame still reads
  };
  const std::string next = frame(R"({"t":"next"})");
  const std::vector<Case> cases = {
      {"clean end between frames", "", Code::Io, "EOF", false},
      {"end inside the length", header(10).substr(0, 2), Code::Io, "unexpected EOF", false},
      {"end inside the body", header(10) + "{\"t\"", Code::Io, "unexpected EOF", false},
      {"end right after the length", header(10), Code::Io, "unexpected EOF", false},
      {"one more than 64 MiB", header(67108865) + next, Code::Protocol, "message too large", false},
      {"length 2^32-1", header(0xffffffff) + next, Code::Protocol, "message too large", false},
      {"not JSON", frame("hello") + next, Code::Protocol, "bad message: …", true},
      {"bad UTF-8", frame("{\"t\":\"\xc3\"}") + next, Code::Protocol, "bad message: …", true},
      {"trailing bytes", frame(R"({"t":"x"}{})") + next, Code::Protocol, "bad message: …", true},
      {"not an object", frame("[]") + next, Code::Protocol, "bad message: not an object", true},
      {"empty body", frame("") + next, Code::Protocol, "bad message: …", true},
      {"type is a number", frame(R"({"t":5})") + next, Code::Protocol, "bad message: t is a number",
       true},
      {"files is a list", frame(R"({"files":[]})") + next, Code::Protocol,
       "bad message: files is a list", true},
  };
  // Both readers, each on fresh bytes: the whole-frame one and the one decoding as bytes
  // arrive, which must fail alike and leave the stream alike.
  for (const auto& [c, streamed] : crossed(cases)) {
    SCOPED_TRACE(c.name);
    SCOPED_TRACE(streamed ? "readMsgInto" : "readMsg");
    BytesConn conn(c.in);
    BufReader r(conn, 256 * 1024);
    IndexCollector files;
    auto m = streamed ? readMsgInto(r, files) : readMsg(r);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().code, c.code);
    if (c.want.ends_with("…")) {
      EXPECT_TRUE(m.error().message.starts_with(c.want.substr(0, c.want.size() - 3)))
          << m.error().message;
    } else {
      EXPECT_EQ(m.error().message, c.want);
    }
    if (c.want == "message too large") {
      // Nothing after the length was taken from the stream.
      EXPECT_EQ(r.buffered(), c.in.size() - 4);
    }
    if (c.aligned) {
      auto again = readMsg(r);
      ASSERT_TRUE(again) << again.error().text();
      EXPECT_EQ(again->T, "next");
    }
  }
}

// What one reader made of one frame, and of the frame after it.
struct Reading {
  bool read = false;     // a message was read
  bool dropped = false;  // readIndexReplyInto: the frame was not in plain form and was dropped
  Msg msg;               // with the entries the reader handed over
  Code code{};
  std::string error;
  std::string next;  // the type of the next frame's message, or its error

  friend bool operator==(const Reading&, const Reading&) = default;
};

std::ostream& operator<<(std::ostream& os, const Reading& r) {
  if (r.read) os << encodeMsg(r.msg);
  if (r.dropped) os << "dropped";
  if (!r.read && !r.dropped) os << "error " << int(r.code) << " " << r.error;
  return os << ", then " << r.next;
}

enum class FrameReader { Whole, Streamed, IndexReply };

Reading readWith(FrameReader which, const std::string& wire, size_t cutAt) {
  BytesConn conn(wire, SIZE_MAX, cutAt);
  BufReader r(conn, kSessionBufferSize);
  IndexCollector files;
  Reading out;
  Result<Msg> m = fail(Code::Internal, "no reader");
  if (which == FrameReader::Whole) {
    m = readMsg(r);
  } else if (which == FrameReader::Streamed) {
    m = readMsgInto(r, files);
  } else {
    auto reply = readIndexReplyInto(r, files);
    if (!reply) {
      m = reply.error();
    } else if (!reply->has_value()) {
      out.dropped = true;
    } else {
      m = std::move(**reply);
    }
  }
  if (!out.dropped && m) {
    out.read = true;
    out.msg = std::move(*m);
    if (which != FrameReader::Whole) out.msg.Files = std::move(files.index);
  } else if (!out.dropped) {
    out.code = m.error().code;
    out.error = m.error().text();
  }
  auto after = readMsg(r);
  out.next = after ? after->T : "error " + after.error().text();
  return out;
}

// Every frame reader takes a frame alike wherever the stream's reads happen to end: the same
// message or the same error, the frame consumed to its last byte, the next frame the same.
// The one difference allowed is readIndexReplyInto dropping a large frame that is not a plain
// index (its caller then asks again and reads the reply with readMsgInto).
TEST(FrameTest, EveryReaderReadsTheSameFramesAlike) {
  Index small = {{"a", Entry{1, 2, false, false, {}, 0}}, {"b/c", Entry{0, 3, true, false, {}, 9}}};
  Index large;
  for (int i = 0; i < 5000; i++) large["dir/" + std::to_string(100000 + i)].Size = i;
  Msg state;
  state.T = "state";
  state.State = PeerState{"Studio", {{"f1", "Work", "Documents/Work", 7}}, {"B"}, true};
  const std::string evil = frame(R"({"t":"evil"})");
  const std::string nul(1, '\0');
  struct Case {
    const char* name;
    std::string body;
    std::string want;  // the error every reader gives; "" when the frame reads
  };
  const std::vector<Case> cases = {
      {"a message, a NUL byte, a whole frame", R"({"t":"pong"})" + nul + evil,
       "bad message: NUL byte at offset 12"},
      {"a message, a NUL byte, junk", R"({"t":"x"})" + nul + "junk",
       "bad message: NUL byte at offset 9"},
      {"a message and junk", R"({"t":"x"}junk)", "bad message: …"},
      {"a NUL byte in a string", R"({"t":"a)" + nul + R"(b"})",
       "bad message: NUL byte at offset 7"},
      {"a NUL byte first", nul + R"({"t":"x"})", "bad message: NUL byte at offset 0"},
      {"a NUL byte last", R"({"t":"x"})" + nul, "bad message: NUL byte at offset 9"},
      {"a NUL byte after a syntax error", R"({"t":x})" + nul, "bad message: …"},
      {"blanks after the message", R"({"t":"x"} )", ""},
      {"flat", R"({"t":"get","f":"abc","p":"a/b","size":5})", ""},
      {"a state", encodeMsg(state), ""},
      {"a small index", encodeIndexMsg(small), ""},
      {"a small index and a NUL byte", encodeIndexMsg(small) + nul + evil, "bad message: …"},
      {"bad UTF-8", "{\"t\":\"\xc3\"}", "bad message: …"},
      {"empty", "", "bad message: …"},
      {"a large index", encodeIndexMsg(large), ""},
      {"a large index, a NUL byte, a whole frame", encodeIndexMsg(large) + nul + evil,
       "bad message: …"},
      {"a large index with a blank", std::string(encodeIndexMsg(large)).insert(1, " "), ""},
  };
  const std::string next = frame(R"({"t":"next"})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string wire = frame(c.body) + next;
    const bool large = c.body.size() > 64 * 1024;
    // Every offset of a small frame; of a large one, the first and last few and a spread.
    std::vector<size_t> cuts;
    for (size_t k = 0; k <= wire.size(); k++) {
      bool edge = k < 24 || k + 24 > wire.size();
      if (!large || edge || k % 4093 == 0) cuts.push_back(k);
    }
    for (size_t k : cuts) {
      SCOPED_TRACE(k);
      const Reading whole = readWith(FrameReader::Whole, wire, k);
      EXPECT_EQ(whole.next, "next");
      if (c.want.empty()) {
        EXPECT_TRUE(whole.read) << whole;
      } else {
        EXPECT_EQ(whole.code, Code::Protocol) << whole;
        if (c.want.ends_with("…")) {
          EXPECT_TRUE(whole.error.starts_with(c.want.substr(0, c.want.size() - 3))) << whole;
        } else {
          EXPECT_EQ(whole.error, c.want);
        }
      }
      EXPECT_EQ(readWith(FrameReader::Streamed, wire, k), whole);
      const Reading reply = readWith(FrameReader::IndexReply, wire, k);
      if (reply.dropped) {
        EXPECT_TRUE(large);
        EXPECT_EQ(reply.next, "next");
      } else {
        EXPECT_EQ(reply, whole);
      }
      if (::testing::Test::HasFailure()) return;
    }
  }
}

TEST(FrameTest, EndOfStreamErrorsAreMatchable) {
  BytesConn clean("");
  BufReader r1(clean, 1024);
  EXPECT_TRUE(readMsg(r1).error().is(errEOF));
  BytesConn cut(header(5) + "{");
  BufReader r2(cut, 1024);
  auto e = readMsg(r2).error();
  EXPECT_TRUE(e.is(errUnexpectedEOF));
  EXPECT_FALSE(e.is(errEOF));
}

TEST(FrameTest, ReadsExactly64MiB) {
  // Padded with white space, which the decoder passes over quickly.
  std::string body = R"({"t":"big")";
  body.append(kMaxMsgSize - body.size() - 1, ' ');
  body += '}';
  ASSERT_EQ(body.size(), 67108864u);
  BytesConn conn(frame(body));
  BufReader r(conn, 256 * 1024);
  auto m = readMsg(r);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->T, "big");
}

TEST(FrameTest, BodyGrowsWithTheBytesThatArrive) {
  // A length of 64 MiB followed by a few bytes and the end: the reader never asks the stream
  // for more room than what has arrived warrants.
  BytesConn conn(header(67108864) + std::string(1000, 'x'), 100);
  BufReader r(conn, 4096);
  auto m = readMsg(r);
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().is(errUnexpectedEOF));
  EXPECT_LE(conn.largestRead, 64u * 1024);
}

TEST(FrameTest, ReadsAcrossSmallReads) {
  Msg m;
  m.T = "index";
  m.Files["a/b"].Size = 5;
  std::string wire;
  {
    BytesConn out("");
    BufWriter w(out, 16);  // smaller than the frame: it goes out in pieces
    ASSERT_TRUE(writeMsg(w, m));
    ASSERT_TRUE(writeMsg(w, m));
    wire = out.out;
  }
  BytesConn conn(wire, 1);
  BufReader r(conn, 3);
  for (int i = 0; i < 2; i++) {
    auto got = readMsg(r);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, m);
  }
  EXPECT_TRUE(readMsg(r).error().is(errEOF));
}

TEST(FrameTest, ReadsAnIndexAsItArrives) {
  Msg m;
  m.T = "index";
  for (int i = 0; i < 5000; i++) m.Files["dir/" + std::to_string(100000 + i)].Size = i;
  std::string wire;
  {
    BytesConn out("");
    BufWriter w(out, 4096);
    ASSERT_TRUE(writeMsg(w, m));
    Msg next;
    next.T = "next";
    ASSERT_TRUE(writeMsg(w, next));
    wire = out.out;
  }
  BytesConn conn(wire, 1000);
  BufReader r(conn, 4096);
  IndexCollector files;
  auto got = readMsgInto(r, files);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->T, "index");
  EXPECT_TRUE(got->Files.empty());
  EXPECT_EQ(files.index, m.Files);
  // Read in pieces, never the whole body at once.
  EXPECT_LE(conn.largestRead, 64u * 1024);
  auto after = readMsg(r);
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_EQ(after->T, "next");
}

TEST(FrameTest, ReadsAnIndexReplyInPlainFormOrSaysItIsNot) {
  // Large enough to be read by the plain form's reader, which takes escapes (a path with a
  // quote in it) and leaves a blank between tokens to the general parser.
  Index files;
  for (int i = 0; i < 5000; i++) files["dir/" + std::to_string(100000 + i)].Size = i;
  Index quoted = files;
  quoted["dir/a\"b"].Size = 7;
  Msg refusal;
  refusal.T = "err";
  refusal.Err = "unknown folder";
  Msg next;
  next.T = "next";
  struct Case {
    const char* name;
    std::string body;
    bool plain;
    std::string type;  // of the message given, when plain
    const Index* entries;
  };
  const Index none;
  const Index small = {{"a", Entry{1, 2, false, false, {}, 0}}};
  const std::vector<Case> cases = {
      {"large and plain", encodeIndexMsg(files), true, "index", &files},
      {"large, with an escape", encodeIndexMsg(quoted), true, "index", &quoted},
      {"large and not plain", std::string(encodeIndexMsg(files)).insert(1, " "), false, "", &none},
      {"small, read by the general parser", encodeIndexMsg(small), true, "index", &small},
      {"a refusal", encodeMsg(refusal), true, "err", &none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BytesConn conn(frame(c.body) + frame(encodeMsg(next)), 1000);
    BufReader r(conn, 4096);
    IndexCollector got;
    auto m = readIndexReplyInto(r, got);
    ASSERT_TRUE(m) << m.error().text();
    ASSERT_EQ(m->has_value(), c.plain);
    if (c.plain) {
      EXPECT_EQ((*m)->T, c.type);
      EXPECT_EQ(got.index, *c.entries);
    }
    EXPECT_LE(conn.largestRead, 64u * 1024);
    // The frame was read whole either way: the next one follows.
    auto after = readMsg(r);
    ASSERT_TRUE(after) << after.error().text();
    EXPECT_EQ(after->T, "next");
  }
}

TEST(FrameTest, AnIndexReplyCutShortIsTheStreamsError) {
  Index files;
  for (int i = 0; i < 5000; i++) files["dir/" + std::to_string(100000 + i)].Size = i;
  const std::string body = encodeIndexMsg(files);
  BytesConn conn(header(uint32_t(body.size())) + body.substr(0, body.size() / 2));
  BufReader r(conn, 4096);
  IndexCollector got;
  auto m = readIndexReplyInto(r, got);
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().is(errUnexpectedEOF)) << m.error().text();
}

TEST(FrameTest, AStreamErrorAfterABadEntryIsTheError) {
  // The body goes wrong early and the stream ends inside it: the stream's error, as when the
  // whole frame is read before it is decoded.
  const std::string body = R"({"files":{"a":5},"t":"index"})";
  for (bool streamed : {false, true}) {
    SCOPED_TRACE(streamed);
    BytesConn conn(header(uint32_t(body.size())) + body.substr(0, 20));
    BufReader r(conn, 1024);
    IndexCollector files;
    auto m = streamed ? readMsgInto(r, files) : readMsg(r);
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().is(errUnexpectedEOF)) << m.error().text();
  }
}

TEST(FrameTest, AnIndexWrittenInPiecesIsTheSameFrame) {
  Index files;
  for (int i = 0; i < 20000; i++) {
    Entry e;
    e.Size = i * 37;
    e.MTime = 1700000000000000000 + int64_t(i) * 1234567;
    e.Deleted = i % 11 == 0;
    files["photos/" + std::to_string(i % 97) + "/img" + std::to_string(i) + ".jpg"] = e;
  }
  for (const Index& idx : {Index{}, files}) {
    BytesConn whole(""), pieces("");
    BufWriter w1(whole, 256 * 1024), w2(pieces, 256 * 1024);
    ASSERT_TRUE(writeFrame(w1, encodeIndexMsg(idx)));
    IndexSnapshot snap(idx);
    ASSERT_TRUE(writeIndexFrame(w2, snap));
    EXPECT_EQ(pieces.out, whole.out);
  }
}

TEST(FrameTest, PeerStallingMidFrameHitsTheDeadline) {
  FakeClock clock;
  auto [a, b] = connPair(clock);
  ASSERT_TRUE(b->write(header(20) + R"({"t":)"));
  a->setReadDeadline(clock.now() + 30s);
  BufReader r(*a, 1024);
  auto reading = std::async(std::launch::async, [&] { return readMsg(r); });
  while (clock.waiters() == 0) std::this_thread::yield();
  clock.advance(30s);
  auto m = reading.get();
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().is(errTimeout));
  EXPECT_EQ(m.error().code, Code::Timeout);
}

TEST(FrameTest, WriterKeepsItsFirstError) {
  FakeClock clock;
  auto [a, b] = connPair(clock);
  BufWriter w(*a, 64);
  b->close();
  Msg m;
  m.T = "x";
  auto first = writeMsg(w, m);
  ASSERT_FALSE(first);
  auto second = writeMsg(w, m);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, first.error().message);
}

}  // namespace
}  // namespace qmr
