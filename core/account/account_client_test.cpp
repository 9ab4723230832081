/*
 * Drives the account client against a scripted local HTTP server and checks both sides: the bytes
 * that arrive and the answer or error that comes back. Errors fall into three groups that the
 * tests keep apart: a service refusal with its own text, a request that cannot be built, and a
 * failed exchange that reads as no connection. Timing tests hold the server's reply, then let a
 * deadline or a cancel end the wait, with a guard that releases the server if nothing does. The
 * remaining tests are tables for address choice, status text, e-mail normalising, password
 * verifiers and sign-in bodies.
 */
#include "core/account/account_client.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "core/account/encoding.h"
#include "core/account/http_client.h"
#include "core/base/json.h"
#include "tests/support/fails_with.h"
#include "tests/support/fake_clock.h"
#include "tests/support/hang_guard.h"
#include "tests/support/scoped_env.h"
#include "tests/support/scripted_http_server.h"

namespace qmr {
namespace {

using namespace std::chrono_literals;
using Server = ScriptedHttpServer;
using qmr::testing::FailsWith;

// Compared with the whole text of the error, so a prefix added by the client would fail the tests
// as much as a changed sentence.
const std::string kNoConnection = "No connection. Try again when you're online.";

// The caller owns the server, and the scope of the returned pointer decides how long it listens.
std::unique_ptr<Server> startServer() {
  auto s = Server::start();
  EXPECT_TRUE(s.has_value()) << s.error().text();
  return std::move(*s);
}

// The root here runs on real time, so `d` is a wall-clock limit; 30s is only a ceiling that a
// local exchange does not come near.
std::shared_ptr<Context> within(Duration d) { return Context::withTimeout(Context::root(), d); }

// Sends no token. The default body is an empty object, which goes out as "{}", and not the same as
// passing no body at all.
Result<AccountAnswer> post(Server& s, std::string_view path, AccountBody body = {}) {
  return accountRequest(within(30s), "POST", s.url(), path, body, "");
}

// A JSON object of exactly `size` bytes holding "token":"t".
std::string padded(size_t size) {
  // The head is 20 bytes and the closing quote and brace are 2, so a `size` of 100 gets 78 filler
  // bytes. A `size` below 22 would wrap around in the unsigned subtraction.
  const std::string head = R"({"token":"t","pad":")";
  return head + std::string(size - head.size() - 2, 'x') + "\"}";
}

// The outer object is a level of its own: `arrays` brackets give a depth of arrays + 1. So
// kMaxJsonDepth - 1 arrays land exactly on the limit and kMaxJsonDepth arrays are one level past
// it.
std::string nested(size_t arrays) {
  return "{\"token\":\"t\",\"x\":" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
}

// Status × body → answer or error. A refusal carries the service's "error", else the status line
// from our own table (the reason phrases the scripted server sends are deliberately wrong).
TEST(AccountRequestTest, StatusAndBodyDecideAnswerOrError) {
  // `error` picks the branch of the loop: without it the five fields are compared with `want`,
  // with it the error's text and `code`. `code` defaults to Invalid, so only the 5xx and 429 rows
  // name Unavailable.
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string contentType;
    AccountAnswer want;
    std::optional<std::string> error;  // serviceError text, or none for success
    Code code = Code::Invalid;
  };
  // The filler alone fills the whole read limit, so the refusal built around it loses its closing
  // quote and brace. What is left does not parse, and the error falls back to "403 Forbidden".
  const std::string big(kMaxAccountAnswer, 'x');
  // clang-format off
  const Case cases[] = {
      {"every field",
       200,
       R"({"token":"tk","account":"ac","device":"dv","challenge":"ch","error":"er","extra":{"a":1}})",
       "application/json",
       {"tk", "ac", "dv", "ch", "er"},
       std::nullopt},
      {"fields that are not text stay empty", 200,
       R"({"token":5,"account":null,"device":["d"],"challenge":{"c":"c"}})", "application/json",
       {}, std::nullopt},
      {"200 not JSON is an empty answer", 200, "<html>hello</html>", "text/html", {},
       std::nullopt},
      {"200 JSON that is not an object", 200, R"(["token","t"])", "application/json", {},
       std::nullopt},
      {"200 empty body", 200, "", "", {}, std::nullopt},
      {"the service's own text", 401, R"({"error":"signed out"})", "application/json",
       {"", "", "", "", "signed out"}, "signed out"},
      {"a sentence with other fields", 400,
       R"({"error":"Enter a valid e-mail address.","token":"t"})", "application/json",
       {"t", "", "", "", "Enter a valid e-mail address."},
       "Enter a valid e-mail address."},
      {"no error text: the status line", 401, "{}", "application/json", {}, "401 Unauthorized"},
      {"empty error text: the status line", 404, R"({"error":""})", "application/json", {},
       "404 Not Found"},
      {"500 not JSON", 500, "oops", "text/plain", {}, "500 Internal Server Error",
       Code::Unavailable},
      {"502 HTML", 502, "<html><body>Bad gateway</body></html>", "text/html", {},
       "502 Bad Gateway", Code::Unavailable},
      {"503", 503, "", "", {}, "503 Service Unavailable", Code::Unavailable},
      {"429", 429, "", "", {}, "429 Too Many Requests", Code::Unavailable},
      {"201 is not 200", 201, R"({"token":"t"})", "application/json", {"t", "", "", "", ""},
       "201 Created"},
      {"a code without reason", 599, "", "", {}, "599", Code::Unavailable},
      {"a 3xx is a status", 302, "{}", "application/json", {}, "302 Found"},
      {"deep nesting at the limit is read", 200, nested(kMaxJsonDepth - 1), "application/json",
       {"t", "", "", "", ""}, std::nullopt},
      {"deeper nesting is not JSON", 200, nested(kMaxJsonDepth), "application/json", {},
       std::nullopt},
      {"very deep nesting is not JSON", 200, nested(200000), "application/json", {},
       std::nullopt},
      {"deep nesting in a refusal", 400, nested(200000), "application/json", {},
       "400 Bad Request"},
      {"exactly 1 MiB is read", 200, padded(kMaxAccountAnswer), "application/json",
       {"t", "", "", "", ""}, std::nullopt},
      {"past 1 MiB is cut, not a failure", 200, padded(kMaxAccountAnswer + 1),
       "application/json", {}, std::nullopt},
      {"far past 1 MiB", 200, padded(3 * kMaxAccountAnswer), "application/json", {},
       std::nullopt},
      {"a long refusal keeps its status", 403, R"({"error":")" + big + "\"}",
       "application/json", {}, "403 Forbidden"},
  };
  // clang-format on
  auto server = startServer();
  // One server serves the whole table; each round replaces its reply before posting, and the
  // request count keeps growing across rounds.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // "Whatever" as the reason: the status text must come from the table, not the wire.
    server->setReply({Server::answer(c.status, "Whatever", c.body, c.contentType)});
    auto r = post(*server, "/v1/app/token");
    if (!c.error) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(r->token, c.want.token);
      EXPECT_EQ(r->account, c.want.account);
      EXPECT_EQ(r->device, c.want.device);
      EXPECT_EQ(r->challenge, c.want.challenge);
      // An "error" member in a 200 answer is just another field: the first row gets "er" here and
      // still succeeds.
      EXPECT_EQ(r->error, c.want.error);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    // Marks the error as the service's own words, which sets it apart from a failed connection or
    // a request that could not be built.
    EXPECT_TRUE(isServiceError(r.error()));
    EXPECT_EQ(r.error().message, *c.error);
    EXPECT_EQ(r.error().text(), *c.error);
    // Wrapping puts "account token" in front for logs, yet the service's sentence must still come
    // out alone, so that callers can show it after adding context.
    EXPECT_EQ(serviceErrorText(wrap("account token", r.error())), *c.error);
    // Unavailable covers 5xx and 429, where the same request may work later; other refusals such
    // as 401 or 302 are Invalid.
    EXPECT_EQ(r.error().code, c.code);
  }
  // One request for each row, so the client does not retry by itself, not even after a 429 or 503.
  EXPECT_EQ(server->requests().size(), std::size(cases));
}

