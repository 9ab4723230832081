/*
 * Runs sign-ins against a local service that also plays the provider, with curl acting as the
 * browser and raw sockets sending what a browser would not. A test typically builds a Provider
 * with pkce() or relay(), starts a flow, delivers an answer to the flow's loopback port, then
 * checks both ends: the HTML page that comes back and the result of Wait. Provider errors and HTTP
 * faults are kept by the server, so a test sets them before the request that should meet them.
 */
#include "core/account/sign_in_flow.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "core/account/encoding.h"
#include "core/account/sign_in_page.h"
#include "core/account/token_display.h"
#include "core/base/form_encoding.h"
#include "core/base/json.h"
#include "services/server.h"
#include "services/server_testing.h"
#include "services/service_fixture.h"
#include "tests/support/fails_with.h"
#include "tests/support/fake_clock.h"
#include "tests/support/local_service.h"
#include "tests/support/raw_http.h"

namespace qmr {
namespace {

using namespace std::chrono_literals;
using qmr::testing::FailsWith;
using svc::HttpFault;
using svc::OidcClient;
using svc::OidcError;
using svc::OidcUser;

struct Page {
  // Stays 0 when no HTTP response arrived.
  long status = 0;
  std::string body;
  std::string url;  // where the browser ended up
};

// curl may deliver one body in several pieces, so each is appended. Returning any count other than
// size * n would make curl abort the transfer.
size_t keep(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// A scripted browser: follows redirects (a 303 after a POST becomes a GET, as browsers do).
Page browse(const std::string& url, const std::optional<std::string>& form = std::nullopt) {
  Page p;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  // Keeps libcurl from using signals for its timeouts, which matters in a process that also runs
  // server threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // A server that never answers fails the test after a minute instead of hanging it.
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, keep);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &p.body);
  // This option also turns the request into a POST. curl keeps only the pointer, so the form must
  // outlive curl_easy_perform; the caller's argument does.
  if (form) curl_easy_setopt(c, CURLOPT_POSTFIELDS, form->c_str());
  CURLcode rc = curl_easy_perform(c);
  EXPECT_EQ(rc, CURLE_OK) << url << ": " << curl_easy_strerror(rc);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &p.status);
  char* at = nullptr;
  curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &at);
  // The string belongs to the curl handle, so it is copied before the cleanup frees it.
  if (at) p.url = at;
  curl_easy_cleanup(c);
  return p;
}

// Where the provider sends the browser first (its Location), without going there.
std::string firstRedirect(const std::string& url) {
  std::string body, location;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, keep);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  // Following redirects is off by default in curl, so the transfer stops at the provider's answer
  // and the authorization code in its Location is not delivered to any flow. Without a redirect
  // the result is "".
  CURLcode rc = curl_easy_perform(c);
  EXPECT_EQ(rc, CURLE_OK) << url << ": " << curl_easy_strerror(rc);
  char* at = nullptr;
  curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &at);
  if (at) location = at;
  curl_easy_cleanup(c);
  return location;
}

std::string unescapeHtml(std::string s) {
  // The ampersand comes last: "&amp;lt;" must turn into the text "&lt;". Decoding the ampersand
  // first would create a new "&lt;" that a later step would turn into "<".
  for (auto [from, to] :
       {std::pair{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}}) {
    for (size_t at; (at = s.find(from)) != std::string::npos;) s.replace(at, strlen(from), to);
  }
  return s;
}

// The text between `before` and the next `"` at or after `from`; npos-safe.
std::string quoted(const std::string& html, const std::string& before, size_t& from) {
  // `from` is both input and output. After a match it rests on the closing quote, so repeated
  // calls walk forward through the page. After a miss it is npos, and every further search from
  // there misses too, which is what ends the loop in submitForm.
  auto at = html.find(before, from);
  if (at == std::string::npos) {
    from = std::string::npos;
    return "";
  }
  at += before.size();
  auto end = html.find('"', at);
  from = end;
  return unescapeHtml(html.substr(at, end - at));
}

