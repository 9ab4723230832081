/*
 * Runs the beacon socket against real sockets on the local machine: option setting, port sharing,
 * truncation, sending and closing. Ports are picked by the system and read back, so no fixed
 * number has to be free. recv has no timeout, so a datagram that fails to arrive shows up as a
 * hanging test.
 */
#include "core/net/beacon_socket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <future>
#include <string>

namespace qmr {
namespace {

int optionOf(int fd, int opt) {
  int v = 0;
  socklen_t len = sizeof v;
  // EXPECT, since ASSERT cannot be used in a function that returns a value; on failure v stays 0
  // and the caller's comparison with 1 fails too.
  EXPECT_EQ(::getsockopt(fd, SOL_SOCKET, opt, &v, &len), 0);
  return v;
}

// A plain UDP socket on 127.0.0.1 (no reuse options), for sending to or blocking a port.
struct PlainUdp {
  explicit PlainUdp(int port = 0) : fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    boundPort = ntohs(a.sin_port);
  }
  void sendTo(int port, const std::string& bytes) {
    auto to = parseSockAddr("127.0.0.1:" + std::to_string(port));
    // A failed ASSERT leaves only this method, not the calling test, which would go on to its
    // recv.
    ASSERT_TRUE(to.has_value());
    ASSERT_EQ(::sendto(fd.get(), bytes.data(), bytes.size(), 0, to->get(), to->len),
              ssize_t(bytes.size()));
  }
  Fd fd;
  int boundPort = 0;
};

TEST(ReuseAddr, SetsBothOptions) {
  Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(reuseAddr(s.get()).has_value());
  EXPECT_EQ(optionOf(s.get(), SO_REUSEADDR), 1);
  EXPECT_EQ(optionOf(s.get(), SO_REUSEPORT), 1);
}

TEST(ReuseAddr, FailureFailsIt) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  Fd r(p[0]), w(p[1]);
  // A pipe end is an open descriptor but no socket, so the first option already fails and names
  // the error.
  auto res = reuseAddr(r.get());
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().code, Code::Io);
  EXPECT_EQ(res.error().text(), "setsockopt SO_REUSEADDR: Socket operation on non-socket");
}

TEST(BeaconSocket, OpensSharedAndBlocked) {
  auto a = BeaconSocket::open(0);
  ASSERT_TRUE(a.has_value()) << a.error().text();
  int port = (*a)->port();
  ASSERT_GT(port, 0);
  // Port reuse lets a second beacon socket share the port.
  auto b = BeaconSocket::open(port);
  ASSERT_TRUE(b.has_value()) << b.error().text();
  EXPECT_EQ((*b)->port(), port);

  // A socket without port reuse on the port keeps ours out.
  PlainUdp blocker;
  // Both reuse options are set on the new socket, but sharing needs SO_REUSEPORT on the blocker as
  // well, so the failure comes from bind.
  auto c = BeaconSocket::open(blocker.boundPort);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().code, Code::Io);
  EXPECT_EQ(c.error().text(),
            "listen udp 0.0.0.0:" + std::to_string(blocker.boundPort) + ": Address already in use");

  // One past the highest port: refused as Invalid before a socket is made, unlike the Io failure
  // above.
  auto bad = BeaconSocket::open(65536);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code, Code::Invalid);
}

TEST(BeaconSocket, ReceivesWithTruncationAndSource) {
  auto s = BeaconSocket::open(0);
  ASSERT_TRUE(s.has_value());
  PlainUdp sender;
  struct Case {
    std::string name;
    size_t size;
    bool truncated;
  };
  // The sizes sit around the 64-byte buffer: 64 still fits whole, while 65 is the first to be cut,
  // with size reported as 64.
  const Case cases[] = {
      {"empty", 0, false},         {"fits", 10, false},      {"exactly the buffer", 64, false},
      {"one byte over", 65, true}, {"far over", 3000, true},
  };
  std::array<uint8_t, 64> buf{};
  for (const auto& c : cases) {
    sender.sendTo((*s)->port(), std::string(c.size, 'x'));
    auto d = (*s)->recv(buf);
    ASSERT_TRUE(d.has_value()) << c.name << ": " << d.error().text();
    EXPECT_EQ(d->truncated, c.truncated) << c.name;
    EXPECT_EQ(d->size, std::min(c.size, buf.size())) << c.name;
    EXPECT_EQ(d->from.str(), "127.0.0.1:" + std::to_string(sender.boundPort)) << c.name;
  }
}

TEST(BeaconSocket, SendsAndCloseWakesReceiver) {
  auto s = BeaconSocket::open(0);
  ASSERT_TRUE(s.has_value());
  auto r = BeaconSocket::open(0);
  ASSERT_TRUE(r.has_value());
  auto to = parseSockAddr("127.0.0.1:" + std::to_string((*r)->port()));
  ASSERT_TRUE((*s)->sendTo(*to, "hello").has_value());
  std::array<uint8_t, 16> buf{};
  auto d = (*r)->recv(buf);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), d->size), "hello");

  // The close below may come before this recv starts or while it sleeps in poll; both must end in
  // errClosed. The queue is empty, as "hello" was already read.
  auto blocked = std::async(std::launch::async, [&] { return (*r)->recv(buf); });
  (*r)->close();
  auto got = blocked.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().is(errClosed));
  EXPECT_TRUE((*r)->sendTo(*to, "x").error().is(errClosed));
  (*r)->close();  // idempotent
}

}  // namespace
}  // namespace qmr
