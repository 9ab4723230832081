/*
 * Checks the UTF-8 functions against tables of raw bytes and wanted results. The decoding table
 * serves nextChar, validUtf8 and toValidUtf8 together, so the three cannot disagree about which
 * bytes are valid. The shortening tests compare the text and then its size with the limit, and the
 * last test runs whole log lines through oneShortLine.
 */
#include "core/base/utf8.h"

#include <gtest/gtest.h>

#include <vector>

namespace qmr {
namespace {

using namespace std::string_literals;

const std::string kFFFD = "\xEF\xBF\xBD";

TEST(Utf8Test, DecodesAndReplacesByteByByte) {
  struct Case {
    std::string in;
    std::vector<char32_t> want;
  };
  // The s suffix keeps the NUL, at which a plain literal would end. "\x80" and "a" are separate
  // literals because a hex escape takes in every hex digit after it, and "a" is one.
  const Case cases[] = {
      {"", {}},
      {"a\0"s, {'a', 0}},
      {"\xC3\xA9", {0xE9}},
      {"\xE2\x82\xAC", {0x20AC}},
      {"\xF0\x9F\x98\x80", {0x1F600}},
      {"\xF4\x8F\xBF\xBF", {0x10FFFF}},
      {"\xff", {0xFFFD}},
      {"\xC3", {0xFFFD}},              // cut short
      {"\xE2\x82", {0xFFFD, 0xFFFD}},  // each stray byte counts once
      {"\xE2\x82x", {0xFFFD, 0xFFFD, 'x'}},
      {"\xC0\x80", {0xFFFD, 0xFFFD}},                          // overlong NUL
      {"\xE0\x80\xAF", {0xFFFD, 0xFFFD, 0xFFFD}},              // overlong "/"
      {"\xED\xA0\x80", {0xFFFD, 0xFFFD, 0xFFFD}},              // surrogate
      {"\xF4\x90\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},  // above U+10FFFF
      {"\xF5\x80", {0xFFFD, 0xFFFD}},
      {"\x80"
       "a",
       {0xFFFD, 'a'}},
  };
  for (const auto& c : cases) {
    std::vector<char32_t> got;
    for (size_t pos = 0; pos < c.in.size();) got.push_back(nextChar(c.in, pos));
    EXPECT_EQ(got, c.want) << c.in;
    // Holds only while no row contains a valid EF BF BD, which decodes to U+FFFD too and would be
    // expected invalid here.
    bool valid = std::find(c.want.begin(), c.want.end(), char32_t(0xFFFD)) == c.want.end();
    EXPECT_EQ(validUtf8(c.in), valid) << c.in;
    std::string encoded;
    // Encoding the wanted characters gives the repaired text: a lone C3 becomes EF BF BD, and
    // valid input comes back unchanged.
    for (char32_t ch : c.want) appendChar(encoded, ch);
    EXPECT_EQ(toValidUtf8(c.in), encoded) << c.in;
  }
}

TEST(Utf8Test, AppendRefusesWhatIsNoCharacter) {
  std::string out;
  // The first surrogate and the first value above the range, one for each half of appendChar's
  // check.
  appendChar(out, 0xD800);
  appendChar(out, 0x110000);
  EXPECT_EQ(out, kFFFD + kFFFD);
}

TEST(Utf8Test, CutNeverSplitsACharacter) {
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  };
  // In "ab€" the euro sign fills bytes 2 to 4, so a limit of 4 falls back to 2 and a limit of 5
  // keeps it. In the last row E2 82 is cut short, so each byte is its own unit and the cut may
  // fall between them.
  const Case cases[] = {
      {"abc", 3, "abc"},
      {"abc", 2, "ab"},
      {"abc", 0, ""},
      {"a\xC3\xA9", 2, "a"},
      {"a\xC3\xA9", 3, "a\xC3\xA9"},
      {"ab\xE2\x82\xAC", 4, "ab"},
      {"ab\xE2\x82\xAC"
       "c",
       5, "ab\xE2\x82\xAC"},
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 7, "\xF0\x9F\x98\x80"},
      {"a\xff\xfe"
       "b",
       2, "a\xff"},  // invalid bytes are units of their own
      {"a\xE2\x82", 2, "a\xE2"},
  };
  for (const auto& c : cases) EXPECT_EQ(cutUtf8(c.in, c.max), c.want) << c.in << " " << c.max;
}

TEST(Utf8Test, ShortenMarksACutAndStaysWithinTheLimit) {
  const std::string mark = "\xE2\x80\xA6";
  const std::string euro = "\xE2\x82\xAC";
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  };
  // The mark takes 3 bytes of the limit, so "ab€cd" with limit 6 has 3 left for text; the euro
  // sign would end at 5, and the result is 5 bytes, below the limit.
  const Case cases[] = {
      {"", 3, ""},
      {"abcdef", 6, "abcdef"},  // fits: unchanged, no mark
      {"abcdefg", 6, "abc" + mark},
      {"abcdefg", 3, mark},
      {"ab" + euro + "cd", 6, "ab" + mark},  // the euro sign would not fit whole
      {"ab" + euro + "cd", 7, "ab" + euro + "cd"},
      {"ab" + euro + "cde", 7, "ab" + mark},
      {"ab" + euro + "cdef", 8, "ab" + euro + mark},
      {"abc" + euro + "cd", 7, "abc" + mark},
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 7, "\xF0\x9F\x98\x80" + mark},
  };
  for (const auto& c : cases) {
    std::string got = shortenUtf8(c.in, c.max);
    EXPECT_EQ(got, c.want) << c.in << " " << c.max;
    // Guards the table as well: a wanted text longer than its limit would pass the comparison
    // above.
    EXPECT_LE(got.size(), c.max) << c.in;
  }
}

