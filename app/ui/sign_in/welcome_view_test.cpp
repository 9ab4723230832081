// The sign-in screen over a scripted core: what it shows for each snapshot and state, the
// checks it makes before calling the core (a spy on the core's calls shows none is made), and
// its busy state. The real sign-ins are in welcome_signin_test.cpp.
#include "app/ui/sign_in/welcome_view.h"

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <memory>
#include <string>

#include "app/model/app_model.h"
#include "app/model/platform_words.h"
#include "app/model/sample_account.h"
#include "app/ui/main_window.h"
#include "app/ui/recording_targets.h"
#include "app/ui/root_view.h"
#include "app/ui/sign_in/apple_button.h"
#include "app/ui/sign_in/email_form.h"
#include "app/ui/sign_in/google_logo.h"
#include "app/ui/sign_in/microsoft_logo.h"
#include "app/ui/widgets/plain_label.h"
#include "app/ui/widgets/spinner.h"
#include "app/ui/window_opener.h"
#include "tests/support/fake_apple_authorizer.h"
#include "tests/support/fake_core.h"
#include "tests/support/qt_await.h"
#include "tests/support/scoped_env.h"
#include "tests/support/url_catcher.h"

namespace qmr::app {
namespace {

using Vars = std::vector<std::pair<std::string, std::optional<std::string>>>;

using Mode = WelcomeState::Mode;
using Step = WelcomeState::Step;
using Screen = WelcomeView::Screen;

// The reply of a call that worked and returned nothing. Tests script it where only success matters
// to the page.
constexpr char kOk[] = R"({"ok":true,"result":null})";

// Builds a failed reply. `text` goes into the JSON as it is, so it must hold no bare quote or
// backslash. An apostrophe, as in "you're online", is fine.
std::string failure(const std::string& text) { return R"({"ok":false,"error":")" + text + R"("})"; }

// A signed-out snapshot; `extra` adds fields ("\"removed\":true" replaces the default).
std::string snapshot(const std::string& extra = "", bool removed = false) {
  // `extra` must be bare JSON members without outer braces, such as `"signing_in":"Okta"`. The
  // comma is added only when there is something to add, since a trailing comma would make the
  // reply invalid JSON.
  return std::string(R"({"ok":true,"result":{"signed_in":false,"removed":)") +
         (removed ? "true" : "false") +
         R"(,"device_id":"D","device_name":"N","service":{"connected":false},)"
         R"("recovered":0,"network":{})" +
         (extra.empty() ? "" : "," + extra) + "}}";
}

// Four providers, and the order counts: tests expect these positions in the button list. "okta"
// stands for a provider with neither a logo nor a button class of its own. The text has no braces
// and no trailing comma, so a test can append more members to it, beginning with a comma.
const std::string kThreeProviders =
    R"("providers":[{"id":"google","name":"Google"},{"id":"apple","name":"Apple"},)"
    R"({"id":"microsoft","name":"Microsoft"},{"id":"okta","name":"Okta"}])";

// Gives each test its own scripted core, a model running on it and at most one page. A test sets
// the replies first, then opens the page or refreshes the model, then drives the page through its
// buttons and fields and reads back its state, its labels and the calls the core received.
class WelcomeViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must be scripted before the model starts, so that the first snapshot already lists the
    // providers and open() shows their buttons.
    fake.reply("snapshot", snapshot(kThreeProviders));
    fake.instantWaits(false);
    model.start();
  }
  void TearDown() override {
    // The page holds references to the model and the authorizer, so it goes before the model is
    // stopped.
    page.reset();
    fake.signal();
    model.stop();
  }

  // Builds a page and replaces any earlier one, which is how the loops below get fresh state for
  // each case. QMR_WELCOME is read during construction, so a ScopedEnv must be set before this
  // call. The page has to be shown, because isVisible() is false for everything inside a window
  // that is not.
  WelcomeView& open() {
    page = std::make_unique<WelcomeView>(model, apple);
    page->resize(680, 700);
    page->show();
    return *page;
  }
  // Scripts the next snapshot and makes the model read it at once. Tests look at the page straight
  // after this without waiting, so the page has to follow the model's refresh within the call.
  void snap(const std::string& reply) {
    fake.reply("snapshot", reply);
    model.refresh();
  }
  // Looks up a child of the current page by object name and type. Gives null when there is none,
  // or when the child is of another type. A page must be open.
  template <class W = QWidget>
  W* find(const QString& name) {
    return page->findChild<W*>(name);
  }
  QPushButton* button(const QString& name) { return find<QPushButton>(name); }
  // isVisible() also takes the parents into account, so a field inside a hidden form counts as not
  // shown. A name that is not found counts as not shown too.
  bool shown(const QString& name) {
    QWidget* w = find(name);
    return w != nullptr && w->isVisible();
  }
  EmailForm& form() { return *page->form(); }
  // The e-mail calls the page made, in order.
  std::vector<std::string> emailCalls() {
    std::vector<std::string> out;
    for (const auto& c : fake.calls()) {
      // Leaves out "snapshot", "sign_in" and "cancel_sign_in", so the list is empty when no e-mail
      // or Apple call was made, however often the model refreshed.
      if (c.starts_with("email_") || c == "test_sign_in" || c.starts_with("apple_")) {
        out.push_back(c);
      }
    }
    return out;
  }
  // Waits for the running call's result to reach the page. It is true at once when no call was
  // started, so a test that needs one also checks `busy` or counts the calls.
  bool idle() {
    return eventuallyQt([&] { return !page->state().busy; });
  }
  // The marker keeps a hidden line apart from a visible one with an empty text, which a plain
  // text() would not do.
  QString choiceErrorText() {
    auto* l = find<PlainLabel>("choiceError");
    return l->isVisible() ? l->text() : QString("(hidden)");
  }
  QString formErrorText() {
    auto* l = find<PlainLabel>("formError");
    return l->isVisible() ? l->text() : QString("(hidden)");
  }

