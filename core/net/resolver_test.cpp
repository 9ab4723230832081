/*
 * Checks resolveUDP against a fake resolver and a fake clock, and systemResolver against the
 * machine's own look-up. The first two tests need no network and no real waiting for the limit;
 * the last two look up "localhost" through the real worker thread.
 */
#include "core/net/resolver.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "core/net/nat64.h"
#include "tests/support/await.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_resolver.h"

namespace qmr {
namespace {

TEST(ResolveUDP, Table) {
  FakeResolver dns;
  dns.set("stun.example.net", false,
          std::vector<IP>{*IP::parse("192.0.2.10"), *IP::parse("192.0.2.11")});
  dns.set("stun.example.net", true, std::vector<IP>{*IP::parse("2001:db8::10")});
  dns.set("empty.example.net", false, std::vector<IP>{});
  dns.set("broken.example.net", false,
          fail(Code::Unavailable, "lookup broken.example.net: try again"));
  struct Case {
    const char* text;
    bool v6;
    const char* want;  // "" for none
  };
  std::vector<Case> cases = {
      {"stun.example.net:3478", false, "192.0.2.10:3478"},
      {"stun.example.net:3478", true, "[2001:db8::10]:3478"},
      {"stun.example.net:http", false, "192.0.2.10:0"},
      {"stun.example.net:70000", false, "192.0.2.10:0"},
      {"stun.example.net:", false, "192.0.2.10:0"},
      {"stun.example.net", false, ""},
      {"a:b:3478", false, ""},
      {"[2001:db8::1:3478", true, ""},
      {"[2001:db8::1]3478", true, ""},
      {"198.51.100.7:3478", false, "198.51.100.7:3478"},
      {"198.51.100.7:3478", true, ""},
      {"[2001:db8::1]:3478", true, "[2001:db8::1]:3478"},
      {"[2001:db8::1]:3478", false, ""},
      {"[::ffff:198.51.100.7]:3478", false, "198.51.100.7:3478"},
      {"[::ffff:198.51.100.7]:3478", true, ""},
      {"empty.example.net:3478", false, ""},
      {"broken.example.net:3478", false, ""},
      {"unknown.example.net:3478", false, ""},
  };
  auto stop = Context::root();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + (c.v6 ? " v6" : " v4"));
    auto got = resolveUDP(dns, stop, c.text, c.v6);
    // A missing result is compared as "", so one check covers both the rows with an address and
    // those without.
    EXPECT_EQ(got ? got->str() : "", c.want);
  }
  // Literal addresses never reach the resolver.
  for (const auto& asked : dns.asked()) EXPECT_EQ(asked.find("198.51.100.7"), std::string::npos);
}

TEST(ResolveUDP, ANameThatNeverAnswersGivesUpAfterTheLimit) {
  FakeClock clock;
  FakeResolver dns;
  dns.hang("slow.example.net");
  auto stop = Context::root(clock);
  // The look-up blocks until the fake clock moves, so it runs on another thread while this one
  // drives the clock.
  auto got = std::async(std::launch::async,
                        [&] { return resolveUDP(dns, stop, "slow.example.net:3478", false); });
  // The timer must be pending before the clock moves. One armed after the advance would count its
  // limit from the later time, and the steps below would not reach it.
  ASSERT_TRUE(eventually([&] { return clock.pendingTimers() > 0; }));
  // The two steps bracket the limit: at 2499 ms the call must still be waiting, and the last
  // millisecond makes 2500 and ends it.
  clock.advance(kResolveLimit - std::chrono::milliseconds(1));
  EXPECT_EQ(got.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  clock.advance(std::chrono::milliseconds(1));
  // get() blocks until the other thread returns, so no sleep is needed after the clock has moved.
  EXPECT_FALSE(got.get().has_value());
}

TEST(SystemResolver, AnswersFromTheHostsFile) {
  auto dns = systemResolver();
  auto got = dns->lookup("localhost", false, kResolveLimit, Context::root());
  // Asserted, not just expected, because the lines below dereference the result and take its first
  // element.
  ASSERT_TRUE(got.has_value()) << got.error().text();
  ASSERT_FALSE(got->empty());
  EXPECT_EQ(ipText(got->front()), "127.0.0.1");
}

TEST(SystemResolver, ACancelledLookUpEndsAtOnce) {
  auto dns = systemResolver();
  auto stop = Context::root();
  // Cancelled before the look-up starts, so the outcome does not hang on when a cancel would
  // arrive. An answer can still win, since lookup tests for one before it reports the scope's
  // error.
  stop->cancel();
  auto got = dns->lookup("localhost", false, kResolveLimit, stop);
  // The worker may have answered already; a look-up that did not must report the cancellation.
  if (!got) {
    EXPECT_TRUE(got.error().is(errCanceled));
    EXPECT_EQ(got.error().text(), "context canceled");
  }
}

}  // namespace
}  // namespace qmr