// What the browser does with the provider's auto-submitting form: post its inputs.
Page submitForm(const std::string& html) {
  size_t at = 0;
  std::string action = quoted(html, "<form method=\"post\" action=\"", at);
  if (at == std::string::npos) {
    ADD_FAILURE() << "no form in " << html;
    return {};
  }
  // Each pass reads a name and then the first value after it, so the pairs stay together as long
  // as the name comes before the value in each input.
  std::map<std::string, std::string> fields;
  for (;;) {
    std::string name = quoted(html, "<input type=\"hidden\" name=\"", at);
    if (at == std::string::npos) break;
    fields[name] = quoted(html, "value=\"", at);
  }
  // The action is the relay's return address; browse follows its redirect, so the Page returned is
  // the one from the flow's loopback server.
  return browse(action, formEncode(fields));
}

// Returns a map by value, so tests can index it freely: a missing parameter reads as "".
std::map<std::string, std::string> queryOf(const std::string& url) {
  auto q = url.find('?');
  return q == std::string::npos ? std::map<std::string, std::string>{}
                                : formDecode(url.substr(q + 1));
}

// Reads the middle part of a header.payload.signature token without checking the signature. For
// "aa.bb.cc" the dots are at 2 and 5, so substr(3, 2) gives "bb". A payload that cannot be decoded
// or parsed gives a null json.
json claimsOf(const std::string& idToken) {
  auto first = idToken.find('.');
  auto second = idToken.find('.', first + 1);
  auto raw = decodeBase64UrlNoPad(idToken.substr(first + 1, second - first - 1));
  if (!raw) return json();
  auto j = parseJson(std::string(raw->begin(), raw->end()));
  return j ? *j : json();
}

// Title and message must stand next to each other in exactly the markup signInPage writes, so a
// change to that heading's style has to be repeated here. The message is compared as it appears in
// the page, so the caller passes it already escaped.
bool hasPage(const std::string& body, const std::string& title, const std::string& message) {
  return body.find("<h1 style=\"font-weight:600;font-size:1.6rem\">" + title + "</h1><p>" +
                   message + "</p>") != std::string::npos;
}

class SignInFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = server.start();
    ASSERT_TRUE(s) << s.error().text();
    // The clients cover the ways a flow can identify itself: without a secret, with one, and
    // through the relay. An exchange must present the same secret as registered here.
    setOidcClientForTest(*server, OidcClient{"pkce-client", ""});
    setOidcClientForTest(*server, OidcClient{"secret-client", "s3cret"});
    setOidcClientForTest(*server, OidcClient{"relay-client", ""});
    setOidcUserForTest(*server, OidcUser{"sub-1", "ann@example.com", "ann"});
    device = svc::testIdentity(7);
  }
  // The first port is set through a free function and would outlast the fixture, so it goes back
  // to the system's choice even when a test stops early.
  void TearDown() override { setFirstPortForTest(0); }

  // `loopback` picks the host name in the redirect address, and with it whether the flow also
  // listens on IPv6.
  Provider pkce(const std::string& loopback = "127.0.0.1") const {
    Provider p;
    p.ID = "test";
    p.Name = "Test";
    p.AuthURL = server->url() + "/oidc/authorize";
    p.TokenURL = server->url() + "/oidc/token";
    p.ClientID = "pkce-client";
    p.Scopes = {"openid", "email"};
    p.Loopback = loopback;
    return p;
  }
  // No TokenURL is set: the relay's answer already carries the ID token, so this flow makes no
  // exchange.
  Provider relay() const {
    Provider p;
    p.ID = "apple";
    p.Name = "Apple";
    p.AuthURL = server->url() + "/oidc/authorize";
    p.ClientID = "relay-client";
    p.Scopes = {"email"};
    p.Loopback = "127.0.0.1";
    p.Relay = true;
    return p;
  }

  std::shared_ptr<SignInFlow> start(const Provider& p) {
    auto f = StartSignIn(p, device->pub, server->url() + "/v1/app/apple/return");
    // ASSERT_TRUE cannot be used in a function that returns a value. The failure is recorded here
    // and nullptr returned, so callers assert on the pointer before using it.
    EXPECT_TRUE(f) << f.error().text();
    return f ? *f : nullptr;
  }

  // Taken from the public URL, as the provider would see it. For a PKCE flow the value goes into a
  // query as it is; the relay tests pass it through formEscape.
  static std::string state(const SignInFlow& f) { return queryOf(f.URL())["state"]; }
  static std::string loopback(const SignInFlow& f, const std::string& query) {
    return "http://127.0.0.1:" + std::to_string(f.port()) + "/?" + query;
  }

  // The minute is real time. If it runs out, Wait finishes the flow with the deadline error, so a
  // stuck flow shows up as a failed check.
  Result<SignInResult> waitFor(SignInFlow& f) {
    return f.Wait(Context::withTimeout(Context::root(), 60s));
  }

  LocalService server;
  std::shared_ptr<const Identity> device;
};

