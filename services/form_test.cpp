/*
 * Checks decoding, pair parsing and target splitting, and that encoded fields parse back
 * unchanged.
 */
#include "services/form.h"
#include "core/base/form_encoding.h"

#include <gtest/gtest.h>

namespace qmr::svc {
namespace {

TEST(Form, DecodeAndParse) {
  EXPECT_EQ(formUnescape("a+b%2Fc%zz%4"), "a b/c%zz%4");
  auto m = parseForm("b=2&a=1&a=3&flag&&c=%3D");
  // The keys are b, a, flag and c: the second "a" and the empty pair add no entry.
  EXPECT_EQ(m.size(), 4u);
  EXPECT_EQ(m["a"], "1");  // the first value wins
  EXPECT_EQ(m["b"], "2");
  EXPECT_EQ(m["flag"], "");
  EXPECT_EQ(m["c"], "=");
  EXPECT_EQ(queryValue("/p?x=1&y=2", "y"), "2");
  EXPECT_EQ(queryValue("/p", "y"), "");
  EXPECT_EQ(pathOf("/p?x"), "/p");
  EXPECT_EQ(parseForm(formEncode({{"k", "v w&x=y"}}))["k"], "v w&x=y");
}

}  // namespace
}  // namespace qmr::svc
