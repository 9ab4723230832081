/*
 * Table tests that parse text addresses, run the prefix search or the synthesis on them and
 * compare the printed result, with an empty string standing for no result.
 */
#include "core/net/nat64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qmr {
namespace {

TEST(Nat64Prefix, Table) {
  struct Case {
    const char* name;
    std::vector<const char*> answers;
    const char* want;  // "" for none
  };
  std::vector<Case> cases = {
      {"well-known prefix", {"64:ff9b::c000:aa"}, "64:ff9b::"},
      {"the other address", {"64:ff9b::c000:ab"}, "64:ff9b::"},
      {"network-specific prefix", {"2001:db8:1:2:3:4:c000:aa"}, "2001:db8:1:2:3:4::"},
      {"first matching answer",
       {"2001:db8::1", "2001:db8:aa::c000:ab", "64:ff9b::c000:aa"},
       "2001:db8:aa::"},
      {"IPv4-mapped is no answer", {"::ffff:192.0.0.170"}, ""},
      {"IPv4 is no answer", {"192.0.0.170"}, ""},
      {"other last bytes", {"64:ff9b::c000:ac", "64:ff9b::c000:1aa"}, ""},
      {"no answers", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<IP> answers;
    for (const char* a : c.answers) answers.push_back(*IP::parse(a));
    auto got = nat64Prefix(answers);
    EXPECT_EQ(got ? ipText(*got) : "", c.want);
  }
}

TEST(Synthesize64, Table) {
  IP prefix = *nat64Prefix({*IP::parse("64:ff9b::c000:aa")});
  struct Case {
    const char* from;
    const char* want;  // "" for none
  };
  std::vector<Case> cases = {
      {"192.0.2.1:0", "[64:ff9b::c000:201]:0"},
      {"192.0.2.1:47782", "[64:ff9b::c000:201]:47782"},
      {"[::ffff:198.51.100.7]:9", "[64:ff9b::c633:6407]:9"},
      {"[2001:db8::1]:9", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    auto got = synthesize64(prefix, *parseSockAddr(c.from));
    EXPECT_EQ(got ? got->str() : "", c.want);
  }
}

}  // namespace
}  // namespace qmr