// A 3xx is an error with its status text, even when it carries a usable Location and a body with a
// token.
TEST(AccountRequestTest, RedirectIsNotFollowed) {
  auto server = startServer();
  // The redirect target is a live server, so following the redirect would show up as a connection
  // there and not just as a different error.
  auto other = startServer();
  for (int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    server->setReply({Server::answer(status, "Moved", "{\"token\":\"t\"}", "application/json",
                                     "Location: " + other->url() + "/v1/app/token\r\n")});
    auto r = post(*server, "/v1/app/token");
    ASSERT_FALSE(r.has_value());
    // The wire says "Moved" for each status, so a match with the table, such as "302 Found", also
    // shows that the reason phrase was ignored.
    EXPECT_THAT(r, FailsWith(Code::Invalid, httpStatusText(status)));
    EXPECT_TRUE(isServiceError(r.error()));
  }
  EXPECT_EQ(other->connections(), 0u);
}

// The exact bytes of the request: line, headers, body with its keys in byte order.
TEST(AccountRequestTest, SendsTheExactRequest) {
  // `body` has three forms: nullopt sends nothing, an empty AccountBody sends "{}", and a filled
  // one sends its keys sorted by byte, so "Name" comes before "app".
  struct Case {
    const char* name;
    const char* method;
    std::string basePath;  // appended to the server's address
    const char* path;
    std::optional<AccountBody> body;
    const char* token;
    std::string line;
    std::string wantBody;
  };
  const Case cases[] = {
      {"post without token", "POST", "", "/v1/app/email/signin",
       AccountBody{{"pub", "P"},
                   {"app", "quillmere"},
                   {"email", "ann@example.com"},
                   {"Name", "upper case sorts first"}},
       "", "POST /v1/app/email/signin HTTP/1.1",
       R"({"Name":"upper case sorts first","app":"quillmere","email":"ann@example.com","pub":"P"})"},
      {"text is escaped", "POST", "", "/v1/app/signin", AccountBody{{"name", "Ann's \"PC\"\n\\ é"}},
       "", "POST /v1/app/signin HTTP/1.1", "{\"name\":\"Ann's \\\"PC\\\"\\n\\\\ \xc3\xa9\"}"},
      {"empty body object", "POST", "", "/v1/app/token/challenge", AccountBody{}, "",
       "POST /v1/app/token/challenge HTTP/1.1", "{}"},
      {"delete without body, with token", "DELETE", "", "/v1/app/device", std::nullopt, "tok-1",
       "DELETE /v1/app/device HTTP/1.1", ""},
      {"delete the account", "DELETE", "", "/v1/app/me", std::nullopt, "tok-2",
       "DELETE /v1/app/me HTTP/1.1", ""},
      {"a base with a path", "POST", "/prefix", "/v1/app/token", AccountBody{{"dev", "d"}}, "",
       "POST /prefix/v1/app/token HTTP/1.1", R"({"dev":"d"})"},
  };
  auto server = startServer();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server keeps the requests of earlier rows, so the count is taken first and the new
    // request is the last one in the list.
    size_t before = server->requests().size();
    auto r =
        accountRequest(within(30s), c.method, server->url() + c.basePath, c.path, c.body, c.token);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    auto all = server->requests();
    ASSERT_EQ(all.size(), before + 1);
    const auto& got = all.back();
    EXPECT_EQ(got.requestLine(), c.line);
    // Expected on the DELETE rows as well, although they have no body.
    EXPECT_EQ(got.header("Content-Type"), std::vector<std::string>{"application/json"});
    // Tests the first character of the C string: an empty token means no Authorization header at
    // all, not a "Bearer " with nothing after it.
    if (*c.token) {
      EXPECT_EQ(got.header("Authorization"),
                std::vector<std::string>{std::string("Bearer ") + c.token});
    } else {
      EXPECT_TRUE(got.header("Authorization").empty());
    }
    // With an Expect header the client could hold the body back until the server sends an interim
    // answer.
    EXPECT_TRUE(got.header("Expect").empty());
    EXPECT_EQ(got.body, c.wantBody);
    auto length = got.header("Content-Length");
    if (c.body) {
      // The length counts bytes, not characters: the é in the escaped row is sent as two bytes of
      // UTF-8 and counts as 2.
      EXPECT_EQ(length, std::vector<std::string>{std::to_string(c.wantBody.size())});
    } else {
      // Both ways of saying "no body" are accepted, a missing length or a length of 0, but not a
      // chunked transfer.
      EXPECT_TRUE(length.empty() || length == std::vector<std::string>{"0"});
      EXPECT_TRUE(got.header("Transfer-Encoding").empty());
    }
  }
}

