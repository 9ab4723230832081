/*
 * Checks the encoders against known pairs of bytes and text, decoding the base64 texts back to the
 * input, then feeds both decoders malformed text. For refused text the error code and the full
 * message are compared, so the reported byte position is part of what the tests hold fixed. Each
 * test walks a table, and a trace names the row that failed.
 */
#include "core/account/encoding.h"

#include <gtest/gtest.h>

namespace qmr {
namespace {

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Encoding, EncodersMatchTheStandardVectors) {
  // RFC 4648 section 10.
  struct Case {
    // Lengths 0 to 6 reach every base64 remainder and every base32 one. The last row needs indexes
    // 62 and 63, where the two base64 alphabets differ.
    std::string_view in, b32, b64, b64url;
  } cases[] = {
      {"", "", "", ""},
      {"f", "my", "Zg==", "Zg"},
      {"fo", "mzxq", "Zm8=", "Zm8"},
      {"foo", "mzxw6", "Zm9v", "Zm9v"},
      {"foob", "mzxw6yq", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "mzxw6ytb", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "mzxw6ytboi", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xfe", "7p774", "+//+", "-__-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto in = bytes(c.in);
    EXPECT_EQ(base32LowerNoPad(in), c.b32);
    EXPECT_EQ(base64Std(in), c.b64);
    EXPECT_EQ(base64UrlNoPad(in), c.b64url);
    auto std = decodeBase64Std(c.b64);
    ASSERT_TRUE(std) << std.error().text();
    EXPECT_EQ(*std, in);
    auto url = decodeBase64UrlNoPad(c.b64url);
    ASSERT_TRUE(url) << url.error().text();
    EXPECT_EQ(*url, in);
  }
  // The length is given because the text starts with a zero byte, at which a plain literal would
  // end.
  EXPECT_EQ(hexLower(bytes(std::string_view("\x00\x9f\xff", 3))), "009fff");
}

// "Zm9=" passes the padding check, with three characters and one "=", and fails later: the third
// character leaves bits 01 over.
TEST(Encoding, StandardDecoderAcceptsOnlyTheCanonicalPaddedForm) {
  struct Case {
    std::string_view in;
    std::string_view error;
  } cases[] = {
      {"Zm9vYg", "illegal base64 data at input byte 6"},      // padding missing
      {"Zm9vYg=", "illegal base64 data at input byte 7"},     // padding short
      {"Zm9vYg==\n", "illegal base64 data at input byte 8"},  // nothing trimmed
      {" Zm9vYg==", "illegal base64 data at input byte 0"},
      {"Zm9v\nYg==", "illegal base64 data at input byte 4"},
      {"Zm9 vYg==", "illegal base64 data at input byte 3"},  // no whitespace skipped
      {"Zm9vYg=\n", "illegal base64 data at input byte 7"},
      {"-__-", "illegal base64 data at input byte 0"},      // URL alphabet
      {"Zm9vYh==", "illegal base64 data at input byte 5"},  // stray low bits
      {"Zm9=", "illegal base64 data at input byte 2"},      // "Zm9" leaves bits set
      {"Zg=a", "illegal base64 data at input byte 3"},      // padding in the middle
      {"Z===", "illegal base64 data at input byte 1"},
      {"====", "illegal base64 data at input byte 0"},
      {"Zm9vYg===", "illegal base64 data at input byte 8"},
      {"Zm9vY", "illegal base64 data at input byte 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = decodeBase64Std(c.in);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, Code::Invalid);
    EXPECT_EQ(got.error().text(), c.error);
  }
}

// The length check comes first here, so "Zm9vY" is reported at its last character, 4, while the
// padded decoder names 5, where the next character should be.
TEST(Encoding, UrlDecoderAcceptsOnlyTheCanonicalUnpaddedForm) {
  struct Case {
    std::string_view in;
    std::string_view error;
  } cases[] = {
      {"Zg==", "illegal base64 data at input byte 2"},   // padded
      {"+//+", "illegal base64 data at input byte 0"},   // standard alphabet
      {"Zm9vY", "illegal base64 data at input byte 4"},  // one character cannot end a byte
      {"Zh", "illegal base64 data at input byte 1"},     // stray low bits
      {"Zm9v\n", "illegal base64 data at input byte 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = decodeBase64UrlNoPad(c.in);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, Code::Invalid);
    EXPECT_EQ(got.error().text(), c.error);
  }
}

}  // namespace
}  // namespace qmr
