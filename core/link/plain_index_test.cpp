/*
 * Runs the index reader and the general parser over the same texts and compares what they hand to
 * their sinks. PiecesSource cuts a text into pieces of a chosen size, Recorder keeps the entries
 * in order, and general() gives the reference answer from decodeMsgFrom. Two tests require the
 * reader to accept a text and match that reference; the third requires it to decline. Each text is
 * read byte by byte as well as whole, so the result must not depend on where a piece ends.
 */
#include "core/link/plain_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace qmr {
namespace {

// A text handed over `piece` bytes at a time.
class PiecesSource final : public TextSource {
 public:
  // Keeps a view, not a copy, so the string behind it must outlive the source.
  PiecesSource(std::string_view text, size_t piece) : text(text), piece(piece) {}
  std::string_view next() override {
    // The last piece may be shorter: 10 bytes in pieces of 4 come out as 4, 4 and 2. From then on
    // n is 0 and each further call returns an empty view.
    const size_t n = std::min(piece, text.size() - at);
    std::string_view s = text.substr(at, n);
    at += n;
    return s;
  }

 private:
  std::string_view text;
  size_t piece;
  size_t at = 0;
};

// Every entry handed over, in order, repeated paths included.
struct Recorder final : EntrySink {
  // A vector of pairs, not an Index, so a path that comes twice stays visible and the order of the
  // calls can be compared.
  void entry(std::string&& path, const Entry& e) override { got.emplace_back(std::move(path), e); }
  std::vector<std::pair<std::string, Entry>> got;
};

Entry ent(int64_t size, int64_t mtime, bool deleted, bool dir, std::string_view origin,
          int64_t base) {
  // An empty origin leaves Origin at its default and skips intern. If intern refuses the name, the
  // test is marked failed but the entry is still returned, without its origin.
  Entry e{size, mtime, deleted, dir, {}, base};
  if (!origin.empty()) {
    auto o = intern(origin);
    EXPECT_TRUE(o);
    if (o) e.Origin = *o;
  }
  return e;
}

// What the general parser hands over for `text`, or nothing when it refuses it.
std::optional<std::vector<std::pair<std::string, Entry>>> general(std::string_view text) {
  // One more than the size puts the whole text into the first piece.
  PiecesSource src(text, text.size() + 1);
  Recorder r;
  auto m = decodeMsgFrom(src, r);
  // The general parser also decodes messages of other types, so a successful decode alone does not
  // make the text an index.
  if (!m || m->T != "index") return std::nullopt;
  return std::move(r.got);
}

TEST(PlainIndex, ReadsWhatThisSystemWritesAsTheGeneralParserDoes) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // The paths mix two-, three- and four-byte UTF-8 with characters that JSON must escape, and the
  // numbers reach both ends of int64_t. The path of 70,000 bytes is longer than the largest fixed
  // piece below, 4096, so it spans at least 18 of those.
  Index files = {
      {"a", Entry{}},
      {"a/b", ent(5, 6, true, true, "dev", -9)},
      {"a/c", ent(1, 1700000000123456789, false, false, "other", 1700000000000000000)},
      {"caf\xc3\xa9/\xe2\x82\xac \xf0\x9f\x98\x80.txt", ent(3, 4, false, false, "dev", 0)},
      {"del\x7f", ent(0, 0, true, false, "", 0)},
      {"esc \"q\" \\ \t\n\x01\x1f", ent(7, 8, false, false, "dev", 0)},
      {"hi", ent(kMax, kMax, false, false, "dev", kMin)},
      {"lo", ent(kMin, kMin, false, false, "dev", kMax)},
      {std::string(70000, 'p'), ent(1, 2, false, false, "dev", 0)},
  };
  for (int i = 0; i < 3000; i++) {
    // For i = 23 this gives "d2/f23" with size 23, origin "x" and base 2, neither deleted nor a
    // directory; i = 77 is both deleted and a directory.
    files["d" + std::to_string(i / 10) + "/f" + std::to_string(i)] =
        ent(i, 1700000000000000000 + i, i % 7 == 0, i % 11 == 0, i % 2 ? "x" : "y", i % 3);
  }
  const std::string text = encodeIndexMsg(files);
  auto want = general(text);
  ASSERT_TRUE(want);
  // Ties the reference itself to the input: 9 listed entries and 3000 generated ones. Without it,
  // two decoders that lost the same entries would still agree.
  ASSERT_EQ(want->size(), files.size());
  // Pieces of every small size put each kind of boundary inside a string, a number, a
  // UTF-8 sequence and a key.
  for (size_t piece : {size_t(1), size_t(2), size_t(3), size_t(5), size_t(7), size_t(64),
                       size_t(4096), text.size()}) {
    SCOPED_TRACE(piece);
    PiecesSource src(text, piece);
    Recorder r;
    ASSERT_TRUE(decodePlainIndexFrom(src, r));
    EXPECT_EQ(r.got, *want);
  }
}