// A large body goes out whole and at once (no wait for "100 Continue").
TEST(AccountRequestTest, SendsLargeBodyWhole) {
  auto server = startServer();
  std::string big(200000, 'v');
  auto r = post(*server, "/v1/app/signin", {{"id_token", big}});
  ASSERT_TRUE(r.has_value()) << r.error().text();
  ASSERT_EQ(server->requests().size(), 1u);
  // The body is the 200000 byte value plus 15 bytes of JSON around it; a comparison of the full
  // text would catch a cut as well as a changed byte.
  EXPECT_EQ(server->requests()[0].body, "{\"id_token\":\"" + big + "\"}");
}

// Requests that cannot be built fail with the builder's text and send nothing.
TEST(AccountRequestTest, MalformedAddressIsTheBuildersError) {
  auto server = startServer();
  // Several bad addresses carry the port of a live server, so a client that quietly repaired them
  // would be caught by the connection count at the end.
  std::string port = std::to_string(server->port());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://127.0.0.1 :" + port, "invalid address \"http://127.0.0.1 :" + port},
      {"ftp://127.0.0.1:" + port, "invalid address \"ftp://127.0.0.1:" + port},
      {"127.0.0.1:" + port, "invalid address \"127.0.0.1:" + port},
      {"http://[::1:" + port, "invalid address \"http://[::1:" + port},
      {"http://127.0.0.1:99999", "invalid address \"http://127.0.0.1:99999"},
      {"", "invalid address \"/v1/app/token"},
      {"http://", "invalid address \"http:/v1/app/token"},
      {"http:///host", "invalid address \"http:///host/v1/app/token"},
  };
  for (const auto& [base, prefix] : cases) {
    SCOPED_TRACE(base);
    ScopedEnv env({{"QMR_ACCOUNT", base.empty() ? "/" : base}});
    auto r = accountRequest(within(30s), "POST", accountBase(""), "/v1/app/token",
                            AccountBody{{"dev", "d"}}, "");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, Code::Invalid);
    // A bad address must not tell the user to go online, since trying again later would not help.
    EXPECT_FALSE(r.error().is(errNoConnection));
    EXPECT_FALSE(isServiceError(r.error()));
    EXPECT_TRUE(r.error().message.starts_with(prefix)) << r.error().message;
    EXPECT_GT(r.error().message.size(), prefix.size() + 3) << "the builder's reason is kept";
  }
  EXPECT_EQ(server->connections(), 0u);

  // A line break inside the token would end the Authorization line and start a new header, so the
  // request is refused as Invalid before a connection is opened.
  auto r = accountRequest(within(30s), "DELETE", server->url(), "/v1/app/me", std::nullopt,
                          "tok\r\nX-Injected: 1");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, Code::Invalid);
  EXPECT_EQ(server->connections(), 0u);
}

