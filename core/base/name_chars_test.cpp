/*
 * Pins down which characters count as hidden and what text looks like once they are dropped. The
 * first test asks about single code points, the second about whole UTF-8 strings, including one
 * with an invalid byte.
 */
#include "core/base/name_chars.h"

#include <gtest/gtest.h>

#include <string>

namespace qmr {
namespace {

TEST(NameCharsTest, HidesControlFormatAndSeparatorCharacters) {
  struct Case {
    char32_t c;
    bool hidden;
    const char* what;
  };
  // The rows sit close to the borders of the rule: U+200B is hidden while its neighbours U+200C
  // and U+200D are not, and the line separator is hidden while ordinary and no-break spaces stay.
  const Case cases[] = {
      {U'\0', true, "NUL"},
      {U'\t', true, "tab"},
      {U'\n', true, "line feed"},
      {0x1B, true, "escape"},
      {0x7F, true, "delete"},
      {0x85, true, "next line (C1)"},
      {0x9F, true, "last C1 control"},
      {0xAD, true, "soft hyphen"},
      {0x061C, true, "Arabic letter mark"},
      {0x200B, true, "zero-width space"},
      {0x200E, true, "left-to-right mark"},
      {0x200F, true, "right-to-left mark"},
      {0x202A, true, "left-to-right embedding"},
      {0x202E, true, "right-to-left override"},
      {0x2066, true, "left-to-right isolate"},
      {0x2069, true, "pop directional isolate"},
      {0x2028, true, "line separator"},
      {0x2029, true, "paragraph separator"},
      {0xFEFF, true, "byte-order mark"},
      {0xFFF9, true, "interlinear annotation anchor"},
      {0xE0001, true, "language tag"},
      {U' ', false, "space"},
      {U'A', false, "letter"},
      {0xA0, false, "no-break space"},
      {0x3000, false, "ideographic space"},
      {0x200C, false, "zero-width non-joiner (Persian words)"},
      {0x200D, false, "zero-width joiner (emoji sequences)"},
      {0x0301, false, "combining acute accent"},
      {0x05D0, false, "Hebrew letter"},
      {0x1F4BB, false, "emoji"},
      {0xFFFD, false, "replacement character"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hiddenChar(c.c), c.hidden) << c.what;
  }
}

TEST(NameCharsTest, WithoutHiddenCharsKeepsTheRest) {
  std::string persian = "\xD9\x84\xD9\xBE\xE2\x80\x8C\xD8\xAA\xD8\xA7\xD9\xBE";  // with U+200C
  EXPECT_EQ(withoutHiddenChars(persian), persian);
  EXPECT_EQ(withoutHiddenChars("Ann\xE2\x80\xAEtxt.exe"), "Anntxt.exe");
  // The literal is split because a hex escape swallows every hex digit after it: written together,
  // the letter c would become part of the escape before it.
  EXPECT_EQ(withoutHiddenChars("a\tb\xE2\x80\xA8"
                               "c\xC2\x85"),
            "abc");
  // The invalid byte is replaced, not dropped, since U+FFFD is itself a visible character.
  EXPECT_EQ(withoutHiddenChars("\xFF"), "\xEF\xBF\xBD");  // an invalid byte reads as U+FFFD
  EXPECT_EQ(withoutHiddenChars(""), "");
}

}  // namespace
}  // namespace qmr