  // Declared before the model, which uses its function table. Members are destroyed in reverse
  // order, so the fake outlives both the model and the page.
  FakeCore fake;
  // The core's functions come from the fake's table, so the replies are the scripted ones.
  AppModel model{AppModel::Options{"/nonexistent/data", std::nullopt, FakeCore::table(), {}}};
  FakeAppleAuthorizer apple;
  // Collects the addresses the page opens in `opened`, so tests can count and compare them.
  UrlCatcher browser;
  // Last, so that it is destroyed before the model and the authorizer it refers to, even without
  // the reset in TearDown().
  std::unique_ptr<WelcomeView> page;
};

TEST_F(WelcomeViewTest, ProvidersInTheCoresOrderThenEmailLast) {
  open();
  auto buttons = page->providerButtonWidgets();
  // An ASSERT, because the lines below index the list up to 3.
  ASSERT_EQ(buttons.size(), 4);
  QStringList names;
  for (auto* b : buttons) names << b->objectName();
  EXPECT_EQ(names, (QStringList{"provider:google", "provider:apple", "provider:microsoft",
                                "provider:okta"}));
  EXPECT_NE(buttons[0]->findChild<GoogleLogo*>(), nullptr);
  EXPECT_EQ(buttons[0]->findChild<MicrosoftLogo*>(), nullptr);
  EXPECT_NE(qobject_cast<AppleButton*>(buttons[1]), nullptr);
  EXPECT_EQ(buttons[1]->text(), "Continue with Apple");
  EXPECT_NE(buttons[2]->findChild<MicrosoftLogo*>(), nullptr);
  EXPECT_EQ(buttons[3]->findChild<GoogleLogo*>(), nullptr);
  EXPECT_EQ(buttons[3]->findChild<MicrosoftLogo*>(), nullptr);
  EXPECT_EQ(buttons[3]->findChild<PlainLabel*>("title")->text(), "Continue with Okta");
  // Top to bottom, "Continue with Email" under all of them.
  QPushButton* email = button("continueWithEmail");
  // Starts below any valid position, so the first button passes even at y = 0. After that each
  // button must lie strictly lower than the one before.
  int y = -1;
  for (auto* b : buttons) {
    // A button's own y() is relative to its parent. Mapping to the page gives all the buttons, and
    // the e-mail button outside the provider list, one common scale.
    EXPECT_GT(b->mapTo(page.get(), QPoint()).y(), y);
    y = b->mapTo(page.get(), QPoint()).y();
    EXPECT_GE(b->width(), 300);  // the column's width
  }
  EXPECT_GT(email->mapTo(page.get(), QPoint()).y(), y);
  EXPECT_EQ(page->screen(), Screen::Choose);
}

TEST_F(WelcomeViewTest, NoProvidersLeavesOnlyTheEmailButton) {
  // A missing list, an empty one and a null must all be read as "no providers", without an error
  // message. The empty string adds no member to the snapshot at all.
  for (const std::string& list :
       {std::string(), std::string(R"("providers":[])"), std::string(R"("providers":null)")}) {
    SCOPED_TRACE(list);
    fake.reply("snapshot", snapshot(list));
    model.refresh();
    open();
    EXPECT_TRUE(page->providerButtonWidgets().isEmpty());
    EXPECT_TRUE(button("continueWithEmail")->isVisible());
    EXPECT_EQ(choiceErrorText(), "(hidden)");
  }
}

TEST_F(WelcomeViewTest, ProviderNamesAndErrorsArePlainText) {
  std::string markup = R"(<b>Bold</b> <img src=x> \u05e9\u05dc\u05d5\u05dd e\u0301 \ud83d\ude00)";
  snap(snapshot(R"("providers":[{"id":"x","name":")" + markup + R"("}],"sign_in_error":")" +
                markup + R"(")"));
  open();
  auto* title = page->providerButtonWidgets()[0]->findChild<PlainLabel*>("title");
  EXPECT_EQ(title->textFormat(), Qt::PlainText);
  // The tags must still be in the visible text, character for character. With rich text they would
  // turn into formatting.
  EXPECT_TRUE(title->text().startsWith("Continue with <b>Bold</b> <img src=x> "));
  EXPECT_EQ(find<PlainLabel>("choiceError")->textFormat(), Qt::PlainText);
  EXPECT_TRUE(choiceErrorText().startsWith("<b>Bold</b>"));
}

