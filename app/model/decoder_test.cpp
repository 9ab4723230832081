#include "app/model/decoder.h"

#include <gtest/gtest.h>

namespace qmr::app {
namespace {

TEST(CamelKey, OneRuleForEveryKey) {
  struct Case {
    const char* key;
    const char* want;
  };
  for (auto c : std::initializer_list<Case>{
           {"signed_in", "signedIn"},
           {"port_map", "portMap"},
           {"nat64", "nat64"},
           {"sign_in_error", "signInError"},
           {"_x", "_x"},
           {"x_", "x_"},
           {"a__b", "aB"},
           {"__a_b__", "__aB__"},
           {"_", "_"},
           {"___", "___"},
           {"", ""},
           {"already", "already"},
       }) {
    EXPECT_EQ(camelKey(QString::fromUtf8(c.key)), QString::fromUtf8(c.want)) << c.key;
  }
}

}  // namespace
}  // namespace qmr::app
