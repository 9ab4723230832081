/*
 * Checks the STUN codec against hand-written hex messages and then over real loopback sockets. The
 * tables join a header from head() with attribute constants, turn the text into bytes with hex()
 * and compare the decoded address or error as text. The XOR constants fit only the transaction ID
 * that head() writes, so the two must change together. The socket tests send a request from
 * stunRequest to a scripted responder and parse what comes back.
 */
#include "core/net/stun_message.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "core/base/fd.h"
#include "tests/support/await.h"
#include "tests/support/stun_responder.h"

namespace qmr {
namespace {

// Pairs up lowercase hex digits and skips every other character, so spaces may group the text
// freely. `high` holds the first digit of a pair, or -1 between pairs; an odd digit at the end is
// dropped. Uppercase digits are skipped too, so test data must be lowercase.
std::vector<uint8_t> hex(std::string_view text) {
  std::vector<uint8_t> out;
  int high = -1;
  for (char c : text) {
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(uint8_t(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

// Header of a Binding success with the known transaction ID, for `attrs` of `length` bytes.
std::string head(std::string_view type, std::string_view length) {
  return std::string(type) + std::string(length) + "2112a442 b7e7a701bc34d686fa87dfae";
}

// The XOR-MAPPED-ADDRESS values for 192.0.2.1:32853 and
// [2001:db8:1234:5678:11:2233:4455:6677]:32853 under that transaction ID.
constexpr char kXor4[] = "0020 0008 0001a147 e112a643";
// The length 0014 is 20: four bytes of reserved byte, family and port, then 16 address bytes. The
// first four of those, 0113a9fa, XOR the cookie 2112a442 give 20010db8; the other twelve are
// XOR-ed with the transaction ID.
constexpr char kXor6[] = "0020 0014 0002a147 0113a9fa a5d3f179 bc25f4b5 bed2b9d9";
// MAPPED-ADDRESS values for 198.51.100.7:4660 and 203.0.113.9:22136.
constexpr char kMapped1[] = "0001 0008 00011234 c6336407";
constexpr char kMapped2[] = "0001 0008 00015678 cb007109";

TEST(ParseSTUNResponse, Table) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;  // the address, or the error message
  };
  const std::string ok = "0101";
  // The second argument of head() is the byte count of all attributes: 000c is one IPv4 attribute
  // (4 + 8), 0018 is two of them or one IPv6 attribute (4 + 20). Cases about broken lengths depart
  // from this on purpose. In the padding case, 000d covers 4 + 9 bytes while the padded step would
  // be 16, and 000f leaves 3 bytes after a full attribute, too few for another header.
  std::vector<Case> cases = {
      {"under 20 bytes", "0101 0000 2112a442 b7e7a701bc34d686fa87df", "not a binding success"},
      {"top bit of the first byte", head("4101", "000c") + kXor4, "not a binding success"},
      {"second bit of the first byte", head("8101", "000c") + kXor4, "not a binding success"},
      {"wrong cookie", "0101 000c 2112a443 b7e7a701bc34d686fa87dfae" + std::string(kXor4),
       "not a binding success"},
      {"error response type", head("0111", "000c") + kXor4, "not a binding success"},
      {"a request", head("0001", "000c") + kXor4, "not a binding success"},
      {"length past the end", head(ok, "0010") + kXor4, "short stun message"},
      {"no attributes", head(ok, "0000"), "no mapped address"},
      {"XOR IPv4", head(ok, "000c") + kXor4, "192.0.2.1:32853"},
      {"XOR IPv6", head(ok, "0018") + kXor6, "[2001:db8:1234:5678:11:2233:4455:6677]:32853"},
      {"MAPPED only", head(ok, "000c") + kMapped1, "198.51.100.7:4660"},
      {"both: XOR wins though MAPPED comes first", head(ok, "0018") + kMapped1 + kXor4,
       "192.0.2.1:32853"},
      {"the last MAPPED counts", head(ok, "0018") + kMapped1 + kMapped2, "203.0.113.9:22136"},
      {"unknown attributes skipped, padding honoured",
       head(ok, "0018") + "8022 0005 6162636465 000000" + kXor4, "192.0.2.1:32853"},
      {"XOR family 3 gives nothing, MAPPED stands",
       head(ok, "0018") + "0020 0008 0003a147 e112a643" + kMapped1, "198.51.100.7:4660"},
      {"IPv6 value under 20 bytes", head(ok, "000c") + "0020 0008 0002a147 e112a643",
       "no mapped address"},
      {"value under 8 bytes", head(ok, "000c") + "0020 0007 0001a147 e112a600",
       "no mapped address"},
      {"attribute length past the end stops the walk",
       head(ok, "0018") + kMapped1 + "0020 0010 0001a147 e112a643", "198.51.100.7:4660"},
      {"attribute length past the end, nothing before",
       head(ok, "000c") + "0020 0009 0001a147 e112a643", "no mapped address"},
      {"last attribute's padding runs past the end",
       head(ok, "000d") + "0001 0009 00011234 c6336407 ff", "198.51.100.7:4660"},
      {"three bytes of attribute header left", head(ok, "000f") + kMapped1 + "000100",
       "198.51.100.7:4660"},
      {"bytes after the message ignored", head(ok, "000c") + kXor4 + "deadbeef", "192.0.2.1:32853"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = hex(c.bytes);
    auto got = parseSTUNResponse(bytes);
    // A colon marks an expected address, as each one carries a port; this works only while no
    // expected error message contains a colon.
    if (c.want.find(':') != std::string::npos) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(got->str(), c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << got->str();
      EXPECT_EQ(got.error().code, Code::Protocol);
      EXPECT_EQ(got.error().text(), c.want);
    }
  }
}

TEST(DecodeAddr, Table) {
  auto key = hex("2112a442 b7e7a701bc34d686fa87dfae");
  // The span only points into `key`, which must therefore outlive the loop, and its fixed extent
  // requires at least 16 bytes there.
  std::span<const uint8_t, 16> k(key.data(), 16);
  struct Case {
    const char* name;
    const char* value;
    bool xored;
    const char* want;  // "" for none
  };
  std::vector<Case> cases = {
      {"7 bytes", "0001a147 e112a6", true, ""},
      {"IPv4 XOR", "0001a147 e112a643", true, "192.0.2.1:32853"},
      {"IPv4 plain", "00011234 c6336407", false, "198.51.100.7:4660"},
      {"IPv4 with extra bytes", "00011234 c6336407 ffff", false, "198.51.100.7:4660"},
      {"IPv6 XOR", "0002a147 0113a9fa a5d3f179 bc25f4b5 bed2b9d9", true,
       "[2001:db8:1234:5678:11:2233:4455:6677]:32853"},
      {"IPv6 of 19 bytes", "0002a147 0113a9fa a5d3f179 bc25f4b5 bed2b9", true, ""},
      {"family 0", "0000a147 e112a643", true, ""},
      {"family 3", "0003a147 e112a643", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto value = hex(c.value);
    auto got = decodeAddr(value, k, c.xored);
    // A value that does not decode becomes the empty string, so one comparison covers both
    // outcomes.
    EXPECT_EQ(got ? got->str() : "", c.want);
  }
}

TEST(DecodeAddr, CopiesTheAddress) {
  auto key = hex("2112a442 b7e7a701bc34d686fa87dfae");
  auto value = hex("0001a147 e112a643");
  auto got = decodeAddr(value, std::span<const uint8_t, 16>(key.data(), 16), true);
  // Overwriting the input shows up any result that still refers to it instead of holding its own
  // bytes.
  std::fill(value.begin(), value.end(), 0);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->str(), "192.0.2.1:32853");
}

TEST(StunRequest, IsABindingRequestWithAFreshID) {
  auto a = stunRequest();
  auto b = stunRequest();
  // Type, length and cookie fill the first 8 bytes; the ID takes the other 12.
  EXPECT_EQ(hex("0001 0000 2112a442"), std::vector<uint8_t>(a.bytes.begin(), a.bytes.begin() + 8));
  EXPECT_TRUE(std::equal(a.id.begin(), a.id.end(), a.bytes.begin() + 8));
  // Two random 12-byte IDs coincide with negligible probability, but this also fails if the random
  // source leaves both at zero.
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(stunTransaction(a.bytes), a.id);
}

TEST(StunTransaction, NeedsHeaderAndCookie) {
  // One fault at a time: 19 bytes, then a wrong last cookie byte, then both top bits of the first
  // byte set.
  EXPECT_FALSE(stunTransaction(hex("0101 0000 2112a442 b7e7a701bc34d686fa87df")).has_value());
  EXPECT_FALSE(stunTransaction(hex("0101 0000 2112a443 b7e7a701bc34d686fa87dfae")).has_value());
  EXPECT_FALSE(stunTransaction(hex("c101 0000 2112a442 b7e7a701bc34d686fa87dfae")).has_value());
  auto id = stunTransaction(hex("0101 0000 2112a442 b7e7a701bc34d686fa87dfae"));
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(std::vector<uint8_t>(id->begin(), id->end()), hex("b7e7a701bc34d686fa87dfae"));
}

// One request over a plain loopback socket to the scripted responder, and its reply parsed.
std::string askOnce(StunResponder& server) {
  Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in any{};
  any.sin_family = AF_INET;
  // Binding to loopback rather than to the wildcard address makes getsockname report the same IP
  // that the responder sees; the port is left 0 so that the system picks a free one.
  any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  // Without this limit a lost reply would block recv for good; with it the test gets "no reply"
  // after 5 seconds.
  timeval limit{5, 0};
  ::setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  auto req = stunRequest();
  ::sendto(s.get(), req.bytes.data(), req.bytes.size(), 0, server.address().get(),
           server.address().len);
  uint8_t buf[1500];
  ssize_t n = ::recv(s.get(), buf, sizeof buf, 0);
  if (n < 0) return "no reply";
  std::span<const uint8_t> got(buf, size_t(n));
  // The reply must echo the request's ID, the check that parseSTUNResponse leaves to its caller.
  EXPECT_EQ(stunTransaction(got), req.id);
  auto addr = parseSTUNResponse(got);
  if (!addr) return addr.error().text();
  sockaddr_storage me{};
  // In and out: the buffer size going in, the real address length coming back, which sockAddrFrom
  // then needs.
  socklen_t len = sizeof me;
  ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&me), &len);
  // The own port changes from run to run, so a match is reported as the fixed word "me" that the
  // caller can compare.
  return addr->str() == sockAddrFrom(reinterpret_cast<sockaddr*>(&me), len).str() ? "me"
                                                                                  : addr->str();
}

// The responder keeps its settings and counters between the calls, so the order of the steps
// matters and the totals cover all exchanges so far.
TEST(StunRequest, RoundTripThroughTheScriptedResponder) {
  StunResponder server;
  EXPECT_EQ(askOnce(server), "me");
  server.setMapped(*parseSockAddr("203.0.113.5:40000"));
  EXPECT_EQ(askOnce(server), "203.0.113.5:40000");
  server.setAttr(StunResponder::Attr::Plain);
  // The mapped address is only data in the reply, so an IPv6 one can arrive over this IPv4 socket.
  server.setMapped(*parseSockAddr("[2001:db8::5]:40001"));
  EXPECT_EQ(askOnce(server), "[2001:db8::5]:40001");
  EXPECT_EQ(server.requests(), 3);
  EXPECT_EQ(server.replies(), 3);

  // Silent: the request arrives and nothing goes back.
  server.setSilent(true);
  Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  auto req = stunRequest();
  ::sendto(s.get(), req.bytes.data(), req.bytes.size(), 0, server.address().get(),
           server.address().len);
  // Waiting until the fourth request has been counted keeps the checks below from passing merely
  // because it had not arrived yet.
  ASSERT_TRUE(eventually([&] { return server.requests() == 4; }));
  EXPECT_EQ(server.replies(), 3);
  uint8_t buf[64];
  // MSG_DONTWAIT makes an empty queue fail at once instead of blocking, as this socket has no
  // receive limit.
  EXPECT_LT(::recv(s.get(), buf, sizeof buf, MSG_DONTWAIT), 0);
}

}  // namespace
}  // namespace qmr
