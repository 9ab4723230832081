/*
 * Runs tables of literal texts through the JSON helpers and compares the results and exact error
 * messages, so a change in wording fails as surely as a change in behaviour. Parsed trees are
 * mostly checked by dumping them again, which makes those tests depend on dumpJson. Very deep
 * inputs come from two small builders; a stack overflow on one of them would end the whole test
 * program, not just one case.
 */
#include "core/base/json.h"
#include "tests/support/fails_with.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qmr {
namespace {

using qmr::testing::FailsWith;

const std::string kFFFD = "\xEF\xBF\xBD";

// nested(2, "1") gives "[[1]]", which is depth 2. The brackets are balanced, so with nothing
// inside, a refusal can come from the depth limit alone.
std::string nested(size_t depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// {"a":{"a":... opened `depth` times and never closed.
std::string deepObjects(size_t depth) {
  // Two rounds give {"a":{"a": with no value and no closing brace. The text is therefore also a
  // syntax error at its end, and the depth limit has to be hit first for the nesting message to
  // appear.
  std::string out;
  for (size_t i = 0; i < depth; ++i) out += "{\"a\":";
  return out;
}

TEST(DumpJsonTest, InvalidUtf8IsReplacedNotThrown) {
  json j = json::object();
  j["name"] = "\xff";
  j["k\xfe"] = "a\xc3";  // a lone lead byte, and a bad key
  // The key starting with k comes before "name" although it was added second, because this tree
  // type sorts its keys.
  EXPECT_EQ(dumpJson(j), "{\"k" + kFFFD + "\":\"a" + kFFFD + "\",\"name\":\"" + kFFFD + "\"}");

  ordered_json o = ordered_json::object();
  o["z"] = "\xff";
  o["a"] = 1;
  EXPECT_EQ(dumpJson(o), "{\"z\":\"" + kFFFD + "\",\"a\":1}");
}

TEST(DumpJsonTest, RecordsKeepTheirOrderMapsSortByBytes) {
  ordered_json o = ordered_json::object();
  o["b"] = 1;
  o["a"] = ordered_json::array();
  EXPECT_EQ(dumpJson(o, 2), "{\n  \"b\": 1,\n  \"a\": []\n}");

  json m = json::object();
  // The first bytes are 0x62, 0xC3, 0x5A and 0x61, so sorting by bytes puts Z before a and the
  // two-byte character last.
  for (const char* k : {"b", "\xC3\xA9", "Z", "a"}) m[k] = 0;
  EXPECT_EQ(dumpJson(m), "{\"Z\":0,\"a\":0,\"b\":0,\"\xC3\xA9\":0}");
}

TEST(ParseJsonTest, Accepts) {
  struct Case {
    std::string text;
    std::string dumped;
  };
  // One literal is split after \xff because a hex escape takes every hex digit that follows: \xffb
  // would be read as a single escape. The last row sits exactly on the default depth limit of 64.
  const Case cases[] = {
      {"1", "1"},
      {" {\"b\":[1,2.5,null,true],\"a\":\"x\"} ", "{\"a\":\"x\",\"b\":[1,2.5,null,true]}"},
      {"\xEF\xBB\xBF[]", "[]"},
      {"\"a\xff"
       "b\"",
       "\"a" + kFFFD + "b\""},  // invalid UTF-8 reads as U+FFFD
      {"{\"k\xc3\":1}", "{\"k" + kFFFD + "\":1}"},
      {"{\"a\":1,\"a\":2}", "{\"a\":2}"},  // the later duplicate wins
      {nested(kMaxJsonDepth), nested(kMaxJsonDepth)},
  };
  for (const auto& c : cases) {
    auto r = parseJson(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().text();
    EXPECT_EQ(dumpJson(*r), c.dumped) << c.text;
  }
}

TEST(ParseJsonTest, Refuses) {
  struct Case {
    std::string text;
    size_t maxDepth;
    std::string message;
  };
  // The rows with a NUL pass an explicit length, since a std::string built from a plain literal
  // would end at the first NUL. The first of them counts 7 bytes of object, the NUL at offset 7
  // and 4 bytes of junk, so 12.
  const Case cases[] = {
      {"", kMaxJsonDepth,
       "invalid JSON: parse error at line 1, column 1: syntax error while parsing value - "
       "unexpected end of input; expected '[', "
       "'{', or a literal"},
      {"{bad", kMaxJsonDepth,
       "invalid JSON: parse error at line 1, column 2: syntax error while parsing object key - "
       "invalid literal; last read: '{b'; expected string literal"},
      {"{} x", kMaxJsonDepth,
       "invalid JSON: parse error at line 1, column 4: syntax error while parsing value - invalid "
       "literal; last read: '{} x'; expected end of input"},
      {nested(kMaxJsonDepth + 1), kMaxJsonDepth, "invalid JSON: nested deeper than 64 levels"},
      {nested(500000), kMaxJsonDepth, "invalid JSON: nested deeper than 64 levels"},
      {"[[1]]", 1, "invalid JSON: nested deeper than 1 levels"},
      {"{}", 0, "invalid JSON: nested deeper than 0 levels"},
      {deepObjects(200000), kMaxJsonDepth, "invalid JSON: nested deeper than 64 levels"},
      // The parser alone would stop at a NUL and take what came before it for the whole text.
      {std::string("{\"a\":1}\0junk", 12), kMaxJsonDepth, "invalid JSON: NUL byte at offset 7"},
      {std::string("1\0", 2), kMaxJsonDepth, "invalid JSON: NUL byte at offset 1"},
      {std::string("\0", 1), kMaxJsonDepth, "invalid JSON: NUL byte at offset 0"},
      {std::string("[\"a\0b\"]", 7), kMaxJsonDepth, "invalid JSON: NUL byte at offset 3"},
  };
  for (const auto& c : cases) {
    auto r = parseJson(c.text, c.maxDepth);
    // nested(500000) is a million bytes long, so a failure prints just the first 20 bytes of the
    // text.
    ASSERT_FALSE(r) << c.text.substr(0, 20);
    EXPECT_EQ(r.error().code, Code::Invalid);
    EXPECT_EQ(r.error().text(), c.message) << c.text.substr(0, 20);
  }
}

TEST(ParseJsonTest, DepthLimitIsExactAndScalarsHaveNoDepth) {
  EXPECT_TRUE(parseJson("1", 0));
  EXPECT_TRUE(parseJson("[[1]]", 2));
  // An object, an object in it and an array in that make three containers: a limit of 3 passes and
  // 2 does not.
  EXPECT_TRUE(parseJson("{\"a\":{\"b\":[]}}", 3));
  EXPECT_FALSE(parseJson("{\"a\":{\"b\":[]}}", 2));
}

TEST(ParseJsonTest, OrderedKeepsMemberOrder) {
  auto r = parseOrderedJson("{\"b\":1,\"a\":{\"d\":1,\"c\":2}}");
  ASSERT_TRUE(r);
  EXPECT_EQ(dumpJson(*r), "{\"b\":1,\"a\":{\"d\":1,\"c\":2}}");
  EXPECT_FALSE(parseOrderedJson(nested(65)));
}

TEST(ParseStringMapTest, ReadsWhatItCan) {
  using Map = std::map<std::string, std::string>;
  struct Case {
    std::string name;
    std::string text;
    Map want;
  };
  // In the NUL row, nine bytes up to the comma, the NUL and eight more make 18; member b is lost
  // although its own text is well formed. The deep rows nest 100000 levels, where a reader that
  // recursed once per level would risk overflowing the stack.
  const Case cases[] = {
      {"null", "null", {}},
      {"empty", "", {}},
      {"array", "[1]", {}},
      {"string", "\"a\"", {}},
      {"number", "12", {}},
      {"bad syntax", "{bad", {}},
      {"deep arrays", nested(100000), {}},
      {"deep objects", deepObjects(100000), {}},
      {"empty object", "{}", {}},
      {"strings only",
       "{\"a\":\"x\",\"n\":1,\"b\":null,\"c\":{\"d\":\"y\"},\"e\":[\"z\"],\"t\":true,\"f\":\"w\"}",
       {{"a", "x"}, {"f", "w"}}},
      {"cut off", "{\"a\":\"x\",\"b\":\"y", {{"a", "x"}}},
      {"bad later", "{\"a\":\"x\",\"b\":tru}", {{"a", "x"}}},
      {"deep member",
       "{\"a\":\"x\",\"b\":" + nested(100000) + ",\"c\":\"y\"}",
       {{"a", "x"}, {"c", "y"}}},
      {"deep member cut off", "{\"a\":\"x\",\"b\":" + std::string(100000, '['), {{"a", "x"}}},
      {"invalid UTF-8",
       "{\"a\xff\":\"\xfe"
       "b\"}",
       {{"a" + kFFFD, kFFFD + "b"}}},
      {"duplicate", "{\"a\":\"x\",\"a\":\"y\"}", {{"a", "y"}}},
      {"trailing text", "{\"a\":\"x\"} junk", {{"a", "x"}}},
      {"a NUL byte ends it", std::string("{\"a\":\"x\",\0\"b\":\"y\"}", 18), {{"a", "x"}}},
      {"escapes", "{\"a\":\"\\u00e9\\n\"}", {{"a", "\xC3\xA9\n"}}},
      {"nested key does not leak", "{\"o\":{\"k\":\"v\"},\"p\":\"q\"}", {{"p", "q"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseStringMap(c.text), c.want) << c.name;
  }
}

TEST(RawMemberTest, GivesTheTextAsWritten) {
  struct Case {
    std::string name;
    std::string text;
    std::string key;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"object", R"({"t":"s","data":{"b": [1, 2.50]},"x":1})", "data", R"({"b": [1, 2.50]})"},
      {"spaces around", " {\n \"data\" :\t\"a}\\\"b\" , \"y\":2}", "data", R"("a}\"b")"},
      {"last of two", R"({"data":1,"data":[true]})", "data", "[true]"},
      {"escaped key", R"({"d\u0061ta":null})", "data", "null"},
      {"nested is not top level", R"({"o":{"data":1}})", "data", std::nullopt},
      {"string holding the key", R"({"o":"\"data\":1"})", "data", std::nullopt},
      {"absent", R"({"a":1})", "data", std::nullopt},
      {"not an object", "[1]", "data", std::nullopt},
      {"byte-order mark", "\xEF\xBB\xBF{\"data\":false}", "data", "false"},
      {"number last", R"({"data":-1e5})", "data", "-1e5"},
  };
  for (const auto& c : cases) {
    // The result is a view into c.text, which lives in the table for the whole loop, so it stays
    // valid through the checks below.
    auto got = rawMember(c.text, c.key);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(std::string(*got), *c.want) << c.name;
    }
  }
}

TEST(JsonIntTest, AcceptsOnlyIntegersInRange) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    std::string text;
    int64_t min, max;
    Result<int64_t> want;
  };
  // 9223372036854775808 is one above the signed maximum but still parses as an unsigned integer,
  // so it is out of range. 18446744073709551616 is 2^64, which fits no 64-bit integer; the parser
  // stores it as floating point, hence "not an integer".
  const Case cases[] = {
      {"0", kMin, kMax, 0},
      {"-1", kMin, kMax, -1},
      {"9223372036854775807", kMin, kMax, kMax},
      {"-9223372036854775808", kMin, kMax, kMin},
      {"9223372036854775808", kMin, kMax, fail(Code::Invalid, "integer out of range")},
      {"18446744073709551616", kMin, kMax, fail(Code::Invalid, "not an integer")},
      {"1.5", kMin, kMax, fail(Code::Invalid, "not an integer")},
      {"1.0", kMin, kMax, fail(Code::Invalid, "not an integer")},
      {"1e3", kMin, kMax, fail(Code::Invalid, "not an integer")},
      {"\"1\"", kMin, kMax, fail(Code::Invalid, "not an integer")},
      {"true", kMin, kMax, fail(Code::Invalid, "not an integer")},
      {"null", kMin, kMax, fail(Code::Invalid, "not an integer")},
      {"[1]", kMin, kMax, fail(Code::Invalid, "not an integer")},
      {"5", 0, 5, 5},
      {"6", 0, 5, fail(Code::Invalid, "integer out of range")},
      {"-1", 0, 5, fail(Code::Invalid, "integer out of range")},
      {"3", 4, 9, fail(Code::Invalid, "integer out of range")},
      {"3", -9, -4, fail(Code::Invalid, "integer out of range")},
      {"-5", -9, -4, -5},
  };
  for (const auto& c : cases) {
    auto v = parseJson(c.text);
    ASSERT_TRUE(v) << c.text;
    auto got = jsonInt(*v, c.min, c.max);
    // This parse throws on bad text, but the ASSERT above has already shown that the same text
    // parses.
    auto gotOrdered = jsonInt(ordered_json::parse(c.text), c.min, c.max);
    for (const auto* g : {&got, &gotOrdered}) {
      ASSERT_EQ(g->has_value(), c.want.has_value()) << c.text;
      if (c.want) {
        EXPECT_EQ(**g, *c.want) << c.text;
      } else {
        EXPECT_EQ(g->error().code, Code::Invalid) << c.text;
        EXPECT_EQ(g->error().text(), c.want.error().message) << c.text;
      }
    }
  }
  // Values built in code are signed even when positive.
  EXPECT_EQ(*jsonInt(json(7), 0, 10), 7);
  // 2.0 is stored as a floating-point number, and the stored type decides, not whether the value
  // is whole.
  EXPECT_FALSE(jsonInt(json(2.0)));
}