TEST_F(SignInFlowTest, PkceFlowEndsWithTheProvidersIdTokenForThisDevice) {
  struct Case {
    std::string loopback, client, secret, redirectHost;
  } cases[] = {
      {"127.0.0.1", "pkce-client", "", "127.0.0.1"},
      {"127.0.0.1", "secret-client", "s3cret", "127.0.0.1"},
      {"localhost", "pkce-client", "", "localhost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.loopback + " " + c.client);
    Provider p = pkce(c.loopback);
    p.ClientID = c.client;
    p.ClientSecret = c.secret;
    auto flow = start(p);
    ASSERT_TRUE(flow);
    EXPECT_EQ(flow->redirect(),
              "http://" + c.redirectHost + ":" + std::to_string(flow->port()) + "/");
    auto q = queryOf(flow->URL());
    // An exact count, so a parameter added to or dropped from the URL is noticed here.
    EXPECT_EQ(q.size(), 9u);
    EXPECT_EQ(q["redirect_uri"], flow->redirect());
    EXPECT_EQ(q["nonce"], DeviceNonce(device->pub));
    EXPECT_EQ(q["state"].size(), 32u);
    EXPECT_EQ(flow->listensOnIpv6(), c.loopback == "localhost");

    // One call covers the whole round trip: the provider redirects to the loopback server, the
    // flow exchanges the code, and the page reports how that went.
    Page page = browse(flow->URL());
    EXPECT_EQ(page.status, 200);
    EXPECT_TRUE(hasPage(page.body, "Signed in", "You can close this tab and go back to Quillmere."))
        << page.body;
    auto r = waitFor(*flow);
    ASSERT_TRUE(r) << r.error().text();
    // The flow has used the code itself, so there is none to hand on.
    EXPECT_EQ(r->code, "");
    EXPECT_EQ(tokenDisplay(r->idToken), "ann@example.com");
    // The nonce sent in the URL comes back inside the token, which ties the token to this device's
    // key.
    EXPECT_EQ(claimsOf(r->idToken).value("nonce", ""), DeviceNonce(device->pub));
    EXPECT_EQ(claimsOf(r->idToken).value("aud", ""), c.client);
  }
}

TEST_F(SignInFlowTest, RelayFlowHandsOnTokenAndCode) {
  auto flow = start(relay());
  ASSERT_TRUE(flow);
  auto q = queryOf(flow->URL());
  EXPECT_EQ(q["response_type"], "code id_token");
  EXPECT_EQ(q["response_mode"], "form_post");
  EXPECT_EQ(q["redirect_uri"], server->url() + "/v1/app/apple/return");
  // A code challenge is only of use to whoever later sends the matching verifier, and a relay flow
  // makes no exchange.
  EXPECT_FALSE(q.contains("code_challenge"));
  EXPECT_FALSE(q.contains("prompt"));
  // The redirect address is the service's own and names no loopback port, so the port travels in
  // the state. With port 50123 the state begins "50123.".
  EXPECT_TRUE(q["state"].starts_with(std::to_string(flow->port()) + ".")) << q["state"];
  EXPECT_FALSE(flow->listensOnIpv6());

  // The provider answers with a form instead of a redirect, so it takes two steps: fetch the form,
  // then post it as the browser's script would.
  Page form = browse(flow->URL());
  Page page = submitForm(form.body);
  EXPECT_TRUE(page.url.starts_with("http://127.0.0.1:" + std::to_string(flow->port()) + "/?"))
      << page.url;
  EXPECT_TRUE(hasPage(page.body, "Signed in", "You can close this tab and go back to Quillmere."));
  auto r = waitFor(*flow);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(tokenDisplay(r->idToken), "ann@example.com");
  EXPECT_EQ(claimsOf(r->idToken).value("nonce", ""), DeviceNonce(device->pub));
  EXPECT_EQ(r->code.size(), 43u);
}

TEST_F(SignInFlowTest, ProviderRefusalEndsTheFlowWithItsText) {
  // `want` is the provider's description when there is one, otherwise its error code.
  struct Case {
    bool relay;
    OidcError err;
    std::string want;
  } cases[] = {
      {false, {"access_denied", ""}, "access_denied"},
      {false, {"access_denied", "The user said no."}, "The user said no."},
      {true, {"access_denied", ""}, "access_denied"},
      {true, {"server_error", "Try later & again."}, "Try later & again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    setOidcErrorForTest(*server, c.err);
    auto flow = start(c.relay ? relay() : pkce());
    ASSERT_TRUE(flow);
    Page page = browse(flow->URL());
    if (c.relay) page = submitForm(page.body);
    // The page holds the escaped text and the error the plain one: "Try later & again." appears as
    // "Try later &amp; again." in the HTML but unchanged in the result below.
    EXPECT_TRUE(hasPage(page.body, "Not signed in", htmlEscape(c.want))) << page.body;
    auto r = waitFor(*flow);
    ASSERT_FALSE(r);
    EXPECT_THAT(r, FailsWith(Code::Protocol, c.want));
  }
}

TEST_F(SignInFlowTest, ExchangeErrors) {
  struct Case {
    std::string name;
    std::optional<HttpFault> fault;
    std::string secret;
    std::string want;
  } cases[] = {
      {"invalid_grant without description", HttpFault::invalidGrant(), "", "invalid_grant"},
      {"502 with an HTML body", HttpFault::badGateway("/oidc/token"), "",
       "token request failed: 502 Bad Gateway"},
      {"500 with a text body", HttpFault::serverErrorText("/oidc/token"), "",
       "token request failed: 500 Internal Server Error"},
      {"200 without an ID token", HttpFault::lacking("/oidc/token"), "",
       "token request failed: 200 OK"},
      {"wrong client secret", std::nullopt, "wrong", "invalid_client"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set on every pass, with an empty list for the wrong secret, so that case reaches the real
    // token endpoint and not the fault of the case before it.
    setHttpFaultsForTest(*server,
                         c.fault ? std::vector<HttpFault>{*c.fault} : std::vector<HttpFault>{});
    Provider p = pkce();
    if (!c.secret.empty()) {
      p.ClientID = "secret-client";
      p.ClientSecret = c.secret;
    }
    auto flow = start(p);
    ASSERT_TRUE(flow);
    Page page = browse(flow->URL());
    EXPECT_TRUE(hasPage(page.body, "Not signed in", c.want)) << page.body;
    auto r = waitFor(*flow);
    ASSERT_FALSE(r);
    EXPECT_THAT(r, FailsWith(Code::Protocol, c.want));
  }
  // From here on the provider itself has to judge the codes.
  setHttpFaultsForTest(*server, {});

  // A code the provider never issued: its own description.
  auto flow = start(pkce());
  ASSERT_TRUE(flow);
  // Goes straight to the loopback server with the right state, so the flow accepts the answer and
  // only the exchange can refuse it.
  browse(loopback(*flow, "state=" + state(*flow) + "&code=made-up"));
  auto r = waitFor(*flow);
  ASSERT_FALSE(r);
  EXPECT_THAT(r, FailsWith(Code::Protocol, "The code is not valid."));

  // A code issued for another flow (another redirect and verifier) is refused for this one.
  auto mine = start(pkce());
  auto theirs = start(pkce());
  ASSERT_TRUE(mine && theirs);
  // Stopping at the redirect yields a real code that the other flow has not received or spent.
  std::string redirect = firstRedirect(theirs->URL());
  std::string code = queryOf(redirect)["code"];
  ASSERT_FALSE(code.empty()) << redirect;
  // The exchange sends this flow's own redirect address. The two flows listen on different ports,
  // so it differs from the address the code was issued for.
  browse(loopback(*mine, "state=" + state(*mine) + "&code=" + code));
  auto m = waitFor(*mine);
  ASSERT_FALSE(m);
  EXPECT_THAT(m, FailsWith(Code::Protocol, "redirect_uri does not match."));
}

// A bad token address does not stop StartSignIn; it shows only when a code is exchanged. A refused
// connection is Unavailable, while an address that is no URL or not HTTP is Invalid.
TEST_F(SignInFlowTest, UnreachableOrMalformedTokenEndpoint) {
  struct Case {
    std::string tokenURL;
    Code code;
  } cases[] = {
      {"http://127.0.0.1:1/token", Code::Unavailable},
      {"not a url", Code::Invalid},
      {"ftp://127.0.0.1/token", Code::Invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tokenURL);
    Provider p = pkce();
    p.TokenURL = c.tokenURL;
    auto flow = start(p);
    ASSERT_TRUE(flow);
    browse(loopback(*flow, "state=" + state(*flow) + "&code=c"));
    auto r = waitFor(*flow);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code) << r.error().text();
  }
}

TEST_F(SignInFlowTest, StrayAndForgedRequestsNeverEndTheFlow) {
  auto flow = start(pkce());
  ASSERT_TRUE(flow);
  const uint16_t port = flow->port();
  // Browsers ask for this icon on their own, so it must not count as an answer.
  auto icon = rawHttp("127.0.0.1", port, rawGet("/favicon.ico"));
  ASSERT_TRUE(icon) << icon.error().text();
  EXPECT_EQ(icon->status, 404);
  EXPECT_EQ(icon->body, "404 page not found\n");

  // Covers a wrong state with a code and with an error, a missing state, an empty query, and the
  // right state with one character added, which a mere prefix comparison would let through.
  for (std::string query :
       std::vector<std::string>{"state=forged&code=c", "state=forged&error=access_denied", "code=c",
                                "", "state=" + state(*flow) + "x&id_token=t"}) {
    auto a = rawHttp("127.0.0.1", port, rawGet("/?" + query));
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->headers["content-type"], "text/html; charset=utf-8");
    EXPECT_TRUE(hasPage(a->body, "Sign-in did not match", "Start again from Quillmere.")) << query;
  }
  // Even the right state counts only at the root path.
  auto other = rawHttp("127.0.0.1", port, rawGet("/other?state=" + state(*flow) + "&code=c"));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
  EXPECT_FALSE(flow->finished());

  // The real answer still gets through.
  Page page = browse(flow->URL());
  EXPECT_TRUE(hasPage(page.body, "Signed in", "You can close this tab and go back to Quillmere."));
  EXPECT_TRUE(waitFor(*flow));
}

TEST_F(SignInFlowTest, IdleAndHalfSentConnectionsDoNotBlockTheBrowser) {
  auto flow = start(pkce());
  ASSERT_TRUE(flow);
  // Holds the sockets open until the test ends; closing them earlier would take away the load it
  // is about.
  std::vector<Fd> squatters;
  for (int i = 0; i < 100; ++i) {
    auto fd = rawConnect("127.0.0.1", flow->port());
    ASSERT_TRUE(fd) << fd.error().text();
    // Even connections stay silent. Odd ones send a request line with the right state but no blank
    // line to end the headers, so the request is never complete and must not be taken as an
    // answer.
    if (i % 2) {
      ASSERT_TRUE(rawSend(*fd, "GET /?state=" + state(*flow) + "&code=c HTTP/1.1\r\n"));
    }
    squatters.push_back(std::move(*fd));
  }
  Page page = browse(flow->URL());
  EXPECT_TRUE(hasPage(page.body, "Signed in", "You can close this tab and go back to Quillmere."))
      << page.body;
  EXPECT_TRUE(waitFor(*flow));
}

TEST_F(SignInFlowTest, AnswersLackingTheirValue) {
  // `message` is what the browser shows and `error` what Wait returns; the two are worded
  // differently. A missing code and an empty one are treated alike, and a relay answer needs its
  // ID token even when a code is there.
  struct Case {
    bool relay;
    std::string query, message, error;
  } cases[] = {
      {false, "", "The provider did not return a code.", "no authorisation code"},
      {false, "&code=", "The provider did not return a code.", "no authorisation code"},
      {true, "&code=c", "The provider did not return a sign-in.", "no ID token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto flow = start(c.relay ? relay() : pkce());
    ASSERT_TRUE(flow);
    auto a =
        rawHttp("127.0.0.1", flow->port(), rawGet("/?state=" + formEscape(state(*flow)) + c.query));
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_TRUE(hasPage(a->body, "Not signed in", c.message)) << a->body;
    auto r = waitFor(*flow);
    ASSERT_FALSE(r);
    EXPECT_THAT(r, FailsWith(Code::Protocol, c.error));
  }
}

TEST_F(SignInFlowTest, TheFirstResultStands) {
  auto flow = start(relay());
  ASSERT_TRUE(flow);
  const std::string st = "/?state=" + formEscape(state(*flow));
  // rawHttp returns once the answer has arrived, so this result is recorded before the next
  // request is sent.
  auto first = rawHttp("127.0.0.1", flow->port(), rawGet(st + "&id_token=first&code=c1"));
  ASSERT_TRUE(first);
  // Within the 500 ms before the server stops, a second answer changes nothing.
  auto second = rawHttp("127.0.0.1", flow->port(), rawGet(st + "&id_token=second&code=c2"));
  // On a slow machine the server may have stopped by now, so having no answer is accepted.
  if (second) {
    // The page describes the result that was recorded, whatever the later request carried.
    EXPECT_TRUE(
        hasPage(second->body, "Signed in", "You can close this tab and go back to Quillmere."));
  }
  (void)rawHttp("127.0.0.1", flow->port(), rawGet(st + "&error=access_denied"));
  // Results that do not come through the server are ignored in the same way once the flow has
  // ended.
  flow->finish(fail(Code::Internal, "late"));
  flow->Cancel();
  auto r = waitFor(*flow);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->idToken, "first");
  // Token and code come from the same answer, never one from each.
  EXPECT_EQ(r->code, "c1");
}

TEST_F(SignInFlowTest, CancelAndContextEndTheWait) {
  auto cancelled = start(pkce());
  ASSERT_TRUE(cancelled);
  // Cancel may run before or after Wait begins to block; the outcome must be the same.
  std::thread canceller([&] { cancelled->Cancel(); });
  auto r = cancelled->Wait(Context::root());
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errSignInCancelled));
  EXPECT_THAT(r, FailsWith(Code::Cancelled, "sign-in cancelled"));

  FakeClock clock;
  auto timed = start(pkce());
  ASSERT_TRUE(timed);
  // The deadline is fixed before the other thread moves the clock, so advancing by the same 600 s
  // reaches it exactly, with no real waiting and in either order of the threads.
  auto ctx = Context::withTimeout(Context::root(clock), 600s);
  std::thread advancer([&] { clock.advance(600s); });
  auto t = timed->Wait(ctx);
  advancer.join();
  ASSERT_FALSE(t);
  EXPECT_THAT(t, FailsWith(Code::Timeout, "context deadline exceeded"));
  EXPECT_TRUE(timed->finished());
  // A later answer from the browser cannot revive it.
  (void)rawHttp("127.0.0.1", timed->port(), rawGet("/?state=" + state(*timed) + "&code=c"));
  // This context has no deadline, so the error can only be the one the flow recorded earlier.
  EXPECT_THAT(timed->Wait(Context::root()), FailsWith(Code::Timeout, "context deadline exceeded"));

  auto dropped = start(pkce());
  ASSERT_TRUE(dropped);
  auto parent = Context::root();
  // Cancelling the parent must reach the child context that Wait was given.
  std::thread dropper([&] { parent->cancel(); });
  auto d = dropped->Wait(Context::withCancel(parent));
  dropper.join();
  ASSERT_FALSE(d);
  EXPECT_THAT(d, FailsWith(Code::Cancelled, "context canceled"));
}

