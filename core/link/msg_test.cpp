/*
 * Pins the JSON text of Msg and PeerState to literal strings and checks which texts decode, to
 * what value, and with which error. encodeCases is a table used three times: to compare the
 * encoder's output, to decode the same text back, and to check encodeIndexMsg on its index rows.
 * Message decoding mostly goes through decodeBothWays, which runs decodeMsg on the whole text and
 * decodeMsgFrom on the text cut into pieces, and expects the same value or the same error from
 * both. A row added to the lenient or refusal tables therefore covers both decoders.
 */
#include "core/link/msg.h"
#include "tests/support/fails_with.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace qmr {
namespace {

using qmr::testing::FailsWith;

// A failed intern marks the test as failed but still yields a default handle, so building the
// expected value goes on without reading an empty Result.
Interned pooled(std::string_view s) {
  auto r = intern(s);
  EXPECT_TRUE(r);
  return r ? *r : Interned();
}

// Arguments follow the order of the JSON keys s, m, d, dir, o, b. An empty origin goes through the
// pool too; comparisons with decoded entries that had no "o" rely on that handle being equal to
// theirs.
Entry entry(int64_t size, int64_t mtime, bool deleted, bool dir, std::string_view origin,
            int64_t base) {
  Entry e;
  e.Size = size;
  e.MTime = mtime;
  e.Deleted = deleted;
  e.Dir = dir;
  e.Origin = pooled(origin);
  e.Base = base;
  return e;
}

// Gives a text in pieces of `step` bytes.
class PieceSource final : public TextSource {
 public:
  // Keeps only a view, so the text must outlive the source. The step must be at least 1: a step of
  // 0 would give an empty first piece, which means end of text.
  PieceSource(std::string_view text, size_t step) : text(text), step(step) {}
  std::string_view next() override {
    // substr stops at the end of the text, so 7 bytes at step 3 come out as 3, 3 and 1, then as
    // the empty view that marks the end.
    std::string_view piece = text.substr(0, step);
    text.remove_prefix(piece.size());
    return piece;
  }

