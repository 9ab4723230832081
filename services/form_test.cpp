#include "services/form.h"

#include <gtest/gtest.h>

namespace qmr::svc {
namespace {

TEST(Form, EncodeKeepsOnlyUnreservedAndWritesSpaceAsPlus) {
  EXPECT_EQ(formEncode("AZaz09-_.~"), "AZaz09-_.~");
  EXPECT_EQ(formEncode("openid email"), "openid+email");
  EXPECT_EQ(formEncode("a+b/c?d=e&f%"), "a%2Bb%2Fc%3Fd%3De%26f%25");
  EXPECT_EQ(formEncode("\xc3\xa4"), "%C3%A4");
}

TEST(Form, DecodeAndParse) {
  EXPECT_EQ(formDecode("a+b%2Fc%zz%4"), "a b/c%zz%4");
  auto m = parseForm("b=2&a=1&a=3&flag&&c=%3D");
  EXPECT_EQ(m.size(), 4u);
  EXPECT_EQ(m["a"], "1");  // the first value wins
  EXPECT_EQ(m["b"], "2");
  EXPECT_EQ(m["flag"], "");
  EXPECT_EQ(m["c"], "=");
  EXPECT_EQ(encodeForm({{"z", "1 2"}, {"a", "&"}}), "a=%26&z=1+2");
  EXPECT_EQ(queryValue("/p?x=1&y=2", "y"), "2");
  EXPECT_EQ(queryValue("/p", "y"), "");
  EXPECT_EQ(pathOf("/p?x"), "/p");
  EXPECT_EQ(parseForm(encodeForm({{"k", "v w&x=y"}}))["k"], "v w&x=y");
}

}  // namespace
}  // namespace qmr::svc
