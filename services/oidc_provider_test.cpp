/*
 * Drives the provider by handing it HttpRequest values and reading the HttpAnswer, so no socket is
 * opened and the addresses below are only text. The fixture builds store, account rows and
 * provider in that order, then registers two clients and one user. Most tests start from a
 * complete, valid authorize query or token form and change one field, so a refusal can be pinned
 * on that field. A code travels from the redirect's query into the token form, and the resulting
 * token is checked with the provider's own public key.
 */
#include "services/oidc_provider.h"
#include "core/base/form_encoding.h"

#include <gtest/gtest.h>
#include <nettle/sha2.h>

#include <memory>

#include "core/account/encoding.h"
#include "core/base/json.h"
#include "services/form.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

namespace qmr::svc {
namespace {

using namespace std::chrono_literals;

const char* const kBase = "http://127.0.0.1:4000";
// The relay's return address is under kBase, the provider's own base URL; the same path on another
// host is refused below.
const char* const kRelay = "http://127.0.0.1:4000/v1/app/apple/return";
const char* const kLoopback = "http://127.0.0.1:5555/";
// 64 characters, within the 43 to 128 that PKCE allows for a verifier.
const char* const kVerifier = "a-verifier-of-the-client-that-is-long-enough-for-pkce-0123456789";

// The PKCE S256 challenge: SHA-256 of the verifier in unpadded base64url. It is computed here with
// nettle directly, so the provider's check is compared with a separate calculation.
std::string s256(std::string_view v) {
  sha256_ctx ctx;
  nettle_sha256_init(&ctx);
  nettle_sha256_update(&ctx, v.size(), reinterpret_cast<const uint8_t*>(v.data()));
  std::array<uint8_t, 32> d;
  nettle_sha256_digest(&ctx, d.size(), d.data());
  return base64UrlNoPad(d);
}

// Each test gets a new fixture, so an error or user set in one test does not reach the next.
class OidcProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Store::open(dir.path());
    ASSERT_TRUE(s) << s.error().text();
    store = std::move(*s);
    rows = std::make_unique<AccountStore>(*store);
    provider = std::make_unique<OidcProvider>(*rows, clock, kBase);
    ASSERT_TRUE(provider->init());
    // The empty secret makes this a public client: it proves itself with the PKCE verifier, and
    // sending any secret for it is refused. The second client must send its secret.
    provider->setClient(OidcClient{"pkce-client", ""});
    provider->setClient(OidcClient{"secret-client", "s3cret"});
    provider->setUser(OidcUser{"user-1", "ann@example.com", "ann"});
  }

  // A query that is answered with a code as it stands. Tests alter or erase single entries.
  std::map<std::string, std::string> pkceQuery(const std::string& client = "pkce-client",
                                               const std::string& redirect = kLoopback) {
    return {{"client_id", client},
            {"code_challenge", s256(kVerifier)},
            {"code_challenge_method", "S256"},
            {"nonce", "the-nonce"},
            {"prompt", "select_account"},
            {"redirect_uri", redirect},
            {"response_type", "code"},
            {"scope", "openid email"},
            {"state", "st"}};
  }

  HttpAnswer authorize(const std::map<std::string, std::string>& q) {
    return provider->http(HttpRequest{"GET", "/oidc/authorize?" + formEncode(q), "", ""});
  }

  // The query the browser is sent to.
  std::map<std::string, std::string> redirected(const HttpAnswer& a, const std::string& to) {
    // EXPECT rather than ASSERT, because ASSERT returns without a value and so cannot be used in a
    // function that returns one.
    EXPECT_EQ(a.status, 303) << a.body;
    EXPECT_TRUE(a.location.starts_with(to + "?")) << a.location;
    return queryOf(a.location);
  }

  // Runs a whole authorize request and gives its code, or "" if the redirect carried none.
  std::string codeFor(const std::string& client = "pkce-client") {
    return redirected(authorize(pkceQuery(client)), kLoopback)["code"];
  }

  // The last three initialisers are the remote address, the authorization header and the content
  // type. The client's secret therefore travels in the form, not in a header.
  HttpAnswer exchange(std::map<std::string, std::string> form) {
    return provider->http(HttpRequest{"POST", "/oidc/token", formEncode(form), "", "",
                                      "application/x-www-form-urlencoded"});
  }