 private:
  std::string_view text;
  size_t step;
};

// decodeMsgFrom on `text` in pieces of `step` bytes, the entries collected as decodeMsg keeps
// them.
Result<Msg> decodeInPieces(std::string_view text, size_t step) {
  PieceSource src(text, step);
  IndexCollector files;
  auto m = decodeMsgFrom(src, files);
  // Entries collected before the failure are dropped here along with the collector; only the error
  // goes back.
  if (!m) return m;
  // Checked before the next line overwrites Files, which would hide entries wrongly left in the
  // result.
  EXPECT_TRUE(m->Files.empty());
  // With the entries put back, one comparison against decodeMsg's result covers the index as well.
  m->Files = std::move(files.index);
  return m;
}

// Step 1 cuts inside every token, escape and multi-byte character; 64 leaves short texts whole and
// cuts longer ones; SIZE_MAX gives any text as a single piece.
constexpr size_t kPieceSteps[] = {1, 3, 64, SIZE_MAX};

// decodeMsg's result, and the same from every way of cutting the text into pieces.
Result<Msg> decodeBothWays(std::string_view text) {
  auto whole = decodeMsg(text);
  for (size_t step : kPieceSteps) {
    SCOPED_TRACE(step);
    auto pieces = decodeInPieces(text, step);
    // Success is compared first, and the branches below read a value or an error only when both
    // sides have one. A mismatch is recorded and the remaining steps still run.
    EXPECT_EQ(bool(pieces), bool(whole));
    if (whole && pieces) {
      EXPECT_EQ(*pieces, *whole);
    }
    if (!whole && !pieces) {
      EXPECT_EQ(pieces.error().code, whole.error().code);
      // The whole message is compared, including any line and column the parser reports, so
      // positions must count from the start of the text and not from the start of a piece.
      EXPECT_EQ(pieces.error().message, whole.error().message);
    }
  }
  return whole;
}

// The three int64_t fields take 24 bytes, which leaves 16 for both flags, the origin handle and
// padding. Eight more bytes per entry would cost 800 kB on an index of 100,000.
TEST(MsgTest, EntryIsCompact) { EXPECT_LE(sizeof(Entry), 40u); }

// The name labels failures, and DecodesWhatItEncodes also picks out one row by it, so renaming
// that row means changing the test too.
struct EncodeCase {
  const char* name;
  Msg msg;
  std::string want;
};

// Each row is also decoded back, apart from the one skipped by name. A row with type "index" must
// set nothing but Files, because its text is also compared with what encodeIndexMsg gives for
// Files alone.
std::vector<EncodeCase> encodeCases() {
  std::vector<EncodeCase> cases;
  {
    Msg m;
    m.T = "open";
    m.Kind = "ctl";
    cases.push_back({"open ctl", m, R"({"t":"open","kind":"ctl"})"});
  }
  {
    Msg m;
    m.T = "index";
    cases.push_back({"empty index", m, R"({"t":"index"})"});
  }
  {
    Msg m;
    m.T = "file";
    // Larger than 2^53, so a detour through a double would change the last digits.
    m.MTime = 1700000000123456789;
    m.Origin = "eh7ddx5bksrgcytl";
    cases.push_back({"zero-byte file has no size", m,
                     R"({"t":"file","mtime":1700000000123456789,"origin":"eh7ddx5bksrgcytl"})"});
  }
  {
    Msg m;
    cases.push_back({"type always written", m, R"({"t":""})"});
  }
  {
    Msg m;
    m.T = "x";
    m.F = "F";
    m.P = "a/b";
    m.Size = -3;
    m.MTime = 7;
    m.Origin = "o";
    // Inserted before "a" but expected after it, since the map sorts. Its "s" and "m" are written
    // although 0, while the other four keys are left out.
    m.Files["b"] = entry(0, 0, false, false, "", 0);
    // A negative base is not 0, so "b" is written.
    m.Files["a"] = entry(5, 6, true, true, "dev", -9);
    m.Err = "e";
    m.Kind = "k";
    m.To = "to";
    m.From = "fr";
    // A state that is present but empty is still written, with its name and folders; only an
    // absent optional drops the key.
    m.State = PeerState{};
    cases.push_back(
        {"every key in order", m,
         R"({"t":"x","f":"F","p":"a/b","size":-3,"mtime":7,"origin":"o",)"
         R"("files":{"a":{"s":5,"m":6,"d":true,"dir":true,"o":"dev","b":-9},"b":{"s":0,"m":0}},)"
         R"("err":"e","kind":"k","to":"to","from":"fr","state":{"name":"","folders":[]}})"});
  }
  {
    Msg m;
    m.T = "state";
    // The second folder shows the two rules side by side: its empty Rel is omitted, its Gen of 0
    // is written.
    m.State = PeerState{
        "laptop", {{"f1", "Docs", "Documents", 42}, {"f2", "Pics", "", 0}}, {"aaaa", "bbbb"}, true};
    cases.push_back(
        {"state", m,
         R"({"t":"state","state":{"name":"laptop","folders":[)"
         R"({"id":"f1","label":"Docs","rel":"Documents","gen":42},)"
         R"({"id":"f2","label":"Pics","gen":0}],"reach":["aaaa","bbbb"],"relay":true}})"});
  }
  {
    Msg m;
    m.T = "get";
    m.P = std::string("q\"b\\s\x01\n/\xc3\xa9\xff", 11);
    cases.push_back({"escapes and bad UTF-8", m,
                     "{\"t\":\"get\",\"p\":\"q\\\"b\\\\s\\u0001\\n/\xc3\xa9\xef\xbf\xbd\"}"});
  }
  {
    Msg m;
    m.T = "index";
    m.Files["z"] = Entry{};
    // Its first byte, 0xc3, sorts after "z" (0x7a) only when bytes compare as unsigned; as signed
    // chars it would come before "A".
    m.Files["\xc3\xa9"] = Entry{};
    m.Files["A"] = Entry{};
    cases.push_back({"files in byte order", m,
                     "{\"t\":\"index\",\"files\":{\"A\":{\"s\":0,\"m\":0},\"z\":{\"s\":0,\"m\":0},"
                     "\"\xc3\xa9\":{\"s\":0,\"m\":0}}}"});
  }
  return cases;
}

TEST(MsgTest, EncodesGoldenText) {
  for (const auto& c : encodeCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encodeMsg(c.msg), c.want);
  }
}

