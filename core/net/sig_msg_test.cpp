/*
 * Pins the JSON text of punch signals and the exact error texts of the decoder. The first test
 * runs each case both ways against one literal string, so encoder and decoder can't drift together
 * unnoticed. The other two feed the decoder alone, with absent or null members and then with
 * malformed input.
 */
#include "core/net/sig_msg.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qmr {
namespace {

TEST(SigMsg, KeysInOrderEmptyOnesLeftOut) {
  natInfo n;
  n.Kind = NatKind::Hard;
  n.Public4 = "203.0.113.5";
  n.Ports = {40000, 40002};
  struct Case {
    const char* name;
    sigMsg m;
    std::string want;
  };
  // The last case keeps "nat" although just its kind is filled in: what counts is whether the
  // optional holds a value, not whether its fields are empty.
  std::vector<Case> cases = {
      {"go",
       {"go", "0123456789abcdef", "", {}, std::nullopt},
       R"({"t":"go","sid":"0123456789abcdef"})"},
      {"offer",
       {"offer", "0123456789abcdef", "a2V5", {{"10.0.0.2:47782", "host"}}, n},
       R"({"t":"offer","sid":"0123456789abcdef","key":"a2V5","c":[{"a":"10.0.0.2:47782","t":"host"}],)"
       R"("nat":{"kind":"hard","public4":"203.0.113.5","ports":[40000,40002]}})"},
      {"answer without candidates",
       {"answer", "0123456789abcdef", "", {}, natInfo{NatKind::Unknown, "", {}, {}, {}}},
       R"({"t":"answer","sid":"0123456789abcdef","nat":{"kind":"unknown"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encodeSigMsg(c.m), c.want);
    // Decodes the literal, not the encoder's output, so this half still tests the decoder when the
    // encoder is wrong.
    auto back = decodeSigMsg(c.want);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, c.m);
  }
}

TEST(SigMsg, MissingAndNullMembersStayEmpty) {
  // "sid" is missing, "key", "c" and "nat" are null, and "x" is unknown; none of them is an error.
  auto m = decodeSigMsg(R"({"t":"go","key":null,"c":null,"nat":null,"x":[1]})");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(*m, (sigMsg{"go", "", "", {}, std::nullopt}));
}

TEST(SigMsg, WrongTypesAreDecodingFailures) {
  struct Case {
    const char* data;
    // Null for input that fails in the parser itself; then the code and the "invalid JSON: "
    // prefix are checked, not the parser's wording.
    const char* want;
  };
  // Each row from the third on is valid JSON with one fault, so its text shows which check fired.
  // Port 70000 is an integer but above 65535, hence a different reason from 1.5.
  std::vector<Case> cases = {
      {"not json", nullptr},
      {"", nullptr},
      {R"([1,2])", "signal: not an object"},
      {R"("offer")", "signal: not an object"},
      {R"({"t":1,"sid":"0123456789abcdef"})", "signal: t: not a string"},
      {R"({"t":"go","sid":12345678})", "signal: sid: not a string"},
      {R"({"t":"offer","sid":"0123456789abcdef","key":[]})", "signal: key: not a string"},
      {R"({"t":"offer","sid":"0123456789abcdef","c":{}})", "signal: c: not a list"},
      {R"({"t":"offer","sid":"0123456789abcdef","c":["x"]})",
       "signal: c: candidate: not an object"},
      {R"({"t":"offer","sid":"0123456789abcdef","c":[{"a":1,"t":"host"}]})",
       "signal: c: candidate: a: not a string"},
      {R"({"t":"offer","sid":"0123456789abcdef","nat":"easy"})", "signal: nat: not an object"},
      {R"({"t":"offer","sid":"0123456789abcdef","nat":{"kind":"hard","ports":["x"]}})",
       "signal: nat: ports: not an integer"},
      {R"({"t":"offer","sid":"0123456789abcdef","nat":{"kind":"hard","ports":[70000]}})",
       "signal: nat: ports: integer out of range"},
      {R"({"t":"offer","sid":"0123456789abcdef","nat":{"kind":"hard","ports":[1.5]}})",
       "signal: nat: ports: not an integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    auto m = decodeSigMsg(c.data);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().code, Code::Invalid);
    if (c.want) {
      EXPECT_EQ(m.error().text(), c.want);
    } else {
      EXPECT_TRUE(m.error().text().starts_with("invalid JSON: ")) << m.error().text();
    }
  }
}

}  // namespace
}  // namespace qmr
