/*
 * Checks the sign-in rules without any widget, mostly as tables: each row gives an input and the
 * expected result, and one loop runs them all. Where several rules could apply, rows that break
 * two at once fix which one wins. The texts with combining marks and emoji separate user-perceived
 * characters from UTF-16 units, which plain letters could not do.
 */
#include "app/ui/sign_in/welcome_rules.h"

#include <gtest/gtest.h>

#include "app/model/sample_account.h"

namespace qmr::app {
namespace {

using Mode = WelcomeState::Mode;
using Step = WelcomeState::Step;

// Besides the four words, the table has near misses: "Password" and "email " show that neither
// letter case nor blanks are forgiven, and the empty value is set, unlike the unset one, but still
// matches no word.
TEST(WelcomeRules, ThePresetIsOneOfFourWordsComparedExactly) {
  struct Case {
    const char* name;
    std::optional<QString> value;
    Step step;
    Mode mode;
    bool codeSent;
    QString email;
  };
  const Case cases[] = {
      {"unset", std::nullopt, Step::Choose, Mode::Code, false, ""},
      {"email", "email", Step::Email, Mode::Code, false, ""},
      {"code", "code", Step::Email, Mode::Code, true, kSampleEmail},
      {"password", "password", Step::Email, Mode::Password, false, kSampleEmail},
      {"reset", "reset", Step::Email, Mode::Reset, true, kSampleEmail},
      {"other letter case", "Password", Step::Choose, Mode::Code, false, ""},
      {"a blank after it", "email ", Step::Choose, Mode::Code, false, ""},
      {"empty", "", Step::Choose, Mode::Code, false, ""},
      {"another word", "choose", Step::Choose, Mode::Code, false, ""},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, since the rows share the same expectations.
    SCOPED_TRACE(c.name);
    WelcomeState s = presetState(c.value);
    EXPECT_EQ(s.step, c.step);
    EXPECT_EQ(s.mode, c.mode);
    EXPECT_EQ(s.codeSent, c.codeSent);
    EXPECT_EQ(s.email, c.email);
    // Nothing else is touched.
    EXPECT_EQ(s.password, "");
    EXPECT_EQ(s.code, "");
    EXPECT_FALSE(s.busy);
    EXPECT_FALSE(s.error.has_value());
    EXPECT_FALSE(s.lastURL.has_value());
  }
  // Pins the sample address itself; the rows above compare against the constant and would follow
  // any change to it.
  EXPECT_EQ(kSampleEmail, "demo@example.com");
}

// Each "e" with U+0301 is two UTF-16 units and stays so, because QString does not compose them:
// size() is 12 where the count is 6.
TEST(WelcomeRules, LengthsCountGraphemeClusters) {
  QString combining;
  for (int i = 0; i < 6; i++) combining += QStringLiteral("e\u0301");
  EXPECT_EQ(combining.size(), 12);
  EXPECT_EQ(graphemeCount(combining), 6);
  // Each thumb is a base emoji and a skin tone modifier, four UTF-16 units in all, yet counts one.
  EXPECT_EQ(graphemeCount(QString::fromUtf8("👍🏽👍🏽")), 2);  // emoji with skin tone
  EXPECT_EQ(graphemeCount(QString::fromUtf8("🇩🇪")), 1);                // a flag: two code points
  EXPECT_EQ(graphemeCount(""), 0);
  EXPECT_EQ(graphemeCount("123456"), 6);
}

TEST(WelcomeRules, TheMainButtonSaysSignInOnlyWithAPasswordOrASentCode) {
  struct Case {
    Mode mode;
    bool codeSent;
    const char* title;
  };
  // All six pairs of the three modes and the two values of codeSent. Only code and reset mode
  // without a sent code give "Send Code".
  const Case cases[] = {
      {Mode::Code, false, "Send Code"},   {Mode::Code, true, "Sign In"},
      {Mode::Password, false, "Sign In"}, {Mode::Password, true, "Sign In"},
      {Mode::Reset, false, "Send Code"},  {Mode::Reset, true, "Sign In"},
  };
  for (const auto& c : cases) {
    WelcomeState s;
    s.mode = c.mode;
    s.codeSent = c.codeSent;
    EXPECT_EQ(goTitle(s), c.title);
  }
}

// The rows with two faults fix the order: an empty address wins over a bad code or an empty
// password, and a bad code wins over a short new password.
TEST(WelcomeRules, TheChecksRunInOrderAndStopAtTheFirst) {
  const QString noAddress = "Enter your email address.";
  const QString badCode = "Enter the 6-digit code from the email.";
  const QString noPassword = "Enter your password.";
  const QString shortPassword = "Use a password of at least 8 characters.";
  QString sixCombining;
  for (int i = 0; i < 6; i++) sixCombining += QStringLiteral("e\u0301");
  // Seven clusters in 14 units: a check on size() would accept it as a password of 8 or more,
  // while the count of 7 must refuse it.
  QString sevenCombining = sixCombining + QStringLiteral("a\u0308");
  struct Case {
    const char* name;
    Mode mode;
    bool codeSent;
    QString e, c, p;
    std::optional<QString> problem;
  };
  // The code is checked for length alone, so "12a456" passes. A single blank passes as a password
  // because passwords are not trimmed.
  const Case cases[] = {
      {"no address before a bad code", Mode::Code, true, "", "1", "", noAddress},
      {"no address before no password", Mode::Password, false, "", "", "", noAddress},
      {"5-character code", Mode::Code, true, "a@b", "12345", "", badCode},
      {"7-character code", Mode::Code, true, "a@b", "1234567", "", badCode},
      {"6-character code", Mode::Code, true, "a@b", "123456", "", std::nullopt},
      {"a letter in the code passes", Mode::Code, true, "a@b", "12a456", "", std::nullopt},
      {"6 graphemes as code", Mode::Code, true, "a@b", sixCombining, "", std::nullopt},
      {"empty password", Mode::Password, false, "a@b", "", "", noPassword},
      {"one blank as password", Mode::Password, false, "a@b", "", " ", std::nullopt},
      {"reset: 7 characters", Mode::Reset, true, "a@b", "123456", "1234567", shortPassword},
      {"reset: 8 characters", Mode::Reset, true, "a@b", "123456", "12345678", std::nullopt},
      {"reset: 7 graphemes in 14 units", Mode::Reset, true, "a@b", "123456", sevenCombining,
       shortPassword},
      {"reset: bad code and short password", Mode::Reset, true, "a@b", "1", "1", badCode},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WelcomeState s;
    s.mode = c.mode;
    s.codeSent = c.codeSent;
    EXPECT_EQ(fieldProblem(s, c.e, c.c, c.p), c.problem);
  }
}

// Starts from values that differ from the defaults, so a field that the switch forgot to clear
// would show. The address keeps its leading blank, which shows that the switch does not trim it,
// and busy stays true.
TEST(WelcomeRules, SwitchingModeClearsWhatBelongedToTheOldOne) {
  WelcomeState s;
  s.step = Step::Email;
  s.mode = Mode::Reset;
  s.codeSent = true;
  s.email = " ann@example.com";
  s.password = "secret";
  s.code = "123456";
  s.error = "Enter your password.";
  s.busy = true;
  switchMode(s, Mode::Password);
  EXPECT_EQ(s.mode, Mode::Password);
  EXPECT_FALSE(s.codeSent);
  EXPECT_EQ(s.code, "");
  EXPECT_EQ(s.password, "");
  EXPECT_FALSE(s.error.has_value());
  EXPECT_EQ(s.email, " ann@example.com");
  EXPECT_EQ(s.step, Step::Email);
  EXPECT_TRUE(s.busy);
}

// An own message that is present but empty must come back as "", which is not equal to no message.
// The last row would fail if the rule tested for empty text instead of for presence.
TEST(WelcomeRules, TheChoiceShowsItsOwnErrorFirstEvenAnEmptyOne) {
  struct Case {
    const char* name;
    std::optional<QString> own;
    std::optional<QString> signInError;
    std::optional<QString> shown;
  };
  const Case cases[] = {
      {"neither", std::nullopt, std::nullopt, std::nullopt},
      {"the core's only", std::nullopt, "state mismatch", "state mismatch"},
      {"own only", "not started", std::nullopt, "not started"},
      {"both: own", "not started", "state mismatch", "not started"},
      {"own empty hides the core's", "", "state mismatch", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WelcomeState s;
    s.error = c.own;
    EXPECT_EQ(choiceError(s, c.signInError), c.shown);
  }
}

TEST(WelcomeRules, AnErrorLineShowsTheStartOfAHugeMessage) {
  EXPECT_EQ(shownError("No connection."), "No connection.");
  // Exactly at the limit, so it comes back unchanged. One more letter is cut off again and
  // replaced by the ellipsis, which makes that result 4001 units long.
  QString exact(kLongestShownError, u'x');
  EXPECT_EQ(shownError(exact), exact);
  QString longer = exact + "y";
  EXPECT_EQ(shownError(longer), exact + QChar(0x2026));
  // Never between a letter and its combining mark, nor inside a surrogate pair.
  QString marks = QString(kLongestShownError - 1, u'x') + QStringLiteral("e\u0301") + "tail";
  // The "e" is unit 3999, counted from 0, and its mark is unit 4000, so a cut at 4000 would split
  // them. The whole cluster is dropped and 3999 letters remain.
  EXPECT_EQ(shownError(marks), QString(kLongestShownError - 1, u'x') + QChar(0x2026));
  // Here the two halves of the surrogate pair sit at units 3999 and 4000; cutting at the limit
  // would leave half a character.
  QString emoji = QString(kLongestShownError - 1, u'x') + QString::fromUtf8("😀") + "tail";
  EXPECT_EQ(shownError(emoji), QString(kLongestShownError - 1, u'x') + QChar(0x2026));
}

TEST(WelcomeRules, ProviderButtonsKeepTheCoresOrderAndKnowThreeLogos) {
  using B = ProviderButton;
  // The order is deliberately not alphabetical, so sorting would be noticed. "okta" stands for an
  // id without a logo, and the markup in its name must reach the title unchanged.
  QList<Snapshot::Provider> providers = {{"microsoft", "Microsoft"},
                                         {"apple", "Apple"},
                                         {"okta", "Okta <b>&amp;</b>"},
                                         {"google", "Google"}};
  QList<B> want = {
      {"microsoft", "Continue with Microsoft", B::Kind::Browser, B::Logo::Microsoft},
      {"apple", "Continue with Apple", B::Kind::Apple, B::Logo::None},
      {"okta", "Continue with Okta <b>&amp;</b>", B::Kind::Browser, B::Logo::None},
      {"google", "Continue with Google", B::Kind::Browser, B::Logo::Google},
  };
  // Compares id, title, kind and logo of each entry, as ProviderButton's equality is memberwise.
  EXPECT_EQ(providerButtons(providers), want);
  EXPECT_TRUE(providerButtons({}).isEmpty());
  // Exact ids only.
  EXPECT_EQ(providerButtons({{"Google", "G"}})[0].logo, B::Logo::None);
  EXPECT_EQ(providerButtons({{"Apple", "A"}})[0].kind, B::Kind::Browser);
}

TEST(WelcomeRules, OnlyStrictHttpAndHttpsAddressesGoToTheBrowser) {
  struct Case {
    QString text;
    bool opens;
  };
  const Case cases[] = {
      {"http://127.0.0.1:5000/oidc/authorize?client_id=a&state=b", true},
      {"https://accounts.example.com/authorize?x=1", true},
      {"HTTPS://accounts.example.com/", true},
      {"", false},
      {"not a url", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"mailto:ann@example.com", false},
      {"ftp://example.com/", false},
      {"x-scheme-handler://run", false},
      {"http://", false},
      {"http:///path", false},
      {"/oidc/authorize", false},
      {"http://exa mple.com/", false},
      {"http://example.com/%zz", false},
  };
  for (const auto& c : cases) {
    // Prints the address on failure, since these rows have no name of their own.
    EXPECT_EQ(browserUrl(c.text).has_value(), c.opens) << c.text.toStdString();
  }
}

}  // namespace
}  // namespace qmr::app
