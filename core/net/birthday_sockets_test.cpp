/*
 * Checks openBirthdaySockets against the real system: the tests inspect each socket's address,
 * port and TTL, compete for one gate, and lower the process's descriptor limit to see how many
 * sockets are opened. LimitGuard does the lowering and puts the old limit back, so the counts hold
 * only while nothing else in the process opens or closes descriptors.
 */
#include "core/net/birthday_sockets.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <set>

namespace qmr {
namespace {

// Restores the descriptor limit however the test ends.
class LimitGuard {
 public:
  LimitGuard() { EXPECT_EQ(getrlimit(RLIMIT_NOFILE, &was), 0); }
  ~LimitGuard() { restore(); }
  // May run twice, once by hand and once from the destructor, since it sets the same saved values
  // each time.
  void restore() { setrlimit(RLIMIT_NOFILE, &was); }
  // Lowers the soft limit so that exactly `free` more descriptors can be opened.
  bool leaveFree(size_t free) {
    std::set<int> open;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return false;
    while (auto* e = readdir(d)) {
      if (e->d_name[0] != '.') open.insert(atoi(e->d_name));
    }
    open.erase(dirfd(d));  // closed again right below
    closedir(d);
    // Count the lowest slots not in use.
    size_t limit = 0, left = free;
    // A new descriptor gets the lowest unused number, which must be below the limit. With 0, 1, 2
    // and 4 open and `free` at 2, the loop counts 3 and 5 and ends with a limit of 6. With `free`
    // at 0 the limit is 0, which leaves open descriptors usable but allows no new one.
    while (left > 0) {
      if (!open.contains(int(limit))) left--;
      limit++;
    }
    rlimit low = was;
    low.rlim_cur = limit;
    // The soft limit cannot go above the hard one; the caller then skips the test.
    return low.rlim_cur <= was.rlim_max && setrlimit(RLIMIT_NOFILE, &low) == 0;
  }
  rlimit was{};
};

TEST(BirthdaySockets, OpensUpTo256IPv4SocketsAtTTL3) {
  BirthdayGate gate;
  auto s = openBirthdaySockets(gate);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->socks.size(), kBdaySockets);
  std::set<uint16_t> ports;
  for (const auto& fd : s->socks) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ASSERT_EQ(getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
    EXPECT_EQ(a.sin_family, AF_INET);
    EXPECT_EQ(a.sin_addr.s_addr, htonl(INADDR_ANY));
    EXPECT_NE(a.sin_port, 0);
    ports.insert(ntohs(a.sin_port));
    int ttl = 0;
    // getsockname has overwritten `len`, so it is set again for the option's size.
    len = sizeof ttl;
    ASSERT_EQ(getsockopt(fd.get(), IPPROTO_IP, IP_TTL, &ttl, &len), 0);
    EXPECT_EQ(ttl, 3);
  }
  EXPECT_EQ(ports.size(), kBdaySockets);
}

TEST(BirthdaySockets, OneSessionAtATime) {
  BirthdayGate gate;
  auto first = openBirthdaySockets(gate, 4);
  ASSERT_TRUE(first);
  auto second = openBirthdaySockets(gate, 4);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is(errNoSockets));
  EXPECT_EQ(second.error().code, Code::Unavailable);
  EXPECT_EQ(second.error().text(), "cannot open sockets");
  // The first set's sockets stay open here: the hold alone decides whether another set may be
  // opened.
  first->hold.reset();
  auto third = openBirthdaySockets(gate, 4);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->socks.size(), 4u);
  // Dropping the whole set releases the gate too.
  { auto gone = std::move(*third); }
  EXPECT_TRUE(openBirthdaySockets(gate, 1));
}

TEST(BirthdaySockets, AsManyAsTheLimitAllows) {
  BirthdayGate gate;
  {
    LimitGuard limit;
    if (!limit.leaveFree(100)) GTEST_SKIP() << "cannot lower the descriptor limit";
    auto s = openBirthdaySockets(gate);
    limit.restore();
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(s->socks.size(), 100u);
  }
  {
    LimitGuard limit;
    if (!limit.leaveFree(0)) GTEST_SKIP() << "cannot lower the descriptor limit";
    auto s = openBirthdaySockets(gate);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().is(errNoSockets));
    EXPECT_EQ(s.error().text(), "cannot open sockets");
  }
  // The failed attempt left the gate free.
  EXPECT_TRUE(gate.tryHold());
}

}  // namespace
}  // namespace qmr
