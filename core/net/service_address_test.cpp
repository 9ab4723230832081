/*
 * Checks the address functions against tables of inputs and exact results, with no network
 * involved. One test covers trimming the base, one the parsed parts of good addresses, and one the
 * error text of bad ones. Failure messages in the loops name the input, so a failing row can be
 * found without a debugger.
 */
#include "core/net/service_address.h"

#include <gtest/gtest.h>

#include "services/server.h"

namespace qmr {
namespace {

TEST(ServiceAddressTest, BaseTakesTheDefaultAndDropsTrailingSlashes) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", "http://127.0.0.1:47790"},
      {"https://svc.example", "https://svc.example"},
      {"https://svc.example/", "https://svc.example"},
      {"https://svc.example///", "https://svc.example"},
      {"http://h:1/base/", "http://h:1/base"},
      {"/", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(serviceBase(c.in), c.want) << c.in;
  // The built-in address is where qmr-service listens when started without --listen.
  EXPECT_EQ(kDefaultServiceAddress, std::string("http://") + svc::kDefaultListen);
}

TEST(ServiceAddressTest, ConnectAddress) {
  struct Case {
    std::string base, account, device;
    bool tls;
    std::string host, port, hostHeader, url;
  };
  // The "ftp" and "wss" rows fix the rule that nothing but "https" turns TLS on, so both expect
  // port 80. The row with "a b&c=d/é" shows that separators inside a value are escaped and cannot
  // start a new query parameter.
  const Case cases[] = {
      {"https://svc.example", "acct", "dev", true, "svc.example", "443", "svc.example",
       "wss://svc.example/v1/connect?account=acct&device=dev"},
      {"HTTPS://svc.example:8443", "a", "d", true, "svc.example", "8443", "svc.example:8443",
       "wss://svc.example:8443/v1/connect?account=a&device=d"},
      {"http://127.0.0.1:47790", "a", "d", false, "127.0.0.1", "47790", "127.0.0.1:47790",
       "ws://127.0.0.1:47790/v1/connect?account=a&device=d"},
      {"ftp://h", "a", "d", false, "h", "80", "h", "ws://h/v1/connect?account=a&device=d"},
      {"wss://h", "a", "d", false, "h", "80", "h", "ws://h/v1/connect?account=a&device=d"},
      {"http://h/some/path?x=1#frag", "a", "d", false, "h", "80", "h",
       "ws://h/v1/connect?account=a&device=d"},
      {"http://user:pw@h:9", "a", "d", false, "h", "9", "h:9",
       "ws://h:9/v1/connect?account=a&device=d"},
      {"http://[::1]:5", "a", "d", false, "::1", "5", "[::1]:5",
       "ws://[::1]:5/v1/connect?account=a&device=d"},
      {"http://h", "a b&c=d/é", "x+y%", false, "h", "80", "h",
       "ws://h/v1/connect?account=a+b%26c%3Dd%2F%C3%A9&device=x%2By%25"},
      {"http://h", "", "", false, "h", "80", "h", "ws://h/v1/connect?account=&device="},
  };
  for (const auto& c : cases) {
    auto a = connectAddress(c.base, c.account, c.device);
    // ASSERT rather than EXPECT, because the lines below dereference the result; the first base
    // that fails to parse ends the test.
    ASSERT_TRUE(a) << c.base << ": " << a.error().text();
    EXPECT_EQ(a->tls, c.tls) << c.base;
    EXPECT_EQ(a->host, c.host) << c.base;
    EXPECT_EQ(a->port, c.port) << c.base;
    EXPECT_EQ(a->hostHeader, c.hostHeader) << c.base;
    EXPECT_EQ(a->url, c.url) << c.base;
    // The target is compared with the tail of the URL, which the line above has checked against
    // the table, so the rows need no column for it.
    EXPECT_EQ(a->target, a->url.substr(a->url.find("/v1/"))) << c.base;
  }
}

TEST(ServiceAddressTest, UnparsableBase) {
  struct Case {
    std::string base, want;
  };
  const Case cases[] = {
      {"127.0.0.1:47790", R"(parse "127.0.0.1:47790": missing protocol scheme)"},
      {"://h", R"(parse "://h": missing protocol scheme)"},
      {"1http://h", R"(parse "1http://h": missing protocol scheme)"},
      {"http://", R"(parse "http://": missing host)"},
      {"http:///path", R"(parse "http:///path": missing host)"},
      {"http://h:port", R"(parse "http://h:port": invalid port ":port" after host)"},
      {"http://h:99999", R"(parse "http://h:99999": invalid port ":99999" after host)"},
      {"http://[::1", R"(parse "http://[::1": invalid IPv6 host)"},
      {"http://[::1]x", R"(parse "http://[::1]x": invalid IPv6 host)"},
      {"http://h st", R"(parse "http://h st": invalid character in host)"},
  };
  for (const auto& c : cases) {
    auto a = connectAddress(c.base, "a", "d");
    ASSERT_FALSE(a) << c.base;
    EXPECT_EQ(a.error().code, Code::Invalid) << c.base;
    // Compares the whole text, so a change to the wording or quoting of these errors must be made
    // here as well.
    EXPECT_EQ(a.error().text(), c.want);
  }
}

}  // namespace
}  // namespace qmr
