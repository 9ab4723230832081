/*
 * Checks the address functions through table-driven parse and print cases, a table of refused
 * inputs with their exact messages, and hand-built AF_UNIX addresses. The Unix cases go through
 * sockAddrFrom, since parseSockAddr produces just IPv4 and IPv6.
 */
#include "core/base/sock_addr.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cstring>

namespace qmr {
namespace {

TEST(SockAddrTest, ParseAndPrint) {
  struct Case {
    const char* in;
    int family;
    uint16_t port;
    const char* printed;
  };
  // Printed text differs from the input in two rows: the mapped address loses its IPv6 form, and
  // zone 1 comes back as a name, which relies on the loopback interface having index 1.
  const Case cases[] = {
      {"127.0.0.1:5000", AF_INET, 5000, "127.0.0.1:5000"},
      {"0.0.0.0:0", AF_INET, 0, "0.0.0.0:0"},
      {"10.0.0.2:65535", AF_INET, 65535, "10.0.0.2:65535"},
      {"[::1]:5000", AF_INET6, 5000, "[::1]:5000"},
      {"[::]:47781", AF_INET6, 47781, "[::]:47781"},
      {"[2001:db8::1]:80", AF_INET6, 80, "[2001:db8::1]:80"},
      // IPv4-mapped: what a dual-stack listener reports for an IPv4 peer.
      {"[::ffff:10.77.0.2]:40312", AF_INET6, 40312, "10.77.0.2:40312"},
      {"[fe80::1%lo]:80", AF_INET6, 80, "[fe80::1%lo]:80"},
      {"[fe80::1%1]:80", AF_INET6, 80, "[fe80::1%lo]:80"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto a = parseSockAddr(c.in);
    ASSERT_TRUE(a.has_value()) << a.error().text();
    EXPECT_EQ(a->family(), c.family);
    EXPECT_EQ(a->port(), c.port);
    EXPECT_EQ(a->str(), c.printed);
    // A copy made from the raw pointer and length must print the same, which shows that parsing
    // set a len covering every field.
    auto copy = sockAddrFrom(a->get(), a->len);
    EXPECT_EQ(copy.str(), c.printed);
  }
}

TEST(SockAddrTest, Rejects) {
  struct Case {
    const char* in;
    const char* reason;
  };
  // Several rows pin the order of the checks: "::1]:80" also has too many colons but must report
  // the bracket, and ":80" passes the port check before its empty host fails.
  const Case cases[] = {
      {"", "missing port in address"},
      {"1.2.3.4", "missing port in address"},
      {"[::1]", "missing port in address"},
      {"[::1]80", "missing port in address"},
      {"[::1:80", "missing ']' in address"},
      {"::1]:80", "missing ']' in address"},
      {"::1:80", "too many colons in address"},
      {"1.2.3.4:", "invalid port"},
      {"1.2.3.4:65536", "invalid port"},
      {"1.2.3.4:-1", "invalid port"},
      {"1.2.3.4:8o", "invalid port"},
      {":80", "not a numeric IP address"},
      {"localhost:80", "not a numeric IP address"},
      {"1.2.3:80", "not a numeric IP address"},
      {"[1.2.3.4]:80", "not a numeric IP address"},
      {"[fe80::1%nosuchif0]:80", "unknown zone"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto a = parseSockAddr(c.in);
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error().code, Code::Invalid);
    EXPECT_EQ(a.error().text(), std::string("address ") + c.in + ": " + c.reason);
  }
}

TEST(SockAddrTest, UnixAddresses) {
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  // A length of just the family field is how an unnamed socket is reported.
  EXPECT_EQ(sockAddrFrom(reinterpret_cast<sockaddr*>(&un), sizeof(sa_family_t)).str(), "unix");
  std::strcpy(un.sun_path, "/run/x.sock");
  // Counts the terminating NUL, which must not show up in the printed path.
  socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + std::strlen(un.sun_path) + 1);
  EXPECT_EQ(sockAddrFrom(reinterpret_cast<sockaddr*>(&un), len).str(), "/run/x.sock");
  // The array still holds "/x.sock" after these four bytes, so printing "@abs" proves that the
  // length, not a terminator, ends an abstract name.
  std::memcpy(un.sun_path, "\0abs", 4);
  len = socklen_t(offsetof(sockaddr_un, sun_path) + 4);
  EXPECT_EQ(sockAddrFrom(reinterpret_cast<sockaddr*>(&un), len).str(), "@abs");
  EXPECT_EQ(SockAddr().str(), "");
}

}  // namespace
}  // namespace qmr
