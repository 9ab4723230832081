#include "app/model/trim_blanks.h"

#include <gtest/gtest.h>

#include <utility>

namespace qmr::app {
namespace {

// Named after the two pages that trim: the sign-in screen's fields and the Account page's name.
TEST(WelcomeRules, TrimmingTakesSpaceSeparatorsAndTabsOnly) {
  struct Case {
    QString in;
    QString out;
  };
  const Case cases[] = {
      {"  ann@example.com ", "ann@example.com"},
      {"\tann\t", "ann"},
      {QString::fromUtf8("\u00a0\u2003ann\u3000\u202f"), "ann"},  // Zs: no-break, em, ideographic
      {"\nann\n", "\nann\n"},                                     // line breaks stay
      {"\vann\f", "\vann\f"},                                     // VT and FF stay
      {QString::fromUtf8("\u2028ann"), QString::fromUtf8("\u2028ann")},  // Zl is not Zs
      {" a b ", "a b"},
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trimBlanks(c.in), c.out) << c.in.toStdString();
  }
}

TEST(AccountRules, TrimBlanksTakesSpaceSeparatorsAndTabsOnly) {
  const std::pair<QString, QString> cases[] = {
      {"  Studio  ", "Studio"},
      {"\tStudio\t", "Studio"},
      {"\u00A0Studio\u3000", "Studio"},  // no-break and ideographic spaces
      {"\u2003\u202FStudio\u205F", "Studio"},
      {"\nStudio\n", "\nStudio\n"},  // line breaks stay
      {" Stu dio ", "Stu dio"},
      {" \t ", ""},
      {"\u200BStudio", "\u200BStudio"},  // zero width space is not Zs
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in.toStdString());
    EXPECT_EQ(trimBlanks(in), want);
  }
}

}  // namespace
}  // namespace qmr::app