// Checks the shared shape of a failed exchange: fixed text, the errNoConnection mark, and no
// service error. Only the code varies, Cancelled after a cancel and Unavailable otherwise. The
// ASSERT leaves just this helper, so the calling test carries on.
void expectNoConnection(const Result<AccountAnswer>& r, Code code = Code::Unavailable) {
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), kNoConnection);
  EXPECT_TRUE(r.error().is(errNoConnection));
  EXPECT_FALSE(isServiceError(r.error()));
  EXPECT_EQ(r.error().code, code);
}

// Every failure to send or to get an answer reads the same, whatever its cause.
TEST(AccountRequestTest, TransportFailuresReadAsNoConnection) {
  std::string closedPort;
  {
    // Started only to obtain a port that was free a moment ago; the server goes away at the end of
    // the block, and a connection to that address is then refused.
    auto gone = startServer();
    closedPort = gone->url();
  }
  struct Case {
    const char* name;
    std::optional<Server::Reply> reply;  // none: nobody listens
    bool tls = false;                    // https:// to the plain server: TLS fails
  };
  const Case cases[] = {
      {"connection refused", std::nullopt},
      {"TLS handshake fails", Server::Reply{Server::answer(200, "OK", "{}")}, true},
      {"closed without an answer", Server::Reply{""}},
      {"not HTTP", Server::Reply{"hello there\r\n\r\n"}},
      {"answer cut short", Server::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"to"}},
      {"broken status line", Server::Reply{"HTTP/1.1 abc\r\n\r\n"}},
  };
  auto server = startServer();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string base = server->url();
    if (c.tls) base.replace(0, 4, "https");
    if (c.reply) {
      server->setReply(*c.reply);
    } else {
      base = closedPort;
    }
    expectNoConnection(
        accountRequest(within(30s), "POST", base, "/v1/app/token", AccountBody{{"dev", "d"}}, ""));
  }
}

