/*
 * Runs exchange() against a loopback gateway responder, or a port nobody listens on, and checks
 * the result. The responder's request log shows how many sends took place, which separates a
 * resend from a cancelled or skipped one.
 */
#include "core/portmap/exchange.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "core/base/fd.h"
#include "tests/support/gateway_responder.h"

namespace qmr {
namespace {

using namespace std::chrono_literals;

// A loopback UDP port with nobody behind it: bound, read back, closed.
SockAddr closedPort() {
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  return sockAddrFrom(reinterpret_cast<sockaddr*>(&ss), len);
}

TEST(Exchange, ReturnsTheReply) {
  auto gw = GatewayResponder::start();
  ASSERT_TRUE(gw);
  // NAT-PMP's external address request: version 0, opcode 0. The reply is 12 bytes long and
  // carries the opcode plus 128, here 0 + 128 = 128.
  const uint8_t ask[2] = {0, 0};
  auto reply = exchange(nullptr, (*gw)->addr(), ask);
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(reply->size(), 12u);
  EXPECT_EQ((*reply)[1], 128);
}

// The kernel answers a datagram to the closed port with an ICMP error, which the connected
// socket's read reports as a refused connection.
TEST(Exchange, PortUnreachableEndsAtOnce) {
  SockAddr gw = closedPort();
  const uint8_t ask[2] = {0, 0};
  auto start = std::chrono::steady_clock::now();
  auto reply = exchange(nullptr, gw, ask);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().code, Code::Io);
  EXPECT_EQ(reply.error().message, "read udp " + gw.str() + ": Connection refused");
  EXPECT_LT(took, 1s);  // the three waits together are 1.75 s
}

// With NAT-PMP off the responder still logs requests, so the test runs through all the waits and
// finds one request for each.
TEST(Exchange, SilenceIsNoReplyAfterThreeSends) {
  auto gw = GatewayResponder::start();
  ASSERT_TRUE(gw);
  (*gw)->setKnobs({.natpmp = false});
  const uint8_t ask[2] = {0, 0};
  auto reply = exchange(nullptr, (*gw)->addr(), ask);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().code, Code::Unavailable);
  EXPECT_EQ(reply.error().message, "no reply");
  EXPECT_EQ((*gw)->requests().size(), 3u);
}

TEST(Exchange, CancelEndsTheWait) {
  auto gw = GatewayResponder::start();
  ASSERT_TRUE(gw);
  (*gw)->setKnobs({.natpmp = false});
  auto ctx = Context::root();
  // Cancels only after the first request has arrived, so the cancel falls inside a wait. A count
  // of 1 below then shows that nothing was resent.
  std::jthread canceller([&] {
    while ((*gw)->requests().empty()) std::this_thread::yield();
    ctx->cancel();
  });
  const uint8_t ask[2] = {0, 0};
  auto reply = exchange(ctx, (*gw)->addr(), ask);
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().is(errCanceled));
  EXPECT_EQ((*gw)->requests().size(), 1u);
}

// Cancelled before the call: the error must come from the check at the top of exchange(), ahead of
// any send.
TEST(Exchange, StoppedContextSendsNothing) {
  auto gw = GatewayResponder::start();
  ASSERT_TRUE(gw);
  auto ctx = Context::root();
  ctx->cancel();
  const uint8_t ask[2] = {0, 0};
  auto reply = exchange(ctx, (*gw)->addr(), ask);
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().is(errCanceled));
  EXPECT_TRUE((*gw)->requests().empty());
}

}  // namespace
}  // namespace qmr
