/*
 * These tests build error chains by hand and check the joined text, the code and the identity that
 * is() and find() match on. errSample is the local sentinel beside the shared errTimeout, so one
 * chain can hold two identities. The later tests carry such errors through Result, with and
 * without a value type.
 */
#include "core/base/error.h"

#include <gtest/gtest.h>

#include "tests/support/fails_with.h"

namespace qmr {
namespace {

const Error errSample = sentinel(Code::Protocol, "sample failure");

Result<int> parse(bool ok) {
  if (!ok) return wrap("parse", errSample);
  return 7;
}

TEST(ErrorTest, ChainTextKeepsOrderAndSkipsEmptyMessages) {
  // Each wrap takes the code of what it wraps, so Io climbs from the innermost error to e. The
  // link with the empty message adds neither text nor a separator.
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

TEST(ErrorTest, BecauseMatchesBothAndFindGivesTheSentinelsOwnError) {
  Error cause = wrap("read", errTimeout);
  // The chain is now "a.txt" (kind 0), a copy of errSample, "read" (kind 0) and a copy of
  // errTimeout.
  Error e = wrap("a.txt", because(errSample, cause));
  EXPECT_TRUE(e.is(errSample));
  EXPECT_TRUE(e.is(errTimeout));
  EXPECT_EQ(e.code, Code::Protocol);  // the sentinel's, kept by the wrap
  EXPECT_EQ(e.text(), "a.txt: sample failure: read: i/o timeout");

  Error detailed = errSample;
  // Changing the message of a copy leaves its kind alone, so find() still matches it and hands
  // back the detailed text.
  detailed.message = "sample failure (with details)";
  Error outer = wrap("outer", detailed);
  const Error* found = outer.find(errSample);  // points into `outer`
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->message, "sample failure (with details)");
  // The match is the last link, so its text() leaves out the links in front of it.
  EXPECT_EQ(e.find(errTimeout)->text(), "i/o timeout");
  EXPECT_EQ(fail(Code::Protocol, "sample failure").find(errSample), nullptr);
  EXPECT_EQ(e.find(fail(Code::Io, "plain")), nullptr);  // a plain error matches nothing
}

TEST(ErrorTest, FailsWithChecksCodeAndTextTogether) {
  using testing::FailsWith;
  Result<int> r = wrap("parse", errSample);
  EXPECT_THAT(r, FailsWith(Code::Protocol, "parse: sample failure"));
  EXPECT_THAT(r, ::testing::Not(FailsWith(Code::Io, "parse: sample failure")));
  // The matcher compares the whole chain text, so the inner message alone does not match.
  EXPECT_THAT(r, ::testing::Not(FailsWith(Code::Protocol, "sample failure")));
  EXPECT_THAT(Result<int>(7), ::testing::Not(FailsWith(Code::Protocol, "sample failure")));
  EXPECT_THAT(Result<>(fail(Code::Invalid, "bad path")), FailsWith(Code::Invalid, "bad path"));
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