// The deadline must cover the wait for the answer, not just connecting and sending.
TEST(AccountRequestTest, SlowServerRunsIntoTheDeadline) {
  auto server = startServer();
  server->setReply({"", true});
  // Releases the held reply if the client never gives up, so a broken deadline fails the test
  // instead of blocking the run. The check of fired() at the end shows that the deadline, not the
  // guard, ended the wait.
  HangGuard guard([&] { server->release(); });
  auto r = accountRequest(within(300ms), "POST", server->url(), "/v1/app/token",
                          AccountBody{{"dev", "d"}}, "");
  expectNoConnection(r);
  // The request did arrive, so the time ran out while waiting for the answer.
  EXPECT_EQ(server->requests().size(), 1u);

  // A deadline already past sends nothing.
  size_t before = server->connections();
  // A negative timeout puts the deadline a second in the past; the connection count taken before
  // must not move.
  auto past = Context::withTimeout(Context::root(), -1s);
  expectNoConnection(accountRequest(past, "POST", server->url(), "/x", std::nullopt, ""));
  EXPECT_EQ(server->connections(), before);
  EXPECT_FALSE(guard.fired());
}

// The context's own deadline (here on a FakeClock) ends a waiting exchange as soon as it passes.
TEST(AccountRequestTest, ContextDeadlineEndsTheWait) {
  // Declared first so that it is destroyed last: the context and the running request depend on it.
  FakeClock clock;
  auto server = startServer();
  server->setReply({"", true});
  HangGuard guard([&] { server->release(); });
  auto ctx = Context::withTimeout(Context::root(clock), 30s);
  // The request blocks, so it runs on its own thread while the test moves the clock. If the next
  // assertion fails, the future's destructor waits for that thread, and the guard, declared
  // earlier, is still there to release the server.
  auto pending = std::async(std::launch::async, [&] {
    return accountRequest(ctx, "POST", server->url(), "/v1/app/token", AccountBody{}, "");
  });
  // Without this the clock could move before the request is sent, and the test would cover only a
  // deadline that had already passed.
  ASSERT_TRUE(server->waitForRequests(1));
  // Exactly the timeout and no more: reaching the deadline counts as passing it. No real time has
  // to go by.
  clock.advance(30s);
  expectNoConnection(pending.get());
  EXPECT_FALSE(guard.fired());
}