  // Matches pkceQuery: the same redirect address, and the verifier whose hash was sent as the
  // challenge. There is no client_secret, so a client with a secret needs it added.
  std::map<std::string, std::string> exchangeForm(const std::string& code,
                                                  const std::string& client = "pkce-client") {
    return {{"client_id", client},
            {"code", code},
            {"code_verifier", kVerifier},
            {"grant_type", "authorization_code"},
            {"redirect_uri", kLoopback}};
  }

  // A body that is not JSON gives a null value.
  static json bodyOf(const HttpAnswer& a) {
    auto j = parseJson(a.body);
    return j ? *j : json();
  }

  TempDir dir;
  FakeClock clock;
  // The order matters: members are destroyed in reverse, so the provider goes before the rows and
  // clock it refers to, the rows before the store, and the store before its directory.
  std::unique_ptr<Store> store;
  std::unique_ptr<AccountStore> rows;
  std::unique_ptr<OidcProvider> provider;
};

TEST_F(OidcProviderTest, PkceCodeExchangesOnceForASignedIdToken) {
  auto q = redirected(authorize(pkceQuery()), kLoopback);
  EXPECT_EQ(q["state"], "st");
  // 43 characters is what 32 bytes take in unpadded base64url: 256 bits at 6 per character,
  // rounded up.
  EXPECT_EQ(q["code"].size(), 43u);
  // Indexing a map adds a missing key, so this count shows that nothing besides state and code was
  // sent; the two checks above show that both had values.
  EXPECT_EQ(q.size(), 2u);

  auto a = exchange(exchangeForm(q["code"]));
  ASSERT_EQ(a.status, 200) << a.body;
  json j = bodyOf(a);
  EXPECT_EQ(j.value("token_type", ""), "Bearer");
  auto claims = verifyIdToken(provider->key().pub, j.value("id_token", ""));
  ASSERT_TRUE(claims) << a.body;
  EXPECT_EQ(claims->value("iss", ""), "http://127.0.0.1:4000/oidc");
  EXPECT_EQ(claims->value("aud", ""), "pkce-client");
  EXPECT_EQ(claims->value("sub", ""), "user-1");
  EXPECT_EQ(claims->value("email", ""), "ann@example.com");
  EXPECT_EQ(claims->value("preferred_username", ""), "ann");
  EXPECT_EQ(claims->value("nonce", ""), "the-nonce");
  // The clock counts milliseconds and the claim seconds; the token lasts 600 s, ten minutes.
  EXPECT_EQ(claims->value("exp", int64_t(0)), clock.wallMillis() / 1000 + 600);

  // The identical form fails the second time, so the first exchange used up the code.
  auto again = exchange(exchangeForm(q["code"]));
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(bodyOf(again).value("error", ""), "invalid_grant");
}

TEST_F(OidcProviderTest, TokenEndpointRefusals) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> change;
    // Also the client_id the form starts with. In "code of another client" the code belongs to
    // pkce-client while the form then names secret-client with its right secret: the client check
    // passes, and the answer is 400 for the code instead of 401 for the client.
    const char* client;  // whose code
    int status;
    const char* error;
  };
  const Case cases[] = {
      {"wrong verifier", {{"code_verifier", "other"}}, "pkce-client", 400, "invalid_grant"},
      {"no verifier", {{"code_verifier", ""}}, "pkce-client", 400, "invalid_grant"},
      {"other redirect",
       {{"redirect_uri", "http://127.0.0.1:5556/"}},
       "pkce-client",
       400,
       "invalid_grant"},
      {"unknown code", {{"code", "nope"}}, "pkce-client", 400, "invalid_grant"},
      {"code of another client",
       {{"client_id", "secret-client"}, {"client_secret", "s3cret"}},
       "pkce-client",
       400,
       "invalid_grant"},
      {"secret missing", {}, "secret-client", 401, "invalid_client"},
      {"secret wrong", {{"client_secret", "nope"}}, "secret-client", 401, "invalid_client"},
      {"secret to a public client",
       {{"client_secret", "s3cret"}},
       "pkce-client",
       401,
       "invalid_client"},
      {"unknown client", {{"client_id", "who"}}, "pkce-client", 401, "invalid_client"},
      {"grant type",
       {{"grant_type", "refresh_token"}},
       "pkce-client",
       400,
       "unsupported_grant_type"},
  };
  for (const auto& c : cases) {
    // A new code for each case, so that no case depends on whether an earlier refusal used one up.
    auto form = exchangeForm(codeFor(c.client), c.client);
    for (const auto& [k, v] : c.change) form[k] = v;
    auto a = exchange(form);
    EXPECT_EQ(a.status, c.status) << c.name << " " << a.body;
    EXPECT_EQ(bodyOf(a).value("error", ""), c.error) << c.name;
  }
  // The same form with the right secret succeeds, so the two secret-client cases above failed over
  // the secret alone.
  auto form = exchangeForm(codeFor("secret-client"), "secret-client");
  form["client_secret"] = "s3cret";
  EXPECT_EQ(exchange(form).status, 200);
}