TEST(MsgTest, AnIndexEncodedInPlaceIsTheIndexMessage) {
  for (const auto& c : encodeCases()) {
    // encodeIndexMsg writes a fixed type, so the other rows have no counterpart.
    if (c.msg.T != "index") continue;
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encodeIndexMsg(c.msg.Files), c.want);
  }
  Index files;
  files["a"] = entry(5, 6, true, true, "dev", -9);
  // A quote, a control byte and an invalid byte in a path check that both encoders escape and
  // repair keys alike.
  files["q\"\x01\xff"] = Entry{};
  Msg m;
  m.T = "index";
  m.Files = files;
  EXPECT_EQ(encodeIndexMsg(files), encodeMsg(m));
}

TEST(MsgTest, DecodesWhatItEncodes) {
  for (const auto& c : encodeCases()) {
    // The string_view makes this compare characters; two const char pointers would compare
    // addresses.
    if (std::string_view(c.name) == "escapes and bad UTF-8") continue;  // repaired on the way
    SCOPED_TRACE(c.name);
    auto m = decodeBothWays(c.want);
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(*m, c.msg);
  }
}

TEST(MsgTest, DecodesLenientlyWhereAllowed) {
  struct Case {
    const char* in;
    Msg want;
  };
  std::vector<Case> cases;
  {
    Msg m;
    m.T = "x";
    // The fraction and the exponent pass because they sit under unknown keys; the same forms under
    // "size" are refused in RefusesBadInput.
    cases.push_back(
        {R"({"t":"x","zzz":{"a":[1,{"b":null}],"c":{}},"y":[[],{}],"q":1.5,"u":1e99})", m});
  }
  // A null "state" leaves the optional unset, which differs from the empty state expected further
  // down.
  cases.push_back({R"({"t":null,"size":null,"files":null,"state":null,"err":null})", Msg{}});
  // A null entry adds no path at all, not a path with default values.
  cases.push_back({R"({"files":{"a":null}})", Msg{}});
  {
    Msg m;
    m.Size = -5;
    // Written as a subtraction because 9223372036854775808 does not fit int64_t before the minus
    // sign is applied.
    m.MTime = -9223372036854775807 - 1;
    cases.push_back({R"({"size":-5,"mtime":-9223372036854775808})", m});
  }
  {
    Msg m;
    m.Size = 9223372036854775807;
    m.MTime = 0;
    cases.push_back({R"({"size":9223372036854775807,"mtime":-0})", m});
  }
  {
    // Flat messages as other writers may word them: the last of a repeated key wins, and
    // whitespace, escapes and DEL decode as in compact text.
    Msg m;
    m.T = "b";
    m.P = "a\"A\x7f";
    m.Size = -3;
    cases.push_back(
        {"{\"t\":\"a\",\"p\":\"a\\\"\\u0041\x7f\",\"size\":7,\"size\":-3,\"t\":\"b\"}", m});
    cases.push_back({"{ \"t\" : \"b\" ,\"p\":\"a\\\"A\x7f\",\n\"size\":-3}", m});
  }
  {
    Msg m;
    m.T = "index";
    m.Files["a"] = entry(3, 4, true, true, "dev", 5);
    m.Files["b"] = entry(1, 2, false, false, "", 0);
    cases.push_back(
        {R"({"t":"index","files":{"b":{"s":1,"m":2,"d":false},)"
         R"("a":{"s":3,"m":4,"d":true,"dir":true,"o":"dev","b":5,"extra":[1,{"x":2}]}}})",
         m});
  }
  {
    Msg m;
    m.Files["a"] = entry(2, 0, false, false, "", 0);
    cases.push_back({R"({"files":{"a":{"s":1},"a":{"s":2}}})", m});  // the last one wins
  }
  {
    Msg m;
    // Null list elements are skipped without leaving a gap: two folder elements give one folder,
    // three reach elements give two IDs.
    m.State = PeerState{"n", {{"f", "l", "", -1}}, {"a", "b"}, true};
    cases.push_back(
        {R"({"state":{"name":"n","folders":[null,{"id":"f","label":"l","gen":-1,"x":{}}],)"
         R"("reach":["a",null,"b"],"relay":true,"other":"y"}})",
         m});
  }
  {
    Msg m;
    // The object itself is there, so State is set, with every field at its default.
    m.State = PeerState{};
    cases.push_back({R"({"state":{"folders":null,"reach":null,"relay":null,"name":null}})", m});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto m = decodeBothWays(c.in);
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(*m, c.want);
  }
}