// A cancel reads to the user like any other lost connection, but keeps the code Cancelled so that
// callers can tell it apart.
TEST(AccountRequestTest, CancelEndsTheWait) {
  auto server = startServer();
  server->setReply({"", true});
  HangGuard guard([&] { server->release(); });
  auto ctx = Context::withCancel(Context::root());
  auto pending = std::async(std::launch::async, [&] {
    return accountRequest(ctx, "DELETE", server->url(), "/v1/app/device", std::nullopt, "t");
  });
  ASSERT_TRUE(server->waitForRequests(1));
  ctx->cancel();
  expectNoConnection(pending.get(), Code::Cancelled);
  EXPECT_FALSE(guard.fired());

  // Cancelled before it starts: nothing is sent.
  size_t before = server->connections();
  // Uses the same context again, which stays cancelled, so the call fails before it connects.
  expectNoConnection(accountRequest(ctx, "POST", server->url(), "/x", std::nullopt, ""),
                     Code::Cancelled);
  EXPECT_EQ(server->connections(), before);
}

// QMR_ACCOUNT wins when it is set and not empty, and loses its trailing slashes. Otherwise the
// service address decides: "staging" in its host or path gives the staging base, anything else
// production. The match is by exact case, so "STAGING" gives production.
TEST(AccountBaseTest, Table) {
  struct Case {
    std::optional<std::string> env;
    std::string service;
    std::string want;
  };
  const std::string prod(kProductionAccountBase);
  const std::string staging(kStagingAccountBase);
  const Case cases[] = {
      {std::nullopt, "", prod},
      {std::nullopt, "https://svc.example", prod},
      {std::nullopt, "https://staging.svc.example", staging},
      {std::nullopt, "wss://svc.example/staging/", staging},
      {std::nullopt, "https://STAGING.svc.example", prod},
      {"", "https://staging.svc.example", staging},
      {"http://127.0.0.1:47790", "https://staging.svc.example", "http://127.0.0.1:47790"},
      {"http://127.0.0.1:47790/", "", "http://127.0.0.1:47790"},
      {"http://127.0.0.1:47790///", "", "http://127.0.0.1:47790"},
      {"https://acct.example/api/", "", "https://acct.example/api"},
      {"https://acct.example/a/b", "", "https://acct.example/a/b"},
      {"/", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.value_or("(unset)") + " " + c.service);
    // A nullopt value removes the variable for this round, so a setting in the developer's own
    // shell cannot change the result.
    ScopedEnv env({{"QMR_ACCOUNT", c.env}});
    EXPECT_EQ(accountBase(c.service), c.want);
  }
  // The built-in address is qmr-service's own default, like the coordination service's.
  EXPECT_EQ(prod, "http://127.0.0.1:47790");
}

// Trailing slashes on QMR_ACCOUNT never double the path's "/".
TEST(AccountBaseTest, TrailingSlashesGiveSingleSlashPaths) {
  auto server = startServer();
  ScopedEnv env({{"QMR_ACCOUNT", server->url() + "//"}});
  auto r = accountRequest(within(30s), "POST", accountBase(""), "/v1/app/token/challenge",
                          AccountBody{{"dev", "d"}}, "");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  ASSERT_EQ(server->requests().size(), 1u);
  // If the slashes were kept, the base and the path would join to "///v1/app/token/challenge".
  EXPECT_EQ(server->requests()[0].requestLine(), "POST /v1/app/token/challenge HTTP/1.1");
}

// A code missing from the table gives the bare number, as 299 does, with no trailing space; 0 is
// accepted too.
TEST(HttpStatusTextTest, FromTheTable) {
  const std::pair<long, std::string> cases[] = {
      {200, "200 OK"},
      {302, "302 Found"},
      {400, "400 Bad Request"},
      {401, "401 Unauthorized"},
      {404, "404 Not Found"},
      {418, "418 I'm a teapot"},
      {500, "500 Internal Server Error"},
      {502, "502 Bad Gateway"},
      {504, "504 Gateway Timeout"},
      {299, "299"},
      {0, "0"},
  };
  for (const auto& [status, want] : cases) EXPECT_EQ(httpStatusText(status), want);
}