TEST_F(WelcomeViewTest, TheErrorLinePrefersThePagesOwnError) {
  // The page has no error of its own yet, so the line falls back to the snapshot's.
  snap(snapshot(kThreeProviders + R"(,"sign_in_error":"The sign-in was refused.")"));
  open();
  EXPECT_EQ(choiceErrorText(), "The sign-in was refused.");
  fake.reply("sign_in", failure("sign-in with okta is not set up in this build"));
  // "sign_in" is called on the GUI thread, so its error is on the page as soon as click() returns
  // and no idle() is needed.
  button("provider:okta")->click();
  EXPECT_EQ(choiceErrorText(), "sign-in with okta is not set up in this build");
  // An own empty error hides the line instead of falling back.
  fake.reply("sign_in", R"({"ok":false,"error":""})");
  button("provider:okta")->click();
  // An error that is present but empty is not the same as no error. Only the absence of one lets
  // the snapshot's text through.
  EXPECT_EQ(page->state().error, std::optional<QString>(""));
  EXPECT_EQ(choiceErrorText(), "(hidden)");
  // The e-mail step never shows the snapshot's error.
  button("continueWithEmail")->click();
  EXPECT_EQ(formErrorText(), "(hidden)");
}

TEST_F(WelcomeViewTest, TheScreensOfTheEmailStep) {
  struct Case {
    const char* preset;
    QStringList fields;
    QString title;
    QStringList links;
  };
  // Each preset of QMR_WELCOME with exactly what it must show. Whatever is not listed must be
  // hidden, because the loop below collects every visible field and link.
  const Case cases[] = {
      {"email", {"emailField"}, "Send Code", {"usePassword"}},
      {"code", {"codeMessage", "codeField"}, "Sign In", {"sendNewCode"}},
      {"password", {"emailField", "passwordField"}, "Sign In", {"forgotPassword", "useCode"}},
      {"reset", {"codeMessage", "codeField", "newPasswordField"}, "Sign In", {"sendNewCode"}},
  };
  // The visible names are collected in this order, so the lists in the cases have to follow it
  // too. For example, "reset" gives codeMessage, codeField, newPasswordField.
  const QStringList allFields = {"codeMessage", "codeField", "newPasswordField", "emailField",
                                 "passwordField"};
  const QStringList allLinks = {"sendNewCode", "forgotPassword", "usePassword", "useCode"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.preset);
    ScopedEnv env(Vars{{"QMR_WELCOME", std::string(c.preset)}});
    open();
    EXPECT_EQ(page->screen(), Screen::Email);
    QStringList fields, links;
    for (const auto& f : allFields) {
      if (shown(f)) fields << f;
    }
    for (const auto& l : allLinks) {
      if (shown(l)) links << l;
    }
    EXPECT_EQ(fields, c.fields);
    EXPECT_EQ(links, c.links);
    EXPECT_EQ(button("goButton")->text(), c.title);
    EXPECT_TRUE(shown("otherWays"));
    EXPECT_FALSE(shown("choice"));
    if (c.fields.contains("codeMessage")) {
      EXPECT_EQ(find<PlainLabel>("codeMessage")->text(),
                "We've sent a 6-digit code to demo@example.com.\nIt works for 15 minutes.");
    }
  }
  // The "code" and "reset" presets claim that a code was sent, yet building a page in that state
  // must not call the core.
  EXPECT_TRUE(emailCalls().empty());
}

