#include "app/ui/pages/account_rules.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace qmr::app {
namespace {

using namespace AccountRules;

TEST(AccountRules, ProviderNameWithAndWithoutACaptureTool) {
  struct Case {
    std::optional<QString> provider;
    QString normal, capturing;
  };
  const std::vector<Case> cases = {
      {"google", "Google", "Google"},
      {"apple", "Apple", "Apple"},
      {"microsoft", "Microsoft", "Microsoft"},
      {"email", "email", "email"},
      {"test", "a test account", "email"},
      {"Google", "a test account", "email"},  // case-sensitive
      {"", "a test account", "email"},
      {std::nullopt, "a test account", "email"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider.value_or("(none)").toStdString());
    EXPECT_EQ(providerName(c.provider, false), c.normal);
    EXPECT_EQ(providerName(c.provider, true), c.capturing);
  }
}

TEST(AccountRules, Initials) {
  const std::pair<QString, QString> cases[] = {
      {"red fox", "RF"},
      {"red", "R"},
      {"red fox jumps", "RF"},
      {"red-fox", "R"},  // a hyphen does not separate
      {"", "?"},
      {"  . @ ..@", "?"},
      {"ann.lee@example.com", "A"},  // an at sign: one letter, of the first piece
      {"@example.com", "E"},
      {"éric lee", "ÉL"},
      {"ßa bob", "SS"},  // full case mapping; nothing of the second piece
      {"ß@x.org", "S"},
      {"e\u0301mile zola", "E\u0301Z"},  // a combining accent stays with its letter
      {"\U0001F600 smile", "\U0001F600S"},
      {"  ann   lee  ", "AL"},
      {"ann\tlee", "A"},  // a tab is not a separator
  };
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(name.toStdString());
    EXPECT_EQ(initials(name), want);
  }
}

TEST(AccountRules, CanSave) {
  struct Case {
    QString name, saved;
    bool can;
  };
  const std::vector<Case> cases = {
      {"Studio PC", "Studio PC", false},
      {"  Studio PC\t", "Studio PC", false},
      {"  Studio PC!", "Studio PC", true},
      {"Studio", "Studio PC", true},
      {"   ", "Studio PC", false},
      {"\t\t", "", false},
      {"", "", false},
      {"\nStudio", "Studio", true},         // a line break is not trimmed: the core refuses it
      {"Studio", " Studio", true},          // the saved name is compared untrimmed
      {QString(65, u'x'), "Studio", true},  // length is the core's to check
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((c.name + " | " + c.saved).toStdString());
    EXPECT_EQ(canSave(c.name, c.saved), c.can);
  }
}

}  // namespace
}  // namespace qmr::app