TEST(MsgTest, RefusesBadInput) {
  struct Case {
    std::string in;
    std::string want;  // the whole message, or its start when it ends with "…"
  };
  // One byte over the limit, the shortest origin that must be refused.
  const std::string longOrigin(kMaxInternedLength + 1, 'o');
  // The range rows depend on how the parser types numbers. 9223372036854775808 is one above
  // int64_t but fits an unsigned 64-bit integer, so it is "out of range"; -9223372036854775809
  // fits no integer type, arrives as floating point and is "not an integer".
  std::vector<Case> cases = {
      {"not json",
       "bad message: [json.exception.parse_error.101] parse error at line 1, column 2…"},
      {"", "bad message: [json.exception.parse_error.101] parse error at line 1, column 1…"},
      {"{\"t\":\"\xff\"}", "bad message: [json.exception.parse_error.101]…"},
      {R"({"t":"a"} x)", "bad message: [json.exception.parse_error.101]…"},
      {R"({"t":"a"}{})", "bad message: [json.exception.parse_error.101]…"},
      {R"({"t":"a")", "bad message: [json.exception.parse_error.101]…"},
      {R"({"t":"a",})", "bad message: [json.exception.parse_error.101]…"},
      {R"({"size":01})", "bad message: [json.exception.parse_error.101]…"},
      {R"({"size":-})", "bad message: [json.exception.parse_error.101]…"},
      {R"({"t":"a""f":"b"})", "bad message: [json.exception.parse_error.101]…"},
      {"[1]", "bad message: not an object"},
      {R"("x")", "bad message: not an object"},
      {"5", "bad message: not an object"},
      {"1.5", "bad message: not an object"},
      {"18446744073709551615", "bad message: not an object"},
      {"true", "bad message: not an object"},
      {"null", "bad message: not an object"},
      {R"({"t":5})", "bad message: t is a number"},
      {R"({"t":true})", "bad message: t is a boolean"},
      {R"({"t":{}})", "bad message: t is an object"},
      {R"({"f":["x"]})", "bad message: f is a list"},
      {R"({"size":"1"})", "bad message: size is a string"},
      {R"({"size":1.5})", "bad message: size is not an integer"},
      {R"({"size":1e3})", "bad message: size is not an integer"},
      {R"({"size":1.0})", "bad message: size is not an integer"},
      {R"({"size":9223372036854775808})", "bad message: size is out of range"},
      {R"({"mtime":18446744073709551615})", "bad message: mtime is out of range"},
      {R"({"mtime":-9223372036854775809})", "bad message: mtime is not an integer"},
      {R"({"size":true})", "bad message: size is a boolean"},
      {R"({"files":[]})", "bad message: files is a list"},
      {R"({"files":"x"})", "bad message: files is a string"},
      {R"({"files":{"a":5}})", "bad message: entry a is a number"},
      {R"({"files":{"a":[]}})", "bad message: entry a is a list"},
      {R"({"files":{"a":"x"}})", "bad message: entry a is a string"},
      {R"({"files":{"a":true}})", "bad message: entry a is a boolean"},
      {R"({"files":{"a":{"d":1}}})", "bad message: d is a number"},
      {R"({"files":{"a":{"dir":"true"}}})", "bad message: dir is a string"},
      {R"({"files":{"a":{"s":"1"}}})", "bad message: s is a string"},
      {R"({"files":{"a":{"m":1.5}}})", "bad message: m is not an integer"},
      {R"({"files":{"a":{"b":9223372036854775808}}})", "bad message: b is out of range"},
      {R"({"files":{"a":{"o":5}}})", "bad message: o is a number"},
      {R"({"files":{"a":{"o":")" + longOrigin + R"("}}})",
       "bad message: origin: value too long to pool"},
      {R"({"state":"x"})", "bad message: state is a string"},
      {R"({"state":[]})", "bad message: state is a list"},
      {R"({"state":1})", "bad message: state is a number"},
      {R"({"state":{"name":1}})", "bad message: name is a number"},
      {R"({"state":{"folders":{}}})", "bad message: folders is an object"},
      {R"({"state":{"folders":[5]}})", "bad message: folder is a number"},
      {R"({"state":{"folders":[[]]}})", "bad message: folder is a list"},
      {R"({"state":{"folders":[{"gen":"1"}]}})", "bad message: gen is a string"},
      {R"({"state":{"folders":[{"gen":2.5}]}})", "bad message: gen is not an integer"},
      {R"({"state":{"folders":[{"id":1}]}})", "bad message: id is a number"},
      {R"({"state":{"reach":[5]}})", "bad message: reach entry is a number"},
      {R"({"state":{"reach":"a"}})", "bad message: reach is a string"},
      {R"({"state":{"relay":"yes"}})", "bad message: relay is a string"},
      {R"({"state":{"relay":1}})", "bad message: relay is a number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto m = decodeBothWays(c.in);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().code, Code::Protocol);
    // Rows ending in the ellipsis leave the parser library's own wording open; decodeBothWays has
    // already compared the full text between the two decoders.
    if (c.want.ends_with("…")) {
      // The length is taken from a string because the ellipsis is several bytes in UTF-8, not one.
      std::string prefix = c.want.substr(0, c.want.size() - std::string("…").size());
      EXPECT_TRUE(m.error().message.starts_with(prefix)) << m.error().message;
    } else {
      EXPECT_EQ(m.error().message, c.want);
    }
  }
}

TEST(MsgTest, DeepNestingInUnknownKeysIsSkipped) {
  // A decoder that recursed once per bracket would need 100,000 stack frames here, even though the
  // value is thrown away.
  std::string deep =
      R"({"t":"x","skip":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  auto m = decodeMsg(deep);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->T, "x");
}

TEST(MsgTest, PeerStateStandsAlone) {
  // Reach is empty and so missing from the text below, whereas empty folders would be written as
  // [].
  PeerState s{"desk", {{"f", "F", "r", 9}}, {}, true};
  std::string text = encodePeerState(s);
  EXPECT_EQ(text,
            R"({"name":"desk","folders":[{"id":"f","label":"F","rel":"r","gen":9}],"relay":true})");
  auto back = decodePeerState(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, s);
  auto bad = decodePeerState(R"({"relay":"x"})");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad, FailsWith(Code::Protocol, "bad message: relay is a string"));
}