TEST(Utf8Test, ShortenInTheMiddleKeepsBothEndsAtCharacters) {
  const std::string mark = "\xE2\x80\xA6";
  const std::string euro = "\xE2\x82\xAC";
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  };
  // With three euro signs and limit 8, room is 5 and the head may take 2 bytes, so it is empty.
  // The tail may start at 4, inside the second sign, and moves on to 6.
  const Case cases[] = {
      {"", 3, ""},
      {"abcdef", 6, "abcdef"},            // fits: unchanged, no mark
      {"abcdefg", 6, "a" + mark + "fg"},  // 3 bytes of room: 1 before the mark, 2 after
      {"abcdefg", 3, mark},
      {"abcdefgh", 7, "ab" + mark + "gh"},
      // A character that would cross either cut is left out whole.
      {"ab" + euro + "cd" + euro + "ef", 9, "ab" + mark + "ef"},
      {"ab" + euro + "cd" + euro + "ef", 10, "ab" + mark + euro + "ef"},
      {euro + euro + euro, 8, mark + euro},
      // An invalid byte is a unit of its own.
      {std::string("a\xFF") + "bcdefg\xFF", 8, "a\xFF" + mark + "fg\xFF"},
      {"path/to/a/deep/file: the cause", 20, "path/to/" + mark + "the cause"},
  };
  for (const auto& c : cases) {
    std::string got = shortenMiddleUtf8(c.in, c.max);
    EXPECT_EQ(got, c.want) << c.in << " " << c.max;
    EXPECT_LE(got.size(), c.max) << c.in;
  }
}

TEST(Utf8Test, LoggedErrorsStayOneShortLine) {
  constexpr size_t kMax = 300;
  EXPECT_EQ(oneShortLine("not reachable from here", kMax), "not reachable from here");
  // Each control byte becomes its own blank, so "\r\t" leaves two.
  EXPECT_EQ(oneShortLine("two\nlines\r\tand a bell\a", kMax), "two lines  and a bell ");
  std::string huge(3 << 20, 'x');
  // Placed within the part that is kept, so the newline must be replaced and not merely cut off.
  huge[10] = '\n';
  std::string got = oneShortLine(huge, kMax);
  EXPECT_EQ(got.size(), kMax);
  EXPECT_EQ(got.find('\n'), std::string::npos);
  EXPECT_TRUE(got.ends_with("\xE2\x80\xA6"));
  // A cut never splits a character.
  std::string wide;
  // 400 bytes, of which oneShortLine copies 301 and so splits the 151st character. The text may
  // take 297 bytes, an odd number, so the cut falls back to 296 and the result is 299 bytes.
  for (int i = 0; i < 200; i++) wide += "\xC3\xA9";
  EXPECT_TRUE(validUtf8(oneShortLine(wide, kMax)));
}

}  // namespace
}  // namespace qmr