TEST_F(WelcomeViewTest, GoChecksTheFieldsInOrderBeforeAnyCall) {
  struct Case {
    const char* name;
    const char* preset;
    QString email, code, password;
    QString message;
  };
  const Case cases[] = {
      {"blank address, send code", "email", " \t ", "", "", "Enter your email address."},
      {"blank address first", "password", "\u3000", "", "", "Enter your email address."},
      {"5-character code", "code", "", "12345", "", "Enter the 6-digit code from the email."},
      {"7-character code", "code", "", "1234567", "", "Enter the 6-digit code from the email."},
      {"empty password", "password", "", "", "", "Enter your password."},
      {"7-character new password", "reset", "", "123456", "1234567",
       "Use a password of at least 8 characters."},
      {"bad code and short password", "reset", "", "12", "1",
       "Enter the 6-digit code from the email."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env(Vars{{"QMR_WELCOME", std::string(c.preset)}});
    open();
    if (!c.email.isEmpty()) {
      // The "password" preset comes with the sample address. Selecting it first makes insert()
      // replace it instead of adding to it.
      form().emailField()->selectAll();
      form().emailField()->insert(c.email);
    }
    if (!c.code.isEmpty()) form().codeField()->insert(c.code);
    if (!c.password.isEmpty()) {
      (page->state().mode == Mode::Reset ? form().newPasswordField() : form().passwordField())
          ->insert(c.password);
    }
    button("goButton")->click();
    EXPECT_EQ(formErrorText(), c.message);
    EXPECT_FALSE(page->state().busy);
  }
  // The fake keeps its calls across all the cases, so this one check at the end covers every one
  // of them.
  EXPECT_TRUE(emailCalls().empty());
}

TEST_F(WelcomeViewTest, WhatPassesTheChecksIsSentAsCaptured) {
  struct Case {
    const char* name;
    const char* preset;
    QString email, code, password;
    std::string method;
    std::string args;
  };
  // The address and the code are sent without the blanks around them, passwords exactly as typed.
  // The code is checked for its length only: " 12345a " becomes the six characters "12345a" and
  // passes despite the letter. Blanks count toward a new password: " 234567 " is 1 + 6 + 1 = 8
  // characters, just enough.
  const Case cases[] = {
      {"address with blanks around", "email", "  ann@example.com\t", "", "", "email_code",
       R"({"email":"ann@example.com","purpose":"signup"})"},
      {"code with blanks around", "code", "", " 12345a ", "", "email_code_signin",
       R"({"code":"12345a","email":"demo@example.com"})"},
      {"a blank password, as typed", "password", "", "", " ", "email_login",
       R"({"email":"demo@example.com","password":" "})"},
      {"reset, 8 characters", "reset", "", "123456", " 234567 ", "email_reset",
       R"({"code":"123456","email":"demo@example.com","password":" 234567 "})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.reply(c.method, kOk);
    ScopedEnv env(Vars{{"QMR_WELCOME", std::string(c.preset)}});
    open();
    if (!c.email.isEmpty()) form().emailField()->insert(c.email);
    if (!c.code.isEmpty()) form().codeField()->insert(c.code);
    if (!c.password.isEmpty()) {
      (page->state().mode == Mode::Reset ? form().newPasswordField() : form().passwordField())
          ->insert(c.password);
    }
    // The fake's counts run on from case to case, so each case compares with the count just before
    // its own call.
    int before = fake.callsOf(c.method);
    // Return must do the same as the main button. It is pressed in the field that is visible: the
    // code field once a code was sent, else the address field.
    QTest::keyClick(page->state().codeSent ? form().codeField() : form().emailField(),
                    Qt::Key_Return);
    EXPECT_TRUE(page->state().busy);
    ASSERT_TRUE(idle());
    EXPECT_EQ(fake.callsOf(c.method), before + 1);
    // Compared as text, so the order of the keys in the JSON matters as well.
    EXPECT_EQ(fake.lastArgs(c.method), c.args);
    EXPECT_EQ(formErrorText(), "(hidden)");
  }
}

TEST_F(WelcomeViewTest, ACodeSentShowsTheCodeFormAndClearsTheCode) {
  fake.reply("email_code", kOk);
  open();
  button("continueWithEmail")->click();
  form().emailField()->insert(" ann@example.com ");
  button("goButton")->click();
  ASSERT_TRUE(idle());
  EXPECT_TRUE(page->state().codeSent);
  // Shows the address without the blanks typed around it, the same form that is sent to the core.
  EXPECT_EQ(find<PlainLabel>("codeMessage")->text(),
            "We've sent a 6-digit code to ann@example.com.\nIt works for 15 minutes.");
  form().codeField()->insert("999");
  button("sendNewCode")->click();
  ASSERT_TRUE(idle());
  // One call from the main button and one from "sendNewCode". The second clears the "999", since a
  // code typed for the earlier e-mail is of no use with the new one.
  EXPECT_EQ(fake.callsOf("email_code"), 2);
  EXPECT_EQ(form().codeField()->text(), "");
  EXPECT_EQ(button("goButton")->text(), "Sign In");
}

TEST_F(WelcomeViewTest, SwitchingModesKeepsOnlyTheAddress) {
  ScopedEnv env(Vars{{"QMR_WELCOME", std::string("password")}});
  open();
  form().passwordField()->insert("secret");
  button("goButton")->click();  // passes; fails in the core
  fake.reply("email_login", failure("The e-mail address or password is not right."));
  ASSERT_TRUE(idle());
  // Switching drops the password and the message of the failed sign-in, which belong to the mode
  // being left. The address is needed in both modes and stays.
  button("useCode")->click();
  EXPECT_EQ(page->state().mode, Mode::Code);
  EXPECT_EQ(page->state().password, "");
  EXPECT_FALSE(page->state().error.has_value());
  EXPECT_EQ(form().emailField()->text(), kSampleEmail);
  button("usePassword")->click();
  EXPECT_EQ(page->state().mode, Mode::Password);
  EXPECT_EQ(form().passwordField()->text(), "");
  EXPECT_EQ(form().emailField()->text(), kSampleEmail);
}

TEST_F(WelcomeViewTest, ForgotPasswordSendsACodeOnlyWithAnAddress) {
  fake.reply("email_code", kOk);
  for (bool withAddress : {false, true}) {
    SCOPED_TRACE(withAddress);
    ScopedEnv env(Vars{{"QMR_WELCOME", std::string("password")}});
    open();
    if (!withAddress) {
      form().emailField()->selectAll();
      form().emailField()->backspace();
    }
    // Something to clear: without it the empty password checked below would prove nothing.
    form().passwordField()->insert("x");
    int before = fake.callsOf("email_code");
    button("forgotPassword")->click();
    EXPECT_EQ(page->state().mode, Mode::Reset);
    EXPECT_EQ(page->state().password, "");
    ASSERT_TRUE(idle());
    // With no address the page goes to Reset mode and stops there, so idle() was true at once and
    // the main button offers "Send Code". With one, the code is requested right away and the
    // button becomes "Sign In".
    EXPECT_EQ(fake.callsOf("email_code"), before + (withAddress ? 1 : 0));
    EXPECT_EQ(page->state().codeSent, withAddress);
    EXPECT_EQ(button("goButton")->text(), withAddress ? "Sign In" : "Send Code");
    // The blank address is not reported here. The user pressed a link and has not yet tried to
    // send anything.
    EXPECT_EQ(formErrorText(), "(hidden)");
  }
}

TEST_F(WelcomeViewTest, OtherWaysGoesBackAndEmailComesBackInCodeMode) {
  ScopedEnv env(Vars{{"QMR_WELCOME", std::string("reset")}});
  open();
  form().codeField()->insert("1");
  // One character fails the length check, which gives the page an error to clear without any call
  // to the core.
  button("goButton")->click();
  EXPECT_TRUE(page->state().error.has_value());
  button("otherWays")->click();
  EXPECT_EQ(page->screen(), Screen::Choose);
  EXPECT_FALSE(page->state().error.has_value());
  EXPECT_EQ(page->state().code, "");
  EXPECT_FALSE(page->state().codeSent);
  // Going back clears the code, the error and `codeSent` but leaves the mode. It is
  // continueWithEmail() that sets it to Code, as the next steps show.
  EXPECT_EQ(page->state().mode, Mode::Reset);
  button("continueWithEmail")->click();
  EXPECT_EQ(page->state().mode, Mode::Code);
  EXPECT_EQ(form().emailField()->text(), kSampleEmail);
  EXPECT_TRUE(form().emailField()->isVisible());
}

TEST_F(WelcomeViewTest, WhileBusyOnlyTheMainButtonAndSendANewCodeAreDisabled) {
  fake.reply("email_code", kOk);
  ScopedEnv env(Vars{{"QMR_WELCOME", std::string("code")}});
  open();
  EXPECT_FALSE(form().spinner()->isVisible());
  button("sendNewCode")->click();
  // The result returns through the GUI thread's event loop, which does not run before idle()
  // below. The page therefore stays busy for all the checks in between, however fast the fake
  // answers.
  ASSERT_TRUE(page->state().busy);
  EXPECT_TRUE(form().spinner()->isVisible());
  EXPECT_TRUE(form().spinner()->spinning());
  EXPECT_FALSE(button("goButton")->isEnabled());
  EXPECT_FALSE(button("sendNewCode")->isEnabled());
  EXPECT_TRUE(form().codeField()->isEnabled());
  EXPECT_TRUE(button("otherWays")->isEnabled());
  // Return in a field would start a second call: it does nothing while one runs.
  form().codeField()->insert("123456");
  // The field holds six characters, so the length check would pass. Only `busy` keeps this from
  // becoming an "email_code_signin" call.
  QTest::keyClick(form().codeField(), Qt::Key_Return);
  page->sendCode();
  ASSERT_TRUE(idle());
  EXPECT_EQ(fake.callsOf("email_code"), 1);
  EXPECT_EQ(fake.callsOf("email_code_signin"), 0);
  EXPECT_FALSE(form().spinner()->isVisible());
  EXPECT_TRUE(button("goButton")->isEnabled());
}

TEST_F(WelcomeViewTest, ForgotPasswordWhileBusySwitchesButSendsNothing) {
  fake.reply("email_login", failure("No connection. Try again when you're online."));
  ScopedEnv env(Vars{{"QMR_WELCOME", std::string("password")}});
  open();
  form().passwordField()->insert("pw");
  button("goButton")->click();
  ASSERT_TRUE(page->state().busy);
  // The mode changes at once, but the sendCode() behind the link returns early because the
  // password sign-in is still running. There is an address here, so only `busy` explains the
  // missing "email_code" call.
  button("forgotPassword")->click();
  EXPECT_EQ(page->state().mode, Mode::Reset);
  ASSERT_TRUE(idle());
  EXPECT_EQ(fake.callsOf("email_code"), 0);
  // The result is applied to the page as it is now.
  EXPECT_EQ(formErrorText(), "No connection. Try again when you're online.");
}

TEST_F(WelcomeViewTest, AFailedCallShowsTheCoresTextAndKeepsTheFields) {
  const std::string texts[] = {"not started", "No connection. Try again when you're online.",
                               "The e-mail address or password is not right."};
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    fake.reply("email_login", failure(text));
    ScopedEnv env(Vars{{"QMR_WELCOME", std::string("password")}});
    open();
    form().passwordField()->insert("wrong horse");
    button("goButton")->click();
    ASSERT_TRUE(idle());
    EXPECT_EQ(formErrorText(), QString::fromStdString(text));
    // A failure clears nothing, so the user can correct a typing mistake and try again.
    EXPECT_EQ(form().passwordField()->text(), "wrong horse");
    EXPECT_EQ(form().emailField()->text(), kSampleEmail);
    EXPECT_TRUE(button("goButton")->isEnabled());
  }
}

TEST_F(WelcomeViewTest, AHugeErrorIsShownWithoutFreezing) {
  std::string huge(1 << 20, 'x');
  // Puts a space at 80, 161, 242 and so on. This makes words of 80 characters, giving the label
  // places to break its lines.
  for (size_t i = 80; i < huge.size(); i += 81) huge[i] = ' ';
  fake.reply("email_code", failure(huge));
  open();
  button("continueWithEmail")->click();
  form().emailField()->insert("ann@example.com");
  button("goButton")->click();
  ASSERT_TRUE(idle());
  // The page keeps it whole; the line shows its start.
  EXPECT_EQ(page->state().error->size(), 1 << 20);
  // What is shown is the first kLongestShownError characters and an ellipsis (U+2026).
  EXPECT_EQ(formErrorText(),
            QString::fromStdString(huge.substr(0, kLongestShownError)) + QChar(0x2026));
  page->grab();  // lays it out and paints it
}

TEST_F(WelcomeViewTest, SignInOpensOnlyStrictWebAddresses) {
  struct Case {
    const char* name;
    std::string reply;
    bool opens;
  };
  // Only the http address may reach the browser. The last reply needs the raw-string delimiter
  // `j`, because `alert(1)"` contains the `)"` that would end a plain raw string.
  const Case cases[] = {
      {"http", R"({"ok":true,"result":{"url":"http://127.0.0.1:9/oidc/authorize?a=b"}})", true},
      {"empty", R"({"ok":true,"result":{"url":""}})", false},
      {"not a url", R"({"ok":true,"result":{"url":"not a url"}})", false},
      {"file", R"({"ok":true,"result":{"url":"file:///etc/passwd"}})", false},
      {"javascript", R"j({"ok":true,"result":{"url":"javascript:alert(1)"}})j", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The catcher lives as long as the test, so addresses from the case before have to go first.
    browser.opened.clear();
    snap(snapshot(kThreeProviders));
    open();
    fake.reply("sign_in", c.reply);
    // Scripted before the click, because the page has the snapshot read again after "sign_in", and
    // that is how it learns that the sign-in is pending.
    fake.reply("snapshot", snapshot(kThreeProviders + R"(,"signing_in":"Okta")"));
    button("provider:okta")->click();
    EXPECT_EQ(fake.lastArgs("sign_in"), R"({"provider":"okta"})");
    // Lets queued events run before counting, so an address opened a little later would be noticed
    // too.
    QApplication::processEvents();
    EXPECT_EQ(browser.opened.size(), c.opens ? 1 : 0);
    // The core reports the sign-in as pending: the panel shows at once, without a message.
    EXPECT_EQ(page->screen(), Screen::Waiting);
    EXPECT_TRUE(shown("waitingPanel"));
    EXPECT_FALSE(shown("choice"));
    EXPECT_FALSE(page->state().error.has_value());
    EXPECT_EQ(find<PlainLabel>("waitingMessage")->text(),
              "Finish signing in with Okta in your browser.");
    // The button needs an address that was accepted. For a refused one the core still reports the
    // sign-in as pending, so the panel shows, but with nothing to open again.
    EXPECT_EQ(button("openAgain")->isEnabled(), c.opens);
    if (c.opens) {
      button("openAgain")->click();
      EXPECT_EQ(browser.opened.size(), 2);
      EXPECT_EQ(browser.opened[1], browser.opened[0]);
    }
    // The cancel itself fails here. The page must ignore that and follow the snapshot, which no
    // longer has a pending sign-in.
    fake.reply("cancel_sign_in", failure("ignored"));
    fake.reply("snapshot", snapshot(kThreeProviders));
    button("cancelSignIn")->click();
    // `c` refers into the array, so the subtraction gives the index of the case. The count adds up
    // over the loop: the third case has index 2 and expects 3 calls.
    EXPECT_EQ(fake.callsOf("cancel_sign_in"), int(&c - cases) + 1);
    EXPECT_EQ(page->screen(), Screen::Choose);
    EXPECT_EQ(choiceErrorText(), "(hidden)");
  }
}

TEST_F(WelcomeViewTest, AnEmptySigningInShowsNoPanel) {
  // The core may send the member with no name in it. That must count as no sign-in pending, the
  // same as leaving it out.
  snap(snapshot(kThreeProviders + R"(,"signing_in":"")"));
  open();
  EXPECT_EQ(page->screen(), Screen::Choose);
  EXPECT_FALSE(shown("waitingPanel"));
}

TEST_F(WelcomeViewTest, ThePanelHidesTheEmailStepAndKeepsItUnderneath) {
  ScopedEnv env(Vars{{"QMR_WELCOME", std::string("password")}});
  open();
  form().passwordField()->insert("typed");
  snap(snapshot(kThreeProviders + R"(,"signing_in":"Google")"));
  EXPECT_EQ(page->screen(), Screen::Waiting);
  EXPECT_FALSE(shown("emailForm"));
  // Built while the core already reported a pending sign-in: nothing to open again.
  EXPECT_FALSE(button("openAgain")->isEnabled());
  // The panel only covers the e-mail step. The page's state is untouched by the snapshots, so the
  // form comes back with what was typed.
  snap(snapshot(kThreeProviders));
  EXPECT_EQ(page->screen(), Screen::Email);
  EXPECT_EQ(form().passwordField()->text(), "typed");
}

TEST_F(WelcomeViewTest, TheRemovedNoticeShowsInEveryState) {
  const std::string states[] = {kThreeProviders, kThreeProviders + R"(,"signing_in":"Google")"};
  for (bool removed : {false, true}) {
    for (const auto& extra : states) {
      for (const char* preset : {"", "email"}) {
        SCOPED_TRACE(extra + preset);
        ScopedEnv env(Vars{{"QMR_WELCOME", std::string(preset)}});
        snap(snapshot(extra, removed));
        open();
        EXPECT_EQ(shown("notice"), removed);
      }
    }
  }
  // Reads the last page of the loops, which was opened with `removed` true, so its notice is
  // filled in.
  EXPECT_EQ(find<QWidget>("notice")->findChild<PlainLabel*>()->text(), Words::kRemovedNotice);
}

TEST_F(WelcomeViewTest, TheFixedTexts) {
  open();
  EXPECT_EQ(find<PlainLabel>("tagline")->text(),
            "Keeps the folders you choose the same on your computers.\n"
            "Files go straight from one computer to the next.");
  EXPECT_EQ(page->windowTitle(), "Quillmere");
  snap(snapshot(kThreeProviders + R"(,"signing_in":"Google")"));
  bool found = false;
  // The title is searched for by its text among all the labels, and it must be visible, not merely
  // exist.
  for (auto* l : page->findChildren<PlainLabel*>()) {
    if (l->text() == QString::fromUtf8("Signing in\u2026")) found = l->isVisible();
  }
  EXPECT_TRUE(found);
}

TEST_F(WelcomeViewTest, RecordingTargetsNameTheControls) {
  // Set before the page is built, so that its controls are registered under their names.
  RecordingTargets::setOn(true);
  RecordingTargets::clearForTest();
  open();
  EXPECT_EQ(RecordingTargets::view("Continue with Email"), button("continueWithEmail"));
  button("continueWithEmail")->click();
  EXPECT_EQ(RecordingTargets::view("Email"), form().emailField());
  // The main button is registered under its current title, so the same widget is found as "Send
  // Code" here and as "Sign In" after the switch to a password.
  EXPECT_EQ(RecordingTargets::view("Send Code"), button("goButton"));
  EXPECT_EQ(RecordingTargets::view("Use a Password Instead"), button("usePassword"));
  button("usePassword")->click();
  EXPECT_EQ(RecordingTargets::view("Password"), form().passwordField());
  EXPECT_EQ(RecordingTargets::view("Sign In"), button("goButton"));
  // These two fields are not on screen in the password step, so they are looked up with
  // registered() and not with view().
  EXPECT_EQ(RecordingTargets::registered("6-digit code"), form().codeField());
  EXPECT_EQ(RecordingTargets::registered("New password"), form().newPasswordField());
  // The targets are shared by the whole process. Left on or filled, they would carry over into the
  // tests that run after this one.
  RecordingTargets::setOn(false);
  RecordingTargets::clearForTest();
}

// ---- Apple, through a fake of the system's sheet ----------------------------------------------

TEST_F(WelcomeViewTest, TheAppleAnswersThatMakeNoCall) {
  const QString noSignIn = "Apple didn't return a sign-in. Try again.";
  struct Case {
    const char* name;
    AppleAnswer answer;
    QString shown;
  };
  // Every way the sheet can end without a usable token. Cancelling is the user's choice and shows
  // nothing, a failure shows the system's text, and the other three share one message. The last
  // token has an explicit length of 4 bytes, of which \xff and \xfe can never occur in UTF-8.
  const Case cases[] = {
      {"cancelled", appleCancelled(), "(hidden)"},
      {"another error", appleFailed("The operation couldn\u2019t be completed."),
       "The operation couldn\u2019t be completed."},
      {"no token", appleCredential(std::nullopt, QByteArray("c")), noSignIn},
      {"another kind", appleOtherCredential(), noSignIn},
      {"token not UTF-8", appleCredential(QByteArray("ab\xff\xfe", 4)), noSignIn},
  };
  fake.reply("apple_nonce", R"({"ok":true,"result":{"nonce":"n-1"}})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open();
    // An earlier message goes when the button is pressed.
    fake.reply("sign_in", failure("earlier"));
    // Leaves "earlier" on the error line, so the check after the Apple button is pressed can see
    // it disappear.
    button("provider:okta")->click();
    // The answer is set in advance but delivered through the event loop. This leaves a moment,
    // between the click and processEvents(), in which the page has asked and has no answer yet.
    apple.answer(c.answer);
    button("provider:apple")->click();
    EXPECT_EQ(choiceErrorText(), "(hidden)");
    QApplication::processEvents();  // the sheet's answer
    EXPECT_EQ(choiceErrorText(), c.shown);
    EXPECT_FALSE(page->state().busy);
  }
  EXPECT_EQ(fake.callsOf("apple_sign_in"), 0);
  ASSERT_EQ(apple.requests.size(), 5);
  // The request asks for the e-mail address only and carries the nonce the core handed out.
  EXPECT_EQ(apple.requests[0], (AppleRequest{{"email"}, "n-1"}));
}

TEST_F(WelcomeViewTest, AFailingNonceStillAsksApple) {
  fake.reply("apple_nonce", failure("not started"));
  open();
  apple.answer(appleCancelled());
  button("provider:apple")->click();
  ASSERT_EQ(apple.requests.size(), 1);
  // Without a nonce from the core the request goes out with none at all, and the core's error "not
  // started" is not shown.
  EXPECT_EQ(apple.requests[0], (AppleRequest{{"email"}, std::nullopt}));
  QApplication::processEvents();
  EXPECT_EQ(choiceErrorText(), "(hidden)");
}

TEST_F(WelcomeViewTest, AnAppleCredentialIsSentWithItsCodeOrAnEmptyOne) {
  struct Case {
    const char* name;
    std::optional<QByteArray> code;
    std::string args;
  };
  // The token is required, the code is not. A missing code is sent as an empty string, and so is
  // one that is not valid UTF-8: \xc3 starts a two-byte character, but \x28 cannot continue it.
  const Case cases[] = {
      {"with code", QByteArray("c-1"), R"({"code":"c-1","token":"t-1"})"},
      {"without code", std::nullopt, R"({"code":"","token":"t-1"})"},
      {"code not UTF-8", QByteArray("\xc3\x28", 2), R"({"code":"","token":"t-1"})"},
  };
  fake.reply("apple_nonce", R"({"ok":true,"result":{"nonce":"n-1"}})");
  // Failing keeps the page on the screen, so the message and the enabled button can be checked
  // after the call.
  fake.reply("apple_sign_in", failure("No connection. Try again when you're online."));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open();
    apple.answer(appleCredential(QByteArray("t-1"), c.code));
    button("provider:apple")->click();
    // The click only opens the sheet. The call starts when the sheet's answer arrives through the
    // event loop, so `busy` has to be waited for here, unlike with the e-mail form.
    ASSERT_TRUE(eventuallyQt([&] { return page->state().busy; }));
    // Only the Apple button waits for the call.
    EXPECT_FALSE(button("provider:apple")->isEnabled());
    EXPECT_TRUE(button("provider:google")->isEnabled());
    EXPECT_TRUE(button("continueWithEmail")->isEnabled());
    ASSERT_TRUE(idle());
    EXPECT_EQ(fake.lastArgs("apple_sign_in"), c.args);
    EXPECT_EQ(choiceErrorText(), "No connection. Try again when you're online.");
    EXPECT_TRUE(button("provider:apple")->isEnabled());
  }
}

TEST_F(WelcomeViewTest, TheAppleButtonFollowsTheScheme) {
  open();
  auto* b = qobject_cast<AppleButton*>(button("provider:apple"));
  ASSERT_NE(b, nullptr);
  // The same button object is checked after both changes, so it has to restyle itself in place and
  // not rely on the page being rebuilt.
  Appearance::apply(Scheme::Dark);
  EXPECT_FALSE(b->outlined());
  Appearance::apply(Scheme::Light);
  EXPECT_TRUE(b->outlined());
  EXPECT_EQ(b->height(), 28);
}

TEST_F(WelcomeViewTest, ALateResultAfterThePageIsGoneDoesNothing) {
  fake.reply("email_code", kOk);
  open();
  button("continueWithEmail")->click();
  form().emailField()->insert("ann@example.com");
  button("goButton")->click();
  // Makes sure a call is really under way. Otherwise deleting the page would test nothing.
  ASSERT_TRUE(page->state().busy);
  page.reset();
  // The completion arrives at the model and finds no page.
  ASSERT_TRUE(eventuallyQt([&] { return fake.callsOf("email_code") == 1; }));
  // Gives the completion a chance to run on the GUI thread. If it touched the deleted page, the
  // test would crash here, so reaching the end is the result.
  QTest::qWait(0);
  QApplication::processEvents();
  SUCCEED();
}

}  // namespace
}  // namespace qmr::app

namespace qmr::app {
namespace {

// The root view's part: a new page, fresh state and preset, each time the screen shows.
TEST_F(WelcomeViewTest, TheRootViewBuildsANewPageEachTimeItShowsTheScreen) {
  WindowOpener opener;
  // The window builds its own page from the same model. The fixture's `page` stays null in this
  // test, so find(), button() and form() cannot be used.
  MainWindow window(model, opener, {});
  window.show();
  // A QPointer becomes null when its object is deleted, which lets the test see when the old page
  // is really gone.
  QPointer<WelcomeView> first = window.root()->welcomePage();
  ASSERT_FALSE(first.isNull());
  // Moves the page away from its initial state, so that anything kept by mistake would show in the
  // next page.
  first->continueWithEmail();
  first->form()->emailField()->insert("ann@example.com");
  ASSERT_EQ(first->screen(), Screen::Email);

  // Signed in: the page goes (later: it may be the caller).
  snap(R"({"ok":true,"result":{"signed_in":true,"removed":false,"device_id":"D",)"
       R"("device_name":"N","service":{"connected":true},"recovered":0,"network":{}}})");
  EXPECT_EQ(window.root()->screen(), RootView::Screen::Main);
  // The root view lets go of the page at once, while the object itself is deleted a little later.
  // That is why the next line waits.
  EXPECT_EQ(window.root()->welcomePage(), nullptr);
  ASSERT_TRUE(eventuallyQt([&] { return first.isNull(); }));

  // Signed out again: a new page in its initial state, with the preset read anew.
  ScopedEnv env(Vars{{"QMR_WELCOME", std::string("password")}});
  // The new page is built during this refresh, so the preset has to be in the environment by now.
  snap(snapshot(kThreeProviders));
  WelcomeView* second = window.root()->welcomePage();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->state().mode, Mode::Password);
  EXPECT_EQ(second->state().email, kSampleEmail);

  // Closing and opening the window starts it afresh too.
  second->switchMode(Mode::Code);
  QPointer<WelcomeView> before = second;
  window.hide();
  window.show();
  ASSERT_TRUE(eventuallyQt([&] { return before.isNull(); }));
  EXPECT_EQ(window.root()->welcomePage()->state().mode, Mode::Password);
}

}  // namespace
}  // namespace qmr::app
