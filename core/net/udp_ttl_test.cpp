/*
 * Checks over real loopback sockets that a burst of probes goes out with TTL 3 and that the socket
 * is back at 64 for later traffic. A TTLReceiver binds a port the kernel picks, and the sending
 * socket writes to that address through the function sender() returns. The receiver then reads
 * payload and TTL back in arrival order, so the tests assert on order as well as values. The error
 * cases use descriptor -1 and need no receiver.
 */
#include "core/net/udp_ttl.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "core/base/fd.h"

namespace qmr {
namespace {

struct Received {
  std::string payload;
  // Stays -1 when no TTL control message came with the datagram or none arrived, so a comparison
  // with 3 or 64 then fails.
  int ttl = -1;
};

// v6only matters for AF_INET6 alone; false makes a dual-stack socket that can also reach IPv4
// through mapped addresses. The option is set here because Linux refuses to change it once the
// socket is bound.
Fd udpSocket(int family, bool v6only = true) {
  Fd fd(socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  EXPECT_TRUE(fd.valid());
  if (family == AF_INET6) {
    int on = v6only ? 1 : 0;
    EXPECT_EQ(setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on), 0);
  }
  return fd;
}

// A loopback receiver that reports the TTL (hop limit) each datagram arrived with.
class TTLReceiver {
 public:
  // Binding to port 0 lets the kernel choose a free port, and getsockname reads it back into addr
  // for the senders. The kernel attaches the TTL to datagrams only after it is asked to, with a
  // separate option for each family.
  explicit TTLReceiver(const char* loopback) {
    auto a = parseSockAddr(std::string(loopback) + ":0");
    EXPECT_TRUE(a);
    fd = udpSocket(a->family());
    EXPECT_EQ(bind(fd.get(), a->get(), a->len), 0);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    EXPECT_EQ(getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len), 0);
    addr = sockAddrFrom(reinterpret_cast<sockaddr*>(&ss), len);
    int on = 1;
    if (addr.family() == AF_INET) {
      EXPECT_EQ(setsockopt(fd.get(), IPPROTO_IP, IP_RECVTTL, &on, sizeof on), 0);
    } else {
      EXPECT_EQ(setsockopt(fd.get(), IPPROTO_IPV6, IPV6_RECVHOPLIMIT, &on, sizeof on), 0);
    }
  }

  // The next datagram, or an empty payload after 5 s (loopback delivers at once).
  Received next() {
    pollfd p{fd.get(), POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return {};
    char buf[256];
    // CMSG_FIRSTHDR returns a cmsghdr pointer into this buffer, so it needs that type's alignment.
    alignas(cmsghdr) char control[256];
    iovec iov{buf, sizeof buf};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    ssize_t n = recvmsg(fd.get(), &m, 0);
    if (n < 0) return {};
    Received r;
    r.payload.assign(buf, size_t(n));
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
      // IP_RECVTTL delivers its value as IP_TTL, and IPV6_RECVHOPLIMIT as IPV6_HOPLIMIT; both
      // carry an int.
      if ((c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) ||
          (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_HOPLIMIT)) {
        std::memcpy(&r.ttl, CMSG_DATA(c), sizeof r.ttl);
      }
    }
    return r;
  }

  Fd fd;
  SockAddr addr;
};

// Captures the descriptor number, not the Fd, so the socket must stay open as long as the returned
// function is used.
UdpTtl::Write sender(int fd) {
  return [fd](const SockAddr& to, std::span<const uint8_t> d) {
    (void)sendto(fd, d.data(), d.size(), 0, to.get(), to.len);
  };
}

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The receiver's address as the sender must name it: IPv4-mapped for a dual-stack sender.
SockAddr mapped(const SockAddr& v4) {
  // Takes only the port from v4; the address is fixed, which fits a receiver bound to 127.0.0.1.
  auto a = parseSockAddr("[::ffff:127.0.0.1]:" + std::to_string(v4.port()));
  EXPECT_TRUE(a);
  return *a;
}

TEST(PrimeBurst, ProbesLeaveAtTTL3AndLaterPingsAt64) {
  struct Case {
    const char* name;
    int senderFamily;
    bool dualStack;
    const char* receiver;
  };
  std::vector<Case> cases = {
      {"IPv4", AF_INET, false, "127.0.0.1"},
      {"IPv6", AF_INET6, false, "[::1]"},
      {"dual-stack socket to IPv4", AF_INET6, true, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TTLReceiver rx(c.receiver);
    Fd tx = udpSocket(c.senderFamily, !c.dualStack);
    SockAddr to = c.dualStack ? mapped(rx.addr) : rx.addr;
    UdpTtl p(realClock());
    auto probe = bytes("prime");
    ASSERT_TRUE(p.burst(tx.get(), sender(tx.get()), {to}, probe));
    // Sent after burst has returned on the same socket, so a TTL of 64 here shows that the burst
    // did not leave 3 behind.
    sender(tx.get())(to, bytes("ping"));
    for (int i = 0; i < kPrimeRounds; i++) {
      auto r = rx.next();
      EXPECT_EQ(r.payload, "prime");
      EXPECT_EQ(r.ttl, 3);
    }
    auto r = rx.next();
    EXPECT_EQ(r.payload, "ping");
    EXPECT_EQ(r.ttl, 64);
  }
}

TEST(PrimeBurst, TwoBurstsAtOnceFollowOneAnother) {
  for (const char* loopback : {"127.0.0.1", "[::1]"}) {
    SCOPED_TRACE(loopback);
    TTLReceiver rx(loopback);
    Fd tx = udpSocket(rx.addr.family());
    UdpTtl p(realClock());
    // Releases both threads together, so that the bursts really compete for the one socket's TTL.
    std::latch start(2);
    auto run = [&](std::string probe) {
      start.arrive_and_wait();
      EXPECT_TRUE(p.burst(tx.get(), sender(tx.get()), {rx.addr}, bytes(probe)));
    };
    std::thread a(run, "A"), b(run, "B");
    a.join();
    b.join();
    sender(tx.get())(rx.addr, bytes("ping"));
    std::string order;
    for (int i = 0; i < 2 * kPrimeRounds; i++) {
      auto r = rx.next();
      EXPECT_EQ(r.ttl, 3) << r.payload;
      order += r.payload;
    }
    // Either burst may go first, but an interleaving such as ABAB fails. The two strings assume
    // kPrimeRounds is 2.
    EXPECT_TRUE(order == "AABB" || order == "BBAA") << order;
    auto r = rx.next();
    EXPECT_EQ(r.payload, "ping");
    EXPECT_EQ(r.ttl, 64);
  }
}

TEST(SetTTL, ErrorOnABadSocket) {
  auto r = setTTL(-1, 3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::Io);
  EXPECT_EQ(r.error().text(), "cannot set TTL: Bad file descriptor");
}

TEST(PrimeBurst, NothingSentWhenTheTTLCannotBeSet) {
  UdpTtl p(realClock());
  int writes = 0;
  // Descriptor -1 makes setting the TTL fail, and the counting writer proves that no probe goes
  // out with the wrong TTL.
  auto r = p.burst(
      -1, [&](const SockAddr&, std::span<const uint8_t>) { writes++; }, {SockAddr{}}, bytes("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "cannot set TTL: Bad file descriptor");
  EXPECT_EQ(writes, 0);
}

}  // namespace
}  // namespace qmr
