/*
 * Tables of inputs and expected results pin down the escaping and decoding rules, and a round trip
 * over all byte values checks that the two directions agree.
 */
#include "core/base/form_encoding.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace qmr {
namespace {

TEST(FormEncoding, EscapesAllButTheUnreservedAndSpace) {
  // Strings holding a NUL byte are built with an explicit length, since a plain literal would end
  // at the NUL.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"openid email", "openid+email"},
      {"a+b", "a%2Bb"},
      {"/?&=#%", "%2F%3F%26%3D%23%25"},
      {"http://127.0.0.1:5000/", "http%3A%2F%2F127.0.0.1%3A5000%2F"},
      {"a+b/c?d=e&f%", "a%2Bb%2Fc%3Fd%3De%26f%25"},
      {"\xc3\xa9", "%C3%A9"},
      {"\xc3\xa4", "%C3%A4"},
      {std::string("\0\x7f", 2), "%00%7F"},
      {"*'()!", "%2A%27%28%29%21"},
  };
  for (const auto& c : cases) EXPECT_EQ(formEscape(c.in), c.out) << c.in;
}

TEST(FormEncoding, KeysInByteOrder) {
  // Upper case sorts before lower case (B is 0x42, a is 0x61), and "a" comes before the longer
  // "a_b".
  EXPECT_EQ(formEncode({{"b", "2"}, {"a", "1 1"}, {"B", "x"}, {"a_b", ""}}), "B=x&a=1+1&a_b=&b=2");
  EXPECT_EQ(formEncode({{"z", "1 2"}, {"a", "&"}}), "a=%26&z=1+2");
  EXPECT_EQ(formEncode({}), "");
}

TEST(FormDecoding, FirstValueWinsAndMalformedPairsAreSkipped) {
  using M = std::map<std::string, std::string>;
  struct Case {
    std::string query;
    M want;
  } cases[] = {
      {"", {}},
      {"a=1&a=2", {{"a", "1"}}},
      {"state=x+y%21&code=c", {{"state", "x y!"}, {"code", "c"}}},
      {"a=%zz&b=2", {{"b", "2"}}},
      {"a=%4&b=%", {}},
      {"%61=%41%42", {{"a", "AB"}}},
      {"flag", {{"flag", ""}}},
      {"a=1;b=2&c=3", {{"c", "3"}}},
      {"&&a=&&", {{"a", ""}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"state=%00x", {{"state", std::string("\0x", 2)}}},
  };
  for (const auto& c : cases) EXPECT_EQ(formDecode(c.query), c.want) << c.query;
}

TEST(FormDecoding, UndoesEncodingOfEveryByte) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  // The key and value contain the separators "&", "=" and ";" themselves, so the pair survives
  // only if each of them is escaped. The value " + " travels as "+%2B+".
  std::map<std::string, std::string> m{{all, all}, {"k", " + "}};
  EXPECT_EQ(formDecode(formEncode(m)), m);
}

}  // namespace
}  // namespace qmr