TEST(PlainIndex, TakesTheFormsTheGeneralParserReadsAlike) {
  // Key orders, repeated keys and paths, false flags and empty objects, as the parser reads
  // them: the last value wins, every repeated path is handed over.
  const std::vector<std::string> texts = {
      R"({"t":"index","files":{}})",
      R"({"t":"index","files":{"a":{}}})",
      R"({"t":"index","files":{"a":{"o":"z","b":3,"dir":false,"d":false,"m":2,"s":1}}})",
      R"({"t":"index","files":{"a":{"s":1,"s":2,"d":true,"d":false,"o":"p","o":"q"}}})",
      R"({"t":"index","files":{"b":{"s":1},"a":{"s":2},"b":{"s":3}}})",
      R"({"t":"index","files":{"a":{"s":0,"m":-1,"b":-9223372036854775808}}})",
      R"({"t":"index","files":{"a":{"o":""}}})",
      R"({"t":"index","files":{"a\/b\"\\\b\f\n\r\t":{"o":"\u0041"}}})",
      R"({"t":"index","files":{"\u00e9\u00C9\u20ac\ud83d\ude00\u0000x":{}}})",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    // The reference must accept the text first; a row that it refused would have nothing to
    // compare with. For the row with "b", "a", "b" it holds three pairs in that order, with sizes
    // 1, 2 and 3.
    auto want = general(text);
    ASSERT_TRUE(want);
    for (size_t piece : {size_t(1), text.size()}) {
      PiecesSource src(text, piece);
      Recorder r;
      ASSERT_TRUE(decodePlainIndexFrom(src, r));
      EXPECT_EQ(r.got, *want);
    }
  }
}

TEST(PlainIndex, LeavesEverythingElseToTheGeneralParser) {
  struct Case {
    const char* name;
    std::string text;
  };
  // The number rows sit just outside the range: 9223372036854775808 is one more than int64_t can
  // hold, though its negative is valid and is accepted in the test above. The twenty-digit number
  // still fits an unsigned 64-bit integer, so watching only for unsigned wrap-around would let it
  // through.
  const std::vector<Case> cases = {
      {"blank between tokens", R"({"t":"index", "files":{"a":{"s":1}}})"},
      {"blank inside an entry", R"({"t":"index","files":{"a":{"s": 1}}})"},
      {"unknown escape", R"({"t":"index","files":{"a\xb":{"s":1}}})"},
      {"short \\u escape", R"({"t":"index","files":{"a\u12":{"s":1}}})"},
      {"\\u escape not hex", R"({"t":"index","files":{"a\u12g4":{"s":1}}})"},
      {"lone high surrogate", R"({"t":"index","files":{"a\ud800":{"s":1}}})"},
      {"high surrogate before another escape", R"({"t":"index","files":{"a\ud800\u0041":{}}})"},
      {"lone low surrogate", R"({"t":"index","files":{"a\udc00b":{"s":1}}})"},
      {"backslash at the end", R"({"t":"index","files":{"a\)"},
      {"control byte in a path",
       std::string(R"({"t":"index","files":{"a)") + '\x01' + R"(":{"s":1}}})"},
      {"null entry", R"({"t":"index","files":{"a":null}})"},
      {"unknown entry key", R"({"t":"index","files":{"a":{"s":1,"x":2}}})"},
      {"fraction", R"({"t":"index","files":{"a":{"s":1.5}}})"},
      {"exponent", R"({"t":"index","files":{"a":{"s":1e3}}})"},
      {"leading zero", R"({"t":"index","files":{"a":{"s":01}}})"},
      {"minus zero", R"({"t":"index","files":{"a":{"s":-0}}})"},
      {"above the largest", R"({"t":"index","files":{"a":{"m":9223372036854775808}}})"},
      {"below the smallest", R"({"t":"index","files":{"a":{"m":-9223372036854775809}}})"},
      {"twenty digits", R"({"t":"index","files":{"a":{"m":10000000000000000000}}})"},
      {"a string for a number", R"({"t":"index","files":{"a":{"s":"1"}}})"},
      {"a number for a flag", R"({"t":"index","files":{"a":{"d":1}}})"},
      {"a number for an origin", R"({"t":"index","files":{"a":{"o":1}}})"},
      {"overlong UTF-8", std::string(R"({"t":"index","files":{"a)") + "\xc0\x80" + R"(":{}}})"},
      {"UTF-8 surrogate",
       std::string(R"({"t":"index","files":{"a)") + "\xed\xa0\x80" + R"(":{}}})"},
      {"UTF-8 past U+10FFFF",
       std::string(R"({"t":"index","files":{"a)") + "\xf4\x90\x80\x80" + R"(":{}}})"},
      {"UTF-8 cut short", std::string(R"({"t":"index","files":{"a)") + "\xe2\x82" + R"(":{}}})"},
      {"origin too long to pool",
       R"({"t":"index","files":{"a":{"o":")" + std::string(65, 'o') + R"("}}})"},
      {"keys in another order", R"({"files":{"a":{"s":1}},"t":"index"})"},
      {"another key", R"({"t":"index","files":{"a":{"s":1}},"f":"x"})"},
      {"no files", R"({"t":"index"})"},
      {"a refusal", R"({"t":"err","err":"unknown folder"})"},
      {"trailing bytes", R"({"t":"index","files":{"a":{"s":1}}}x)"},
      {"cut short", R"({"t":"index","files":{"a":{"s":1})"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The added 1 keeps the piece size above zero for the empty text too.
    for (size_t piece : {size_t(1), c.text.size() + 1}) {
      PiecesSource src(c.text, piece);
      Recorder r;
      // Only the answer is checked, not r.got: with trailing bytes, for instance, the entry "a"
      // may have been handed over before the extra "x" shows.
      EXPECT_FALSE(decodePlainIndexFrom(src, r));
    }
  }
}

}  // namespace
}  // namespace qmr