TEST(MsgTest, DecodesALargeIndex) {
  Msg m;
  m.T = "index";
  for (int i = 0; i < 100000; i++) {
    // Starting at 1000000 keeps every number at seven digits, so byte order and numeric order
    // agree.
    m.Files[std::to_string(1000000 + i) + "/file.txt"] =
        entry(i, int64_t(i) * 1000, i % 7 == 0, false,
              i % 2 ? "aaaaaaaaaaaaaaaa" : "bbbbbbbbbbbbbbbb", 0);
  }
  const std::string text = encodeMsg(m);
  auto back = decodeMsg(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->Files.size(), 100000u);
  EXPECT_EQ(*back, m);
  // Pieces of 4096 bytes cut this text many times, so entries that straddle two pieces must come
  // out intact.
  auto pieces = decodeInPieces(text, 4096);
  ASSERT_TRUE(pieces) << pieces.error().text();
  EXPECT_EQ(*pieces, m);
}

TEST(MsgTest, EntriesArriveOneByOneInTheOrderWritten) {
  // A sink sees every entry as the text lists it, repeats included; the collector keeps the
  // last of a repeated path, as decodeMsg does.
  struct Seen final : EntrySink {
    void entry(std::string&& path, const Entry& e) override { got.emplace_back(path, e.Size); }
    std::vector<std::pair<std::string, int64_t>> got;
  };
  // "files" comes before "t", so entries reach the sink before the message type is known. The null
  // entry "c" must not reach it.
  const std::string text =
      R"({"files":{"b":{"s":1},"a":{"s":2},"b":{"s":3},"c":null},"t":"index"})";
  PieceSource src(text, 5);
  Seen seen;
  auto m = decodeMsgFrom(src, seen);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->T, "index");
  using P = std::pair<std::string, int64_t>;
  EXPECT_EQ(seen.got, (std::vector<P>{{"b", 1}, {"a", 2}, {"b", 3}}));
}

TEST(MsgTest, APieceDecodeStopsReadingAtTheFirstError) {
  struct Counting final : TextSource {
    std::string_view next() override {
      calls++;
      // The first piece already holds the wrong type but leaves the object open; a decoder that
      // asked for more to complete it would raise the count to 2.
      return calls == 1 ? std::string_view(R"({"t":5,)") : std::string_view(R"("f":"x"})");
    }
    int calls = 0;
  };
  Counting src;
  IndexCollector files;
  auto m = decodeMsgFrom(src, files);
  EXPECT_THAT(m, FailsWith(Code::Protocol, "bad message: t is a number"));
  EXPECT_EQ(src.calls, 1);
}

}  // namespace
}  // namespace qmr
