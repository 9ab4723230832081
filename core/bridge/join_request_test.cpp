/*
 * Checks joinRequest against a scripted local HTTP server and decodeRegisterResult on its own. A
 * server test sets the reply first, sends one request, then looks at the recorded request or at
 * the Result. Failures are compared by text and by code, because callers show the one and branch
 * on the other. The last tests cover the cases where no answer comes back: nobody listening, a
 * cancelled context and a passed deadline.
 */
#include "core/bridge/join_request.h"

#include <gtest/gtest.h>

#include "core/account/identity.h"
#include "core/sync/devices.h"
#include "tests/support/fails_with.h"
#include "tests/support/scripted_http_server.h"

namespace qmr {
namespace {

using namespace std::chrono_literals;
using qmr::testing::FailsWith;

// Called anew for each request, so the ten seconds are not shared between table rows, and a
// request that hangs ends as an error instead of blocking the run.
std::shared_ptr<Context> tenSeconds() { return Context::withTimeout(Context::root(), 10s); }

// Aggregate order is name, platform, pub, token. The four values differ, so two swapped members
// would show in the body comparison.
JoinFields fields() { return JoinFields{"Desk", "linux-desktop", "PUBKEY", "TOKEN"}; }

TEST(JoinRequest, SendsTheFourFieldsWithoutAuthorization) {
  auto server = ScriptedHttpServer::start();
  ASSERT_TRUE(server) << server.error().text();
  (*server)->setReply({ScriptedHttpServer::answer(200, "OK", R"({"account":"A","device":"D"})")});
  // Trailing slashes of the configured address go.
  auto r = joinRequest(tenSeconds(), (*server)->url() + "//", fields());
  ASSERT_TRUE(r) << r.error().text();
  auto got = (*server)->requests();
  // Must stop here on a mismatch, since got[0] is read below. Exactly one request also means that
  // nothing was sent twice.
  ASSERT_EQ(got.size(), 1u);
  // Plain joining of "//" and "/v1/join" would have asked for "///v1/join".
  EXPECT_EQ(got[0].requestLine(), "POST /v1/join HTTP/1.1");
  // The comparison is with a list of one value, so a Content-Type sent twice fails as well.
  EXPECT_EQ(got[0].header("Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_TRUE(got[0].header("Authorization").empty());
  // Compared as text, so the key order and the absence of spaces count too.
  EXPECT_EQ(got[0].body,
            R"({"name":"Desk","platform":"linux-desktop","pub":"PUBKEY","token":"TOKEN"})");
}

TEST(JoinRequest, Answers) {
  // The initialiser sets the first byte to 7 and the other 31 to zero, so the seed is the same on
  // each run. The record below takes its id and pub from one identity, so the two belong together.
  auto other = IdentityFromSeed(std::array<uint8_t, 32>{7});
  ASSERT_TRUE(other);
  std::string device = R"({"id":")" + (*other)->id + R"(","name":"Other","pub":")" +
                       PubText((*other)->pub) + R"("})";
  struct Case {
    std::string name;
    int status;
    std::string reason;
    std::string body;
    std::string contentType = "application/json";
    std::string want;  // the error text; "" = success
    // Rows that stop before this member expect Invalid. It is compared only for rows with a
    // complete error text: success rows and those matched by prefix leave the loop earlier.
    Code code = Code::Invalid;
  };
  // The nested row puts 100 arrays inside the outer object, 101 levels where 64 are allowed. The
  // long row has 1,048,576 fill characters after its first keys, so its closing quote and brace
  // lie past the first MiB and the text that is read ends inside a string.
  const Case cases[] = {
      {"registered", 200, "OK", R"({"account":"A","device":"D","devices":[)" + device + "]}", "",
       "", Code::Invalid},
      {"no devices", 200, "OK", R"({"account":"A","device":"D","devices":null})", "", ""},
      {"no account", 200, "OK", R"({"device":"D","devices":[]})", "application/json",
       "the service sent no account", Code::Protocol},
      {"empty answer", 200, "OK", "{}", "application/json", "the service sent no account",
       Code::Protocol},
      {"not JSON", 200, "OK", "<html>", "text/html", "invalid JSON: "},
      {"deeply nested", 200, "OK",
       R"({"account":"A","x":)" + std::string(100, '[') + std::string(100, ']') + "}",
       "application/json", "invalid JSON: nested deeper than 64 levels"},
      // Only the first MiB is read: the rest of a long answer cannot complete it.
      {"over 1 MiB", 200, "OK",
       R"({"account":"A","device":"D","pad":")" + std::string(1 << 20, 'x') + R"("})",
       "application/json", "invalid JSON: "},
      {"not an object", 200, "OK", "[]", "application/json", "not an object"},
      {"account of the wrong type", 200, "OK", R"({"account":5})", "application/json",
       "account: not a string"},
      {"devices of the wrong type", 200, "OK", R"({"account":"A","devices":{}})",
       "application/json", "devices: not a list"},
      {"bad device record", 200, "OK", R"({"account":"A","devices":[{"id":5}]})",
       "application/json", "bad device record: id"},
      {"refusal with text", 401, "Unauthorized", R"({"error":"the account token is not valid"})",
       "application/json", "the account token is not valid"},
      {"refusal without text", 403, "Forbidden", "{}", "application/json", "403 Forbidden"},
      {"gateway page", 502, "Bad Gateway", "<html>bad</html>", "text/html", "502 Bad Gateway",
       Code::Unavailable},
      // HTTP/2 has no reason phrase: the text comes from the code.
      {"no reason phrase", 500, "", "oops", "text/plain", "500 Internal Server Error",
       Code::Unavailable},
      {"redirect", 302, "Found", "", "", "302 Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A server per row keeps one row's reply and recorded requests out of the next.
    auto server = ScriptedHttpServer::start();
    ASSERT_TRUE(server);
    (*server)->setReply({ScriptedHttpServer::answer(c.status, c.reason, c.body, c.contentType)});
    auto r = joinRequest(tenSeconds(), (*server)->url(), fields());
    // The parser's own detail follows this prefix, so only the start is compared. The nested row
    // gives its full text, does not equal the prefix, and goes on to the exact comparison.
    if (c.want == "invalid JSON: ") {
      ASSERT_FALSE(r);
      // rfind with position 0 can match only at the start, which makes this a "starts with" test.
      EXPECT_EQ(r.error().text().rfind(c.want, 0), 0u) << r.error().text();
      continue;
    }
    if (c.want.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      // The success rows all answer with account A and device D. The device list itself is checked
      // in DeviceListIsKept.
      EXPECT_EQ(r->Account, "A");
      EXPECT_EQ(r->Device, "D");
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
    EXPECT_EQ(r.error().code, c.code);
  }
}

TEST(JoinRequest, DeviceListIsKept) {
  auto other = IdentityFromSeed(std::array<uint8_t, 32>{7});
  ASSERT_TRUE(other);
  // Goes straight to the decoder, without a server. The unknown key "extra" must not make the
  // answer fail.
  auto r = decodeRegisterResult(R"({"account":"A","device":"D","devices":[{"id":")" + (*other)->id +
                                R"(","name":"Other","pub":")" + PubText((*other)->pub) +
                                R"(","online":true}],"extra":1})");
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->Devices.size(), 1u);
  EXPECT_EQ(r->Devices[0].ID, (*other)->id);
  EXPECT_EQ(r->Devices[0].Name, "Other");
  EXPECT_TRUE(r->Devices[0].Online);
}

