/*
 * Pins down the probe's wire format, what the parser refuses and what the tag protects. Probes are
 * built with makeProbe, altered where a case needs it, and passed through parseProbe and then
 * probeTagOK, so shape errors and tag errors are tested apart. The tag is compared with one from
 * GnuTLS, so a mistake in the HMAC code cannot confirm itself. Session ID text is tested in both
 * directions.
 */
#include "core/net/punch_probe.h"

#include <gnutls/crypto.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qmr {
namespace {

const SessionID kSID = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
const std::string kDevice = "abcdefghijklmnop";  // 16 characters, like this system's IDs

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

const std::vector<uint8_t> kKey = bytes("0123456789abcdefghijklmn");  // 24 bytes

// The tag as an independent HMAC implementation computes it.
std::vector<uint8_t> referenceTag(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  // SHA-256 gives 32 bytes; the probe carries the first 16 of them.
  std::vector<uint8_t> full(32);
  EXPECT_EQ(gnutls_hmac_fast(GNUTLS_MAC_SHA256, key.data(), key.size(), data.data(), data.size(),
                             full.data()),
            0);
  full.resize(16);
  return full;
}

TEST(PunchProbe, LayoutOfSixteenCharacterID) {
  auto b = makeProbe(kProbePing, kSID, kDevice, kKey);
  ASSERT_EQ(b.size(), 46u);
  EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 4),
            (std::vector<uint8_t>{0x1E, 'Q', 'M', 'R'}));
  EXPECT_EQ(b[4], kProbePing);
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 5, b.begin() + 13),
            std::vector<uint8_t>(kSID.begin(), kSID.end()));
  EXPECT_EQ(b[13], 16);
  EXPECT_EQ(std::string(b.begin() + 14, b.begin() + 30), kDevice);
  // The tag covers the 14 header bytes and the 16 ID bytes, so it starts at offset 30 and runs to
  // the end at 46.
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 30, b.end()),
            referenceTag(kKey, std::span(b).first(30)));

  auto p = parseProbe(b);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->kind, kProbePing);
  EXPECT_EQ(p->sid, "0123456789abcdef");
  EXPECT_EQ(p->from, kDevice);
  EXPECT_EQ(p->signedPart, std::vector<uint8_t>(b.begin(), b.begin() + 30));
  EXPECT_TRUE(probeTagOK(*p, kKey));
}

TEST(PunchProbe, SixtyFourCharacterIDIsNinetyFourBytes) {
  std::string id(64, 'z');
  auto b = makeProbe(kProbePong, kSID, id, kKey);
  ASSERT_EQ(b.size(), 94u);
  auto p = parseProbe(b);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->kind, kProbePong);
  EXPECT_EQ(p->from, id);
  EXPECT_TRUE(probeTagOK(*p, kKey));
}

TEST(PunchProbe, AnyKindParses) {
  // The kind 7 is neither ping nor pong: the parser passes it on and leaves its meaning to the
  // receiver.
  auto p = parseProbe(makeProbe(7, kSID, kDevice, kKey));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->kind, 7);
}

TEST(PunchProbe, Rejections) {
  auto good = makeProbe(kProbePing, kSID, kDevice, kKey);
  // Works on a copy, so each case differs from the good probe by its own edit alone.
  auto edit = [&](auto f) {
    auto b = good;
    f(b);
    return b;
  };
  // A 65-byte ID with a matching total length of 95: only the ID-length test can refuse it.
  auto len65 = makeProbe(kProbePing, kSID, std::string(65, 'x'), kKey);
  ASSERT_EQ(len65.size(), 95u);
  struct Case {
    const char* name;
    std::vector<uint8_t> datagram;
  };
  // The cases reach the parser's tests in turn: too short, wrong magic, then a length that
  // disagrees with n. With n changed to 17 the parser expects 47 bytes and with 15 it expects 45,
  // while the datagram still has 46.
  std::vector<Case> cases = {
      {"29 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 29)},
      {"29 bytes of nothing", std::vector<uint8_t>(29, 0)},
      {"empty", {}},
      {"bad magic", edit([](auto& b) { b[0] = 0x1F; })},
      {"bad magic letter", edit([](auto& b) { b[3] = 'r'; })},
      {"one byte too long", edit([](auto& b) { b.push_back(0); })},
      {"one byte too short", edit([](auto& b) { b.pop_back(); })},
      {"length byte one more", edit([](auto& b) { b[13] = 17; })},
      {"length byte one less", edit([](auto& b) { b[13] = 15; })},
      {"length byte 65", len65},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parseProbe(c.datagram));
  }
}

TEST(PunchProbe, TagRejections) {
  auto good = makeProbe(kProbePing, kSID, kDevice, kKey);
  struct Case {
    const char* name;
    std::vector<uint8_t> datagram;
    std::vector<uint8_t> key;
  };
  // Flips one bit and keeps the size, so the damage must be caught by the tag.
  auto flipped = [&](size_t i) {
    auto b = good;
    b[i] ^= 0x01;
    return b;
  };
  // Offsets in the 46-byte probe: 4 is the kind, 5 the first session ID byte, 20 lies inside the
  // device ID (14 to 29), and 30 and 45 are the ends of the tag. None of them touches the magic or
  // the length byte.
  std::vector<Case> cases = {
      {"another key", makeProbe(kProbePing, kSID, kDevice, bytes("0123456789abcdefghijklmX")),
       kKey},
      {"checked with another key", good, bytes("another key of 24 bytes!")},
      {"last byte flipped", flipped(45), kKey},
      {"first tag byte flipped", flipped(30), kKey},
      {"kind flipped", flipped(4), kKey},
      {"session ID flipped", flipped(5), kKey},
      {"device ID flipped", flipped(20), kKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = parseProbe(c.datagram);
    // Parsing must succeed first, or the case would not show that the tag is what fails.
    ASSERT_TRUE(p);
    EXPECT_FALSE(probeTagOK(*p, c.key));
  }
}

TEST(PunchProbe, SessionIDText) {
  EXPECT_EQ(sidText(kSID), "0123456789abcdef");
  struct Case {
    const char* text;
    std::optional<SessionID> want;
  };
  // Upper-case digits name the same ID, while 15 or 17 digits, a non-hexadecimal letter or a
  // trailing space name none.
  std::vector<Case> cases = {
      {"0123456789abcdef", kSID},
      {"0123456789ABCDEF", kSID},
      {"0123456789abcde", std::nullopt},
      {"0123456789abcdef0", std::nullopt},
      {"0123456789abcdeg", std::nullopt},
      {"0123456789abcde ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseSID(c.text), c.want);
  }
  auto [a, aText] = randSID();
  auto [b, bText] = randSID();
  EXPECT_EQ(aText, sidText(a));
  EXPECT_EQ(aText.size(), 16u);
  // Two random 8-byte IDs are equal with a chance of 1 in 2^64, so a match here points to a broken
  // source.
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace qmr