TEST_F(SignInFlowTest, ExchangeEndsWhenTheBrowserGoesAway) {
  // The exchange would take 30 s, long enough for the browser to leave in the middle of it.
  setHttpFaultsForTest(*server, {HttpFault::slow("/oidc/token", 30s)});
  auto flow = start(pkce());
  ASSERT_TRUE(flow);
  auto tab = rawConnect("127.0.0.1", flow->port());
  ASSERT_TRUE(tab);
  ASSERT_TRUE(rawSend(*tab, rawGet("/?state=" + state(*flow) + "&code=c")));
  // Closes the connection without reading an answer. That cancels the exchange, and its error
  // becomes the flow's result although nobody called Cancel.
  tab->reset();
  auto r = waitFor(*flow);
  ASSERT_FALSE(r);
  EXPECT_THAT(r, FailsWith(Code::Cancelled, "context canceled"));
}

TEST_F(SignInFlowTest, Ipv6LoopbackClashMovesTheRedirectPort) {
  // Another process listens on [::1]:X, where a browser asked for localhost:X goes first.
  uint16_t x = 0;
  Fd other;
  // The port must be taken on ::1 yet free on 127.0.0.1. The system picks it for IPv6 alone, so an
  // IPv4 user may already hold it; then another is tried, up to 20 times.
  for (int i = 0; i < 20 && !x; ++i) {
    other = Fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 a{};
    // sin6_port stays 0, which lets the system choose the port; getsockname then reads it back.
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    if (::bind(other.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(other.get(), 4) != 0) {
      GTEST_SKIP() << "no IPv6 loopback here";
    }
    socklen_t len = sizeof a;
    ::getsockname(other.get(), reinterpret_cast<sockaddr*>(&a), &len);
    uint16_t p = ntohs(a.sin6_port);
    // The probe closes at the end of each pass, so the IPv4 port is free again when the flow tries
    // it, while `other` keeps the IPv6 one.
    Fd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in b{};
    b.sin_family = AF_INET;
    b.sin_port = htons(p);
    b.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(probe.get(), reinterpret_cast<sockaddr*>(&b), sizeof b) == 0) x = p;
  }
  ASSERT_NE(x, 0);
  setFirstPortForTest(x);
  auto flow = start(pkce("localhost"));
  ASSERT_TRUE(flow);
  // Port x was open to the flow on IPv4, but keeping it would have sent a localhost browser to the
  // other listener. Both addresses must share one port, so the flow moved.
  EXPECT_NE(flow->port(), x);
  EXPECT_TRUE(flow->listensOnIpv6());
  EXPECT_EQ(flow->redirect(), "http://localhost:" + std::to_string(flow->port()) + "/");
  Page page = browse(flow->URL());  // curl, like browsers, tries ::1 first for localhost
  EXPECT_TRUE(hasPage(page.body, "Signed in", "You can close this tab and go back to Quillmere."));
  EXPECT_TRUE(waitFor(*flow));
}

}  // namespace
}  // namespace qmr