TEST_F(OidcProviderTest, CodeExpiresAfterFiveMinutes) {
  std::string code = codeFor();
  // Exactly five minutes is already too late: the limit itself counts as expired.
  clock.advance(5min);
  auto a = exchange(exchangeForm(code));
  EXPECT_EQ(bodyOf(a).value("error_description", ""), "The code has expired.");
}

TEST_F(OidcProviderTest, AuthorizeRefusesUnknownClientsAndRedirectsOnItsOwnPage) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> change;
    const char* body;
  };
  const Case cases[] = {
      {"unknown client", {{"client_id", "who"}}, "unknown client\n"},
      {"other host",
       {{"redirect_uri", "http://example.com:5555/"}},
       "redirect_uri is not allowed\n"},
      {"https", {{"redirect_uri", "https://127.0.0.1:5555/"}}, "redirect_uri is not allowed\n"},
      {"no port", {{"redirect_uri", "http://127.0.0.1/"}}, "redirect_uri is not allowed\n"},
      {"port 0", {{"redirect_uri", "http://127.0.0.1:0/"}}, "redirect_uri is not allowed\n"},
      {"port too big",
       {{"redirect_uri", "http://127.0.0.1:65536/"}},
       "redirect_uri is not allowed\n"},
      {"user info",
       {{"redirect_uri", "http://127.0.0.1:80@evil.com/"}},
       "redirect_uri is not allowed\n"},
      {"relay elsewhere",
       {{"redirect_uri", "https://relay.example/v1/app/apple/return"}},
       "redirect_uri is not allowed\n"},
      {"header injection",
       {{"redirect_uri", "http://127.0.0.1:5555/\r\nSet-Cookie: x=1"}},
       "redirect_uri is not allowed\n"},
      {"response type", {{"response_type", "token"}}, "unsupported response_type\n"},
  };
  for (const auto& c : cases) {
    auto q = pkceQuery();
    for (const auto& [k, v] : c.change) q[k] = v;
    auto a = authorize(q);
    EXPECT_EQ(a.status, 400) << c.name;
    EXPECT_EQ(a.body, c.body) << c.name;
    // No Location: an address that failed the check must not receive the browser, not even with an
    // error.
    EXPECT_EQ(a.location, "") << c.name;
  }
  // The other accepted host spellings, and the lowest port with a longer path.
  for (const char* ok : {"http://localhost:5555/", "http://[::1]:5555/", "http://127.0.0.1:1/x"}) {
    auto a = authorize(pkceQuery("pkce-client", ok));
    EXPECT_EQ(a.status, 303) << ok;
    EXPECT_TRUE(a.location.starts_with(std::string(ok) + "?code=")) << a.location;
  }
}

