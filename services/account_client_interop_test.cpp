// The core's account client (core/account/account_client.h) against qmr-service's account side:
// the bodies the client builds are the ones the service reads, its refusals and fault answers
// reach the caller as the client promises, and a certificate the system does not trust is a
// lost connection.
#include <gtest/gtest.h>

#include "core/account/account_client.h"
#include "core/account/identity.h"
#include "services/server.h"
#include "services/server_testing.h"
#include "services/service_fixture.h"
#include "services/test_cert.h"
#include "tests/support/fails_with.h"
#include "tests/support/local_service.h"
#include "tests/support/temp_dir.h"

namespace qmr::svc {
namespace {

using namespace std::chrono_literals;
using qmr::testing::FailsWith;

const char* const kEmail = " Ann@Example.COM ";
const char* const kNoConnection = "No connection. Try again when you're online.";

class AccountClientInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = server.start();
    ASSERT_TRUE(s) << s.error().text();
  }

  Result<AccountAnswer> post(std::string_view path, const AccountBody& body,
                             Duration timeout = 30s) {
    auto ctx = Context::withTimeout(Context::root(), timeout);
    return accountRequest(ctx, "POST", server->url(), path, body, "");
  }

  // Sends a code to kEmail and returns it as the service printed it.
  std::string sendCode() {
    auto sent = post("/v1/app/email/code", emailCodeBody(kEmail));
    EXPECT_TRUE(sent) << sent.error().text();
    auto code = emailCodeForTest(*server, NormaliseEmail(kEmail));
    EXPECT_TRUE(code) << code.error().text();
    return code ? *code : "";
  }

  Result<AccountAnswer> signIn(std::string_view code, std::string_view password) {
    auto body = emailSignInBody(device, kEmail, code, password);
    if (!body) return body.error();
    return post("/v1/app/email/signin", *body);
  }

  LocalService server;
  std::shared_ptr<const Identity> ann = testIdentity(1);
  DeviceFields device{PubText(ann->pub), "Ann's laptop", "linux-laptop"};
};

TEST_F(AccountClientInteropTest, EmailCodeThenPasswordSignIn) {
  // The code as typed, with spaces around it, and a new password: the account is made.
  auto created = signIn(" " + sendCode() + "\n", "correct horse");
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_EQ(created->token.size(), 43u);
  EXPECT_FALSE(created->account.empty());
  EXPECT_EQ(created->device, ann->id);

  auto again = signIn("", "correct horse");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->account, created->account);

  auto wrong = signIn("", "wrong horse");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(isServiceError(wrong.error()));
  EXPECT_THAT(wrong, FailsWith(Code::Invalid, "The e-mail address or password is not right."));

  auto codeOnly = signIn(sendCode(), "");
  ASSERT_TRUE(codeOnly) << codeOnly.error().text();
  EXPECT_EQ(codeOnly->account, created->account);

  auto used = signIn("000000", "");
  ASSERT_FALSE(used);
  EXPECT_TRUE(isServiceError(used.error()));
  EXPECT_TRUE(used.error().text() == "That code is no longer valid. Ask for a new code." ||
              used.error().text() == "That code is not right. Check the e-mail and try again.")
      << used.error().text();

  // Sign-out with the token, then the challenge answers "signed out".
  auto ctx = Context::withTimeout(Context::root(), 10s);
  auto out =
      accountRequest(ctx, "DELETE", server->url(), "/v1/app/device", std::nullopt, again->token);
  ASSERT_TRUE(out) << out.error().text();
  auto challenge = post("/v1/app/token/challenge", {{"dev", DeviceNonce(ann->pub).substr(0, 22)}});
  ASSERT_FALSE(challenge);
  EXPECT_EQ(serviceErrorText(challenge.error()), "signed out");
}

TEST_F(AccountClientInteropTest, FaultAnswers) {
  struct Case {
    const char* name;
    HttpFault fault;
    std::optional<std::string> error;  // none: success with an empty answer
    Code code = Code::Invalid;         // a refusal; a service in trouble: Unavailable
  };
  const Case cases[] = {
      {"signed out", HttpFault::signedOut("/v1/app/token/challenge"), "signed out"},
      {"500 not JSON", HttpFault::serverErrorText("/v1/app/token/challenge"),
       "500 Internal Server Error", Code::Unavailable},
      {"502 HTML", HttpFault::badGateway("/v1/app/token/challenge"), "502 Bad Gateway",
       Code::Unavailable},
      {"200 lacking the challenge", HttpFault::lacking("/v1/app/token/challenge"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setHttpFaultsForTest(*server, {c.fault});
    auto r = post("/v1/app/token/challenge", {{"dev", "whoever"}});
    if (!c.error) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->challenge, "");
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(isServiceError(r.error()));
    EXPECT_THAT(r, FailsWith(c.code, *c.error));
  }
  setHttpFaultsForTest(*server, {HttpFault::slow("/v1/app/token/challenge", 2000ms)});
  auto slow = post("/v1/app/token/challenge", {{"dev", "whoever"}}, 200ms);
  ASSERT_FALSE(slow);
  EXPECT_THAT(slow, FailsWith(Code::Unavailable, kNoConnection));
}

// The service's certificate is signed by an authority the system does not know.
TEST(AccountClientTlsTest, UntrustedCertificateIsNoConnection) {
  TempDir dir;
  auto pki = makeTestPki(dir.path(), {"127.0.0.1"});
  ASSERT_TRUE(pki) << pki.error().text();
  ServerOptions o;
  o.tlsCert = pki->certFile;
  o.tlsKey = pki->keyFile;
  LocalService server;
  auto started = server.start(std::move(o));
  ASSERT_TRUE(started) << started.error().text();
  ASSERT_TRUE(server->url().starts_with("https://"));
  auto ctx = Context::withTimeout(Context::root(), 30s);
  auto r =
      accountRequest(ctx, "POST", server->url(), "/v1/app/email/code", emailCodeBody(kEmail), "");
  ASSERT_FALSE(r);
  EXPECT_THAT(r, FailsWith(Code::Unavailable, kNoConnection));
  EXPECT_TRUE(r.error().is(errNoConnection));
}

}  // namespace
}  // namespace qmr::svc