// Trims Unicode white space at both ends and lowers letters beyond ASCII as well. A byte that is
// not UTF-8 stays as it is while the letters around it are still lowered, so no input is an error.
TEST(NormaliseEmailTest, Table) {
  // clang-format off
  const std::pair<std::string, std::string> cases[] = {
      {" Ann@Example.COM ", "ann@example.com"},
      {"ann@example.com", "ann@example.com"},
      {"\t\r\n ANN@EXAMPLE.COM\v\f", "ann@example.com"},
      {"\xc2\xa0\xe2\x80\x83" "Ann@x.y\xe3\x80\x80", "ann@x.y"},  // NBSP, EM SPACE, ideographic
      {"\xc3\x84NN@\xc3\x9c" "BER.DE", "\xc3\xa4nn@\xc3\xbc" "ber.de"},  // ÄNN@ÜBER.DE
      {"A b@C", "a b@c"},                                                // inner space kept
      {"A\xff" "B@x", "a\xff" "b@x"},                                    // not UTF-8: kept
      {"", ""},
      {"  \t ", ""},
  };
  // clang-format on
  for (const auto& [in, want] : cases) EXPECT_EQ(NormaliseEmail(in), want) << in;
}

// Vectors computed with libargon2 and checked with an independent Argon2id.
TEST(PasswordVerifierTest, Vectors) {
  // The salt comes from the normalised address alone, so another device can compute it without
  // asking the service. 22 characters of unpadded base64url are 16 bytes.
  EXPECT_EQ(base64UrlNoPad(passwordSalt(" Ann@Example.COM ")), "qkwb2MnrV0x_2GX8YyB3Iw");
  EXPECT_EQ(passwordSalt(" Ann@Example.COM "), passwordSalt("ann@example.com"));
  struct Case {
    const char* email;
    const char* password;
    const char* want;
  };
  // The first two rows differ only in how the address is typed and must give the same verifier, or
  // a user could not sign in after typing a capital letter.
  const Case vectors[] = {
      {" Ann@Example.COM ", "correct horse", "A5aiTT6nY8k0cJUVw8wkA2M3NTOmdYozJ7FfPl6xfMY"},
      {"ann@example.com", "correct horse", "A5aiTT6nY8k0cJUVw8wkA2M3NTOmdYozJ7FfPl6xfMY"},
      {" Ann@Example.COM ", "p\xc3\xa4ssw\xc3\xb6rd",
       "In4j1vniv3lC6A_JzsFg2qYKq6J0LiGemrATw__AjHI"},
  };
  for (const auto& c : vectors) {
    SCOPED_TRACE(c.password);
    auto v = passwordVerifier(c.email, c.password);
    ASSERT_TRUE(v.has_value()) << v.error().text();
    EXPECT_EQ(*v, c.want);
  }
  // The password is used exactly as typed: no trimming, no case change.
  auto spaced = passwordVerifier("ann@example.com", " correct horse");
  auto upper = passwordVerifier("ann@example.com", "Correct horse");
  ASSERT_TRUE(spaced && upper);
  EXPECT_NE(*spaced, "A5aiTT6nY8k0cJUVw8wkA2M3NTOmdYozJ7FfPl6xfMY");
  EXPECT_NE(*upper, "A5aiTT6nY8k0cJUVw8wkA2M3NTOmdYozJ7FfPl6xfMY");
  // 43 characters of unpadded base64url hold 32 bytes.
  EXPECT_EQ(spaced->size(), 43u);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Runs in a child process: caps its address space a little above what it already uses, then
// prints the verifier's error and exits 0 (2: no error, 3: no cap).
void verifierInSmallAddressSpace() {
  // The first number in statm is the total size of the process in pages, the same quantity that
  // RLIMIT_AS limits.
  long pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  // Leaves 16 MiB of headroom, well under the 64 MiB the verifier needs. With 5000 pages of 4096
  // bytes the cap is 20480000 + 16777216 = 37257216 bytes.
  rlim_t cap = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (16 << 20);
  rlimit limit{cap, cap};
  if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(3);
  auto v = passwordVerifier("ann@example.com", "correct horse");
  if (v) std::_Exit(2);
  // Goes to stderr because that is the stream the death test matches against its pattern.
  std::fprintf(stderr, "[%d] %s\n", int(v.error().code), v.error().text().c_str());
  std::_Exit(0);
}

// Without 64 MiB to spare the verifier is an error, not a crash.
TEST(PasswordVerifierTest, NoMemoryIsAnError) {
  if (kSanitized) GTEST_SKIP() << "sanitizers reserve address space beyond any small cap";
  // This style runs the test binary afresh for the child instead of continuing in a fork, so
  // threads left by earlier tests do not matter.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(verifierInSmallAddressSpace(), ::testing::ExitedWithCode(0),
              "\\[" + std::to_string(int(Code::Unavailable)) +
                  "\\] cannot compute the password verifier: Memory allocation error");
}