// Once client and redirect address are accepted, failures are reported to the client through the
// redirect.
TEST_F(OidcProviderTest, ErrorsGoToTheRedirect) {
  auto noPkce = pkceQuery();
  noPkce.erase("code_challenge");
  auto q = redirected(authorize(noPkce), kLoopback);
  EXPECT_EQ(q["error"], "invalid_request");
  // Built anew because the challenge was erased above; now only the method is wrong.
  noPkce = pkceQuery();
  noPkce["code_challenge_method"] = "plain";
  EXPECT_EQ(redirected(authorize(noPkce), kLoopback)["error"], "invalid_request");

  provider->setError(OidcError{"access_denied", ""});
  auto a = authorize(pkceQuery());
  // An empty description is left out of the query altogether.
  EXPECT_EQ(a.location, std::string(kLoopback) + "?error=access_denied&state=st");
  provider->setError(OidcError{"server_error", "The provider is down."});
  EXPECT_EQ(authorize(pkceQuery()).location,
            std::string(kLoopback) +
                "?error=server_error&error_description=The+provider+is+down.&state=st");
  // An empty error ends the refusal; otherwise server_error would still be answered and the
  // missing user never reached.
  provider->setError({});
  provider->setUser({});
  q = redirected(authorize(pkceQuery()), kLoopback);
  EXPECT_EQ(q["error"], "access_denied");
  EXPECT_EQ(q["error_description"], "No user is signed in at the test provider.");
  // Uses count because q["code"] would insert the key.
  EXPECT_EQ(q.count("code"), 0u);
}

// The query has no code_challenge, which the plain code flow refuses for this same client. The
// nonce holds characters special to both HTML and form encoding, and must come back unchanged
// inside the token.
TEST_F(OidcProviderTest, HybridFormPostAnswersAnAutoSubmittingFormToTheRelay) {
  std::map<std::string, std::string> q = {{"client_id", "pkce-client"},
                                          {"nonce", "n<&>"},
                                          {"redirect_uri", kRelay},
                                          {"response_mode", "form_post"},
                                          {"response_type", "code id_token"},
                                          {"scope", "email"},
                                          {"state", "5555.abc"}};
  auto a = authorize(q);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.contentType, "text/html; charset=utf-8");
  EXPECT_NE(a.body.find("<body onload=\"document.forms[0].submit()\">"), std::string::npos);
  EXPECT_NE(a.body.find("<form method=\"post\" action=\"" + std::string(kRelay) + "\">"),
            std::string::npos);
  EXPECT_NE(a.body.find("<input type=\"hidden\" name=\"state\" value=\"5555.abc\">"),
            std::string::npos);
  auto tokenAt = a.body.find("name=\"id_token\" value=\"");
  // Must stop here when absent: npos + 23 wraps round to 22, and the test would read an unrelated
  // part of the page.
  ASSERT_NE(tokenAt, std::string::npos);
  // The length of the text searched for, so the token runs from here to the next quote.
  tokenAt += 23;
  std::string token = a.body.substr(tokenAt, a.body.find('"', tokenAt) - tokenAt);
  auto claims = verifyIdToken(provider->key().pub, token);
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->value("nonce", ""), "n<&>");
  EXPECT_NE(a.body.find("name=\"code\" value=\""), std::string::npos);

  provider->setError(OidcError{"user_cancelled_authorize", "Cancelled."});
  auto refused = authorize(q);
  EXPECT_NE(refused.body.find("name=\"error\" value=\"user_cancelled_authorize\""),
            std::string::npos);
  EXPECT_NE(refused.body.find("name=\"error_description\" value=\"Cancelled.\""),
            std::string::npos);
  // A refusal must not carry a token in any field.
  EXPECT_EQ(refused.body.find("id_token"), std::string::npos);
}

TEST_F(OidcProviderTest, KeySetListsTheSigningKey) {
  auto a = provider->http(HttpRequest{"GET", "/oidc/keys", "", ""});
  auto keys = parseJson(a.body);
  ASSERT_TRUE(keys);
  EXPECT_EQ((*keys)["keys"][0].value("x", ""), base64UrlNoPad(provider->key().pub));
  EXPECT_EQ((*keys)["keys"][0].value("kid", ""), provider->key().kid);
  EXPECT_EQ(provider->http(HttpRequest{"GET", "/oidc/other", "", ""}).status, 404);
}

// The "&" of an entity must not be escaped again: a quote becomes &#39;, not &amp;#39;.
TEST(HtmlEscape, EscapesTheFiveCharacters) {
  EXPECT_EQ(htmlEscape(R"(<a href="x">'&'</a>)"),
            "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
}

}  // namespace
}  // namespace qmr::svc
