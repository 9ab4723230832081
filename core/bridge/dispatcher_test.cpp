/*
 * Drives call() against a real App opened in a temporary directory: how method names are matched,
 * how the account methods read their arguments and word their errors, and how the test hook swaps
 * a handler. The account service is pointed at a port where nobody answers, so an operation that
 * gets as far as the network ends in a known offline error, while one refused earlier shows its
 * own text. The fixture opens a fresh App for a test and stops it afterwards.
 */
#include "core/bridge/dispatcher.h"

#include <gtest/gtest.h>

#include <set>

#include "core/bridge/app.h"
#include "tests/support/fails_with.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace qmr {
namespace {

using qmr::testing::FailsWith;

// Compared with methodNames() as a whole, order included, so a method added, dropped or moved in
// the table has to change here too.
const std::vector<std::string_view> kAllMethods = {
    "snapshot",          "sign_in",          "cancel_sign_in", "sign_out",      "delete_account",
    "email_code",        "email_signup",     "email_login",    "email_reset",   "email_code_signin",
    "apple_nonce",       "apple_sign_in",    "test_sign_in",   "add_folder",    "join_folder",
    "check_folder",      "remove_folder",    "remove_device",  "rename_device", "recovered",
    "restore_recovered", "delete_recovered",
};

// Where the tests' account service is: a loopback port nobody listens on.
constexpr const char* kNoAccountService = "http://127.0.0.1:1";
constexpr const char* kOffline = "No connection. Try again when you're online.";

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AppOptions o;
    o.Engine.LANPort = o.Engine.BeaconPort = o.Engine.UDPPort = -1;
    auto a = OpenApp(tmp.path(), o);
    ASSERT_TRUE(a.has_value()) << a.error().text();
    app = *a;
  }
  void TearDown() override {
    // TearDown also runs when the assertion in SetUp failed, and then there is no App to stop.
    if (app) app->Stop();
  }

  // Declared first so that the variable is set before SetUp opens the App and is put back only
  // after app and tmp are gone.
  ScopedEnv env{{{"QMR_ACCOUNT", kNoAccountService}}};
  TempDir tmp;
  std::shared_ptr<App> app;
};

TEST(Dispatcher, TableHoldsTheTwentyTwoMethods) { EXPECT_EQ(methodNames(), kAllMethods); }

TEST_F(DispatcherTest, NamesAreMatchedExactly) {
  // Near misses in case, blanks and punctuation, plus the empty name and a byte that is not UTF-8;
  // the error must repeat the name unchanged.
  const std::string names[] = {
      "Snapshot",      "snapshot ",   " snapshot", "",     "SNAPSHOT",
      "apple_nonce\n", "apple-nonce", "unknown",   "\xff",
  };
  for (const auto& name : names) {
    auto r = call(*app, name, {});
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().text(), "unknown method " + name);
    EXPECT_EQ(r.error().code, Code::Invalid);
  }
}