// Sent as "pub", "name" and "platform", in the order of these fields.
const DeviceFields kDevice{"PUBKEY", "Ann's laptop", "linux-laptop"};

TEST(EmailBodyTest, CodeRequest) {
  EXPECT_EQ(emailCodeBody(" Ann@Example.COM "), (AccountBody{{"email", "ann@example.com"}}));
}

// The code and the password decide the body: both give "code" and "new_verifier", a code alone
// gives just "code", a password alone gives "verifier". The code is trimmed first, so one of only
// spaces counts as absent.
TEST(EmailBodyTest, SignInBodies) {
  // The verifiers from the vectors above, repeated so that the body is checked against fixed
  // values and not against a second call of passwordVerifier.
  const std::string correct = "A5aiTT6nY8k0cJUVw8wkA2M3NTOmdYozJ7FfPl6xfMY";
  const std::string umlaut = "In4j1vniv3lC6A_JzsFg2qYKq6J0LiGemrATw__AjHI";
  const AccountBody common{{"app", "quillmere"},
                           {"email", "ann@example.com"},
                           {"name", "Ann's laptop"},
                           {"platform", "linux-laptop"},
                           {"pub", "PUBKEY"}};
  // Works on a copy, so `common` stays the same for each row that adds to it.
  auto with = [&](AccountBody extra) {
    AccountBody b = common;
    b.merge(extra);
    return b;
  };
  struct Case {
    const char* name;
    std::string code;
    std::string password;
    std::optional<AccountBody> want;  // none: the short-password error
  };
  const Case cases[] = {
      {"code and password: reset or create", " 123456\n", "correct horse",
       with({{"code", "123456"}, {"new_verifier", correct}})},
      {"8 code points in 10 bytes pass", "123456", "p\xc3\xa4ssw\xc3\xb6rd",
       with({{"code", "123456"}, {"new_verifier", umlaut}})},
      {"7 code points in 9 bytes fail", "123456", "p\xc3\xa4ssw\xc3\xb6r", std::nullopt},
      {"7 ASCII characters fail", "123456", "1234567", std::nullopt},
      {"code only", "\t654321 ", "", with({{"code", "654321"}})},
      {"password only", "", "correct horse", with({{"verifier", correct}})},
      {"a blank code is no code", "   ", "correct horse", with({{"verifier", correct}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The length rule counts code points, not bytes: seven characters with two umlauts take 9
    // bytes and are still refused. An empty password skips the rule, since the code alone is
    // enough.
    auto body = emailSignInBody(kDevice, " Ann@Example.COM ", c.code, c.password);
    if (!c.want) {
      ASSERT_FALSE(body.has_value());
      EXPECT_EQ(body.error().code, Code::Invalid);
      EXPECT_EQ(body.error().text(), "Use a password of at least 8 characters.");
      continue;
    }
    ASSERT_TRUE(body.has_value()) << body.error().text();
    EXPECT_EQ(*body, *c.want);
    for (const auto& [key, value] : *body) {
      // Searching for an empty string finds it at position 0 of each value, so without this
      // condition the code-only row would fail.
      if (!c.password.empty()) {
        // The password itself must not appear in a value under any key; only the verifier derived
        // from it leaves the device.
        EXPECT_EQ(value.find(c.password), std::string::npos) << key;
      }
    }
  }
}

}  // namespace
}  // namespace qmr
