/*
 * Feeds decodeArgs whole texts, well-formed and broken, and compares the complete map, so a member
 * kept by mistake fails a case just as a lost one does. A second test reads the result through
 * arg().
 */
#include "core/bridge/call_args.h"

#include <gtest/gtest.h>

namespace qmr {
namespace {

// nested(3, '[', ']') gives "[[[]]]".
std::string nested(size_t depth, char open, char close) {
  return std::string(depth, open) + std::string(depth, close);
}

TEST(CallArgs, Decoding) {
  struct Case {
    std::string name;
    std::string text;
    Args want;
  };
  // Where the text breaks off or turns invalid, the expected map holds the members completed
  // before that point: the bad byte in "b" still leaves {"a": "x"}. The 100000 levels would
  // exhaust the stack of a reader that called itself for each level.
  const Case cases[] = {
      {"empty text", "", {}},
      {"null", "null", {}},
      {"empty object", "{}", {}},
      {"array", "[1]", {}},
      {"array of objects", R"([{"path":"/a"}])", {}},
      {"number", "5", {}},
      {"string", R"("path")", {}},
      {"strings", R"({"email":"a@b.c","password":" "})", {{"email", "a@b.c"}, {"password", " "}}},
      {"numbers read as missing", R"({"path":5,"id":1.5,"name":"x"})", {{"name", "x"}}},
      {"other types read as missing", R"({"a":true,"b":null,"c":[],"d":{},"e":"y"})", {{"e", "y"}}},
      {"nested strings are not arguments",
       R"({"a":{"path":"/x"},"b":["/y"],"path":"/z"})",
       {{"path", "/z"}}},
      {"later key wins", R"({"id":"1","id":"2"})", {{"id", "2"}}},
      {"empty key and value", R"({"":""})", {{"", ""}}},
      {"escapes", R"({"path":"a\"b\u00e9"})", {{"path", "a\"b\xc3\xa9"}}},
      {"broken text keeps what came before",
       R"({"email":"a@b.c","password":)",
       {{"email", "a@b.c"}}},
      {"bad text", "{bad", {}},
      {"deep nesting", nested(100000, '[', ']'), {}},
      {"deep nesting inside an object",
       "{\"a\":" + nested(100000, '[', ']') + ",\"path\":\"/p\"}",
       {{"path", "/p"}}},
      {"unterminated deep nesting", std::string(100000, '{'), {}},
      {"invalid UTF-8 value", "{\"a\":\"x\",\"b\":\"\xff\"}", {{"a", "x"}}},
      {"invalid UTF-8 key", "{\"\xc3\":\"x\"}", {}},
      {"trailing garbage keeps the object", R"({"id":"7"} x)", {{"id", "7"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decodeArgs(c.text), c.want) << c.name;
  }
}

TEST(CallArgs, MissingArgumentReadsEmpty) {
  Args a = decodeArgs(R"({"email":"a@b.c"})");
  EXPECT_EQ(arg(a, "email"), "a@b.c");
  // arg() gives the same "" for a missing key as for an empty value.
  EXPECT_EQ(arg(a, "password"), "");
}

}  // namespace
}  // namespace qmr