TEST(JoinRequest, Unreachable) {
  struct Case {
    std::string name;
    std::string address;
    std::string want;
  };
  // The first row is a well-formed address with no listener expected on port 1. The second lacks
  // the scheme, so the request fails while it is being built.
  const Case cases[] = {
      {"nobody listens", "http://127.0.0.1:1",
       "Could not reach the Quillmere service. Check the internet connection."},
      {"not an address", "127.0.0.1:1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = joinRequest(tenSeconds(), c.address, fields());
    ASSERT_FALSE(r);
    // Unlike in Answers, an empty want is still a failure here: only the code and the mention of
    // the address are checked.
    if (c.want.empty()) {
      // The builder's own text.
      EXPECT_EQ(r.error().code, Code::Invalid);
      EXPECT_NE(r.error().text().find("127.0.0.1:1"), std::string::npos) << r.error().text();
    } else {
      EXPECT_THAT(r, FailsWith(Code::Unavailable, c.want));
      EXPECT_TRUE(r.error().is(errJoinUnreachable));
    }
  }
  // A context already cancelled: the same sentence, marked as cancelled.
  auto ctx = Context::withCancel(Context::root());
  // Cancelled before the request starts, so the outcome does not depend on timing.
  ctx->cancel();
  auto r = joinRequest(ctx, "http://127.0.0.1:1", fields());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), errJoinUnreachable.message);
  EXPECT_EQ(r.error().code, Code::Cancelled);
}

TEST(JoinRequest, SlowServiceEndsAtTheDeadline) {
  auto server = ScriptedHttpServer::start();
  ASSERT_TRUE(server);
  (*server)->setReply({"", true});
  auto r = joinRequest(Context::withTimeout(Context::root(), 200ms), (*server)->url(), fields());
  ASSERT_FALSE(r);
  // A passed deadline is reported as Unavailable, while the explicit cancel above gives Cancelled
  // with the same sentence.
  EXPECT_THAT(r, FailsWith(Code::Unavailable, errJoinUnreachable.message));
  (*server)->release();
}

}  // namespace
}  // namespace qmr