TEST(JsonIntTest, UnsignedRefusesNegativesAndFractions) {
  struct Case {
    std::string text;
    uint64_t max;
    Result<uint64_t> want;
  };
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // The second row is 2^64 - 1, which no int64_t can hold, so it fails if the value passes through
  // a signed type on its way.
  const Case cases[] = {
      {"0", kMax, 0},
      {"18446744073709551615", kMax, kMax},
      {"-1", kMax, fail(Code::Invalid, "integer out of range")},
      {"11", 10, fail(Code::Invalid, "integer out of range")},
      {"10", 10, 10},
      {"2.5", kMax, fail(Code::Invalid, "not an integer")},
      {"\"3\"", kMax, fail(Code::Invalid, "not an integer")},
  };
  for (const auto& c : cases) {
    // Both parse results are dereferenced unchecked, so a row added to the table must hold valid
    // JSON.
    auto got = jsonUint(*parseJson(c.text), c.max);
    auto gotOrdered = jsonUint(*parseOrderedJson(c.text), c.max);
    for (const auto* g : {&got, &gotOrdered}) {
      ASSERT_EQ(g->has_value(), c.want.has_value()) << c.text;
      if (c.want) {
        EXPECT_EQ(**g, *c.want) << c.text;
      } else {
        EXPECT_THAT(*g, FailsWith(Code::Invalid, c.want.error().message)) << c.text;
      }
    }
  }
  // An int64_t makes a signed JSON number, while the parsed 10 above is stored unsigned. The sign
  // has to be checked before the value is taken as uint64_t, or the -5 below would turn into
  // 18446744073709551611.
  EXPECT_EQ(*jsonUint(json(int64_t(5))), 5u);
  EXPECT_FALSE(jsonUint(json(int64_t(-5))));
}

}  // namespace
}  // namespace qmr