TEST_F(DispatcherTest, AccountMethodsReachTheirOperations) {
  // Signed out, with the account service unreachable: each method answers its operation's
  // own text, the account-service ones the no-connection sentence.
  struct Case {
    std::string_view method;
    Args args;
    std::string want;  // "" = success with null
    // The default serves the rows that end offline or signed out; success rows never look at it.
    Code code = Code::Unavailable;
  };
  const std::string offline = "No connection. Try again when you're online.";
  // The double blank in the second row is the absent provider read as "". Passwords of 5 and 7
  // characters get the length error instead of the offline one, which shows that the length is
  // checked before the service is contacted.
  const Case cases[] = {
      {"sign_in",
       {{"provider", "nowhere"}},
       "sign-in with nowhere is not set up in this build",
       Code::NotFound},
      {"sign_in", {}, "sign-in with  is not set up in this build", Code::NotFound},
      {"sign_out", {}, ""},
      {"delete_account", {}, "Not signed in."},
      {"email_code", {{"email", "a@b.c"}, {"purpose", "signup"}}, offline},
      {"email_code", {{"email", "a@b.c"}}, offline},
      {"email_code_signin", {{"email", "a@b.c"}, {"code", "123456"}}, offline},
      {"email_signup",
       {{"email", "a@b.c"}, {"code", "123456"}, {"password", "short"}},
       "Use a password of at least 8 characters.",
       Code::Invalid},
      {"email_reset",
       {{"email", "a@b.c"}, {"code", "1"}, {"password", "1234567"}},
       "Use a password of at least 8 characters.",
       Code::Invalid},
      {"apple_sign_in", {{"token", "t"}, {"code", "c"}}, offline},
      {"test_sign_in", {{"token", "t"}}, offline},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto r = call(*app, c.method, c.args);
    if (c.want.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_TRUE(r->is_null());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_THAT(r, FailsWith(c.code, c.want));
    }
  }
  // The failed sign-ins above ran on this same App and must leave no account, no sign-in in
  // progress and no stored error.
  auto snap = app->Snapshot();
  EXPECT_FALSE(snap.signedIn);
  EXPECT_FALSE(snap.account);
  EXPECT_EQ(snap.signingIn, "");
  EXPECT_EQ(snap.signInError, "");
}

TEST_F(DispatcherTest, RemoveDeviceNeedsAConnection) {
  auto r = call(*app, "remove_device", {{"id", "abcdefghijklmnop"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r, FailsWith(Code::Unavailable, "Not signed in."));
}

TEST_F(DispatcherTest, AppleNonceIsTheDeviceNonce) {
  auto r = call(*app, "apple_nonce", {{"ignored", "x"}});
  ASSERT_TRUE(r.has_value()) << r.error().text();
  ordered_json want = ordered_json::object();
  want["nonce"] = DeviceNonce(app->identity().pub);
  EXPECT_EQ(*r, want);
  // The comparison above uses DeviceNonce on both sides and would hold even if it returned an
  // empty string; the fixed length would not.
  EXPECT_EQ((*r)["nonce"].get<std::string>().size(), 43u);
}

TEST_F(DispatcherTest, EmailLoginNeedsAPassword) {
  struct Case {
    std::string name;
    Args args;
    Code code;
    std::string want;
  };
  const Case cases[] = {
      {"empty password",
       {{"email", "a@b.c"}, {"password", ""}},
       Code::Invalid,
       "Enter your password."},
      {"no password", {{"email", "a@b.c"}}, Code::Invalid, "Enter your password."},
      {"no arguments", {}, Code::Invalid, "Enter your password."},
      // A blank is a character: the sign-in goes on to the account service.
      {"one blank", {{"email", "a@b.c"}, {"password", " "}}, Code::Unavailable, kOffline},
      {"password", {{"email", "a@b.c"}, {"password", "pw"}}, Code::Unavailable, kOffline},
  };
  for (const auto& c : cases) {
    auto r = call(*app, "email_login", c.args);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_THAT(r, FailsWith(c.code, c.want)) << c.name;
  }
}

TEST_F(DispatcherTest, CancelSignInIsNull) {
  auto r = call(*app, "cancel_sign_in", {});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->is_null());
}

TEST_F(DispatcherTest, HandlerForTestReplacesAndRestores) {
  auto old = setHandlerForTest(
      "sign_in", [](App&, const Args& a) -> MethodResult { return ordered_json(arg(a, "x")); });
  auto r = call(*app, "sign_in", {{"x", "y"}});
  // Restored before the assertions: the handler table is not tied to one App, and a failing ASSERT
  // would return early and leave the replacement in place for later tests.
  setHandlerForTest("sign_in", old);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, ordered_json("y"));
  EXPECT_THAT(call(*app, "sign_in", {}),
              FailsWith(Code::NotFound, "sign-in with  is not set up in this build"));
}

}  // namespace
}  // namespace qmr
