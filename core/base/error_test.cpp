#include "core/base/error.h"

#include <gtest/gtest.h>

namespace qmr {
namespace {

const Error errSample = sentinel(Code::Protocol, "sample failure");

Result<int> parse(bool ok) {
  if (!ok) return wrap("parse", errSample);
  return 7;
}

TEST(ErrorTest, ChainTextKeepsOrderAndSkipsEmptyMessages) {
  Error e = wrap("outer", wrap("", wrap("middle", fail(Code::Io, "inner"))));
  EXPECT_EQ(e.text(), "outer: middle: inner");
  EXPECT_EQ(e.code, Code::Io);
  EXPECT_TRUE(e.has(Code::Io));
  EXPECT_FALSE(e.has(Code::Timeout));
}

TEST(ErrorTest, SentinelsMatchThroughTheChainOnly) {
  auto r = parse(false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errSample));
  EXPECT_EQ(r.error().code, Code::Protocol);
  EXPECT_EQ(r.error().text(), "parse: sample failure");
  // Same text, different identity: not a match.
  EXPECT_FALSE(fail(Code::Protocol, "sample failure").is(errSample));
  EXPECT_FALSE(r.error().is(errTimeout));
  EXPECT_TRUE(wrap("read", errTimeout).is(errTimeout));
}

TEST(ErrorTest, ResultCarriesValuesAndVoid) {
  auto r = parse(true);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 7);
  Result<> ok;
  EXPECT_TRUE(ok);
  Result<> bad = fail(Code::Invalid, "no");
  EXPECT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "no");
}

TEST(ErrorTest, SysErrorNamesTheOperation) {
  Error e = sysError("open config.json", ENOENT);
  EXPECT_EQ(e.code, Code::NotFound);
  EXPECT_EQ(e.text(), "open config.json: No such file or directory");
}

}  // namespace
}  // namespace qmr
