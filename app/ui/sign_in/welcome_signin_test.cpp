// The sign-in screen against the real core and qmr-service, both in this process: the core is
// linked in statically so that its browser providers point at the service's test OIDC provider
// before the model opens it ("google" and an unknown "okta" as confidential PKCE clients,
// "microsoft" as a public client on "localhost", "apple" through the relay page). The user's
// browser is a scripted one on a worker thread, handed each address the page opens. Every way
// in ends on the main view with the account the service signed in.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <future>
#include <memory>
#include <stdexcept>

#include "app/model/app_model.h"
#include "app/model/capture_mode.h"
#include "app/ui/main_window.h"
#include "app/ui/root_view.h"
#include "app/ui/sign_in/email_form.h"
#include "app/ui/sign_in/welcome_view.h"
#include "app/ui/widgets/plain_label.h"
#include "app/ui/widgets/spinner.h"
#include "app/ui/window_opener.h"
#include "core/account/providers.h"
#include "qmr.h"
#include "services/server_testing.h"
#include "tests/support/fake_apple_authorizer.h"
#include "tests/support/local_service.h"
#include "tests/support/qt_await.h"
#include "tests/support/scoped_env.h"
#include "tests/support/screenshots.h"
#include "tests/support/scripted_browser.h"
#include "tests/support/temp_dir.h"
#include "tests/support/url_catcher.h"

namespace qmr::app {
namespace {

using Vars = std::vector<std::pair<std::string, std::optional<std::string>>>;

using namespace std::chrono_literals;
using itest::LocalhostOver;
using itest::ScriptedBrowser;
using Mode = WelcomeState::Mode;

constexpr char kPkceClient[] = "pkce-client";
constexpr char kPkceSecret[] = "TESTSEC-0123456789abcdefghijklmnopqr";
constexpr char kRelayClient[] = "relay-client";
constexpr char kLocalClient[] = "local-client";
const QString kAnn = "ann@example.com";
const QString kPassword = "correct horse";
constexpr auto kSignInWithin = 60s;

// This program's own copy of the core (see app/ui/CMakeLists.txt): taking the functions here
// makes the linker use it rather than libqmrcore.so's.
CoreFunctions linkedCore() { return {qmr_open, qmr_call, qmr_wait, qmr_free, qmr_close}; }

std::vector<Provider> testProviders(const svc::Server& server) {
  std::string authorize = server.url() + "/oidc/authorize";
  std::string token = server.url() + "/oidc/token";
  Provider google{"google",    "Google",    authorize,           token,
                  kPkceClient, kPkceSecret, {"openid", "email"}, "127.0.0.1",
                  false};
  Provider apple{"apple", "Apple", authorize, "", kRelayClient, "", {"email"}, "127.0.0.1", true};
  Provider microsoft{
      "microsoft", "Microsoft", authorize, token, kLocalClient, "", {"openid", "profile", "email"},
      "localhost", false};
  Provider okta = google;
  okta.ID = "okta";
  okta.Name = "Okta";
  return {google, apple, microsoft, okta};
}

class WelcomeSignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = server.start();
    ASSERT_TRUE(s) << s.error().text();
    setOidcClientForTest(*server, {kPkceClient, kPkceSecret});
    setOidcClientForTest(*server, {kRelayClient, ""});
    setOidcClientForTest(*server, {kLocalClient, ""});
    setOidcUserForTest(*server, {"ann-sub", kAnn.toStdString(), ""});
    setProvidersForTest(testProviders(*server));
    env =
        std::make_unique<ScopedEnv>(std::vector<std::pair<std::string, std::optional<std::string>>>{
            {"QMR_ACCOUNT", server->url()}, {"QMR_NO_LISTEN", "1"}, {"QMR_WELCOME", {}}});
    model = std::make_unique<AppModel>(AppModel::Options{QString::fromStdString(dir.path()),
                                                         QString::fromStdString(server->url()),
                                                         linkedCore(),
                                                         {}});
    model->start();
    ASSERT_FALSE(model->startError()) << model->startError()->toStdString();
    window = std::make_unique<MainWindow>(*model, opener, [](const QString&) {});
    window->resize(680, 720);
    window->show();
    ASSERT_EQ(window->root()->screen(), RootView::Screen::Welcome);
  }
  void TearDown() override {
    if (pending.valid()) pending.wait();
    window.reset();
    if (model) model->stop();
    model.reset();
    setProvidersForTest(std::nullopt);
  }

  // The sign-in screen shown now; fails the test (fatally) when the window shows another.
  WelcomeView& page() {
    WelcomeView* p = window->root()->welcomePage();
    if (p == nullptr) {
      ADD_FAILURE() << "not on the sign-in screen";
      throw std::runtime_error("not on the sign-in screen");  // ends the test, not the program
    }
    return *p;
  }
  EmailForm& form() { return *page().form(); }
  QPushButton* button(const QString& name) { return page().findChild<QPushButton*>(name); }
  QString label(const QString& name) {
    auto* l = page().findChild<PlainLabel*>(name);
    return l != nullptr && l->isVisible() ? l->text() : QString("(hidden)");
  }
  bool idle() {
    return eventuallyQt([&] { return !page().state().busy; }, kSignInWithin);
  }

  // On the main view, signed in with `provider` as `display`.
  void expectSignedIn(const QString& provider, const QString& display) {
    ASSERT_TRUE(eventuallyQt([&] { return window->root()->screen() == RootView::Screen::Main; },
                             kSignInWithin))
        << "still on the sign-in screen: "
        << (window->root()->welcomePage() ? label("formError").toStdString() : "");
    const auto& account = model->snap().account;
    ASSERT_TRUE(account.has_value());
    EXPECT_EQ(account->provider, provider);
    EXPECT_EQ(account->display.value_or(""), display);
    EXPECT_EQ(window->root()->welcomePage(), nullptr);
  }
  void signOut() {
    ASSERT_TRUE(model->core().call<Nothing>("sign_out"));
    model->refresh();
    auto out = [&] { return window->root()->screen() == RootView::Screen::Welcome; };
    ASSERT_TRUE(eventuallyQt(out, kSignInWithin));
  }
  std::string codeFor(const QString& email) {
    auto code = emailCodeForTest(*server, email.toStdString());
    EXPECT_TRUE(code) << code.error().text();
    return code ? *code : "";
  }
  // Hands the next address the page opens to a scripted browser on a worker.
  void browseOnOpen(LocalhostOver over = LocalhostOver::Resolver) {
    browser.onOpen = [this, over](const QUrl& url) {
      std::string address = url.toString(QUrl::FullyEncoded).toStdString();
      pending = std::async(std::launch::async, [address, over] {
        ScriptedBrowser b(over);
        return b.open(address);
      });
      browser.onOpen = nullptr;
    };
  }
  std::string idTokenFor(const QString& nonce, const std::string& aud, const std::string& email) {
    svc::IdTokenClaims claims;
    claims.aud = aud;
    claims.sub = "bob-sub";
    claims.email = email;
    claims.nonce = nonce.toStdString();
    auto t = mintIdTokenForTest(*server, claims);
    EXPECT_TRUE(t) << t.error().text();
    return t ? *t : "";
  }

  LocalService server;
  TempDir dir;
  std::unique_ptr<ScopedEnv> env;
  std::unique_ptr<AppModel> model;
  WindowOpener opener;
  UrlCatcher browser;
  std::future<Result<itest::BrowserPage>> pending;
  std::unique_ptr<MainWindow> window;
};

TEST_F(WelcomeSignIn, TheCoreOffersTheTestProvidersInItsOrder) {
  QStringList ids;
  for (auto* b : page().providerButtonWidgets()) ids << b->objectName();
  EXPECT_EQ(ids, (QStringList{"provider:google", "provider:apple", "provider:microsoft",
                              "provider:okta"}));
}

TEST_F(WelcomeSignIn, WithACode) {
  button("continueWithEmail")->click();
  form().emailField()->insert("  " + kAnn + " ");
  button("goButton")->click();
  ASSERT_TRUE(idle());
  ASSERT_EQ(label("formError"), "(hidden)");
  ASSERT_TRUE(page().state().codeSent);
  form().codeField()->insert(QString::fromStdString(" " + codeFor(kAnn) + " "));
  QTest::keyClick(form().codeField(), Qt::Key_Return);
  expectSignedIn("email", kAnn);
}

TEST_F(WelcomeSignIn, ResetThenSignOutThenWrongAndRightPassword) {
  button("continueWithEmail")->click();
  button("usePassword")->click();
  form().emailField()->insert(kAnn);
  button("forgotPassword")->click();  // sends the code at once
  ASSERT_TRUE(idle());
  ASSERT_EQ(label("formError"), "(hidden)");
  ASSERT_TRUE(page().state().codeSent);
  EXPECT_EQ(page().state().mode, Mode::Reset);
  form().codeField()->insert(QString::fromStdString(codeFor(kAnn)));
  form().newPasswordField()->insert(kPassword);
  button("goButton")->click();
  expectSignedIn("email", kAnn);
  QString account = model->snap().account->id;

  signOut();
  ScopedEnv preset(Vars{{"QMR_WELCOME", "password"}});
  ASSERT_TRUE(window->root()->welcomePage() != nullptr);
  // The screen is new: the preset applies again.
  window->hide();
  window->show();
  EXPECT_EQ(page().state().mode, Mode::Password);
  form().emailField()->clear();
  form().emailField()->insert(kAnn);
  form().passwordField()->insert("wrong horse");
  button("goButton")->click();
  ASSERT_TRUE(idle());
  EXPECT_EQ(label("formError"), "The e-mail address or password is not right.");
  EXPECT_EQ(form().passwordField()->text(), "wrong horse");
  form().passwordField()->clear();
  form().passwordField()->insert(kPassword);
  QTest::keyClick(form().passwordField(), Qt::Key_Return);
  expectSignedIn("email", kAnn);
  EXPECT_EQ(model->snap().account->id, account);
}

TEST_F(WelcomeSignIn, ARecordingTokenSendsOnlyTheToken) {
  auto nonce = model->core().call<AppleNonce>("apple_nonce");
  ASSERT_TRUE(nonce);
  std::string token = idTokenFor(nonce->nonce, kPkceClient, "bob@example.com");
  // The window as a recording builds it: the token reaches the sign-in screen.
  QProcessEnvironment recorder;
  recorder.insert("QMR_REC_TOKEN", QString::fromStdString(token));
  CaptureMode capture = CaptureMode::read({"quillmere", "--record", "demo.mp4"}, recorder);
  ASSERT_EQ(capture.token, QString::fromStdString(token));
  window = std::make_unique<MainWindow>(
      *model, opener, [](const QString&) {}, capture);
  window->resize(680, 720);
  window->show();
  ASSERT_EQ(window->root()->screen(), RootView::Screen::Welcome);
  button("continueWithEmail")->click();
  button("usePassword")->click();
  form().emailField()->insert(kAnn);
  form().passwordField()->insert("not sent");
  button("goButton")->click();
  // Signed in as the token's user, not as the typed address.
  expectSignedIn("test", "bob@example.com");
}

TEST_F(WelcomeSignIn, FailuresShowTheCoresText) {
  button("continueWithEmail")->click();
  form().emailField()->insert(kAnn);
  // A call that hangs: the page stays responsive, its spinner turning.
  setHttpFaultsForTest(*server, {svc::HttpFault::slow("/v1/app/email/code", 1500ms)});
  button("goButton")->click();
  ASSERT_TRUE(page().state().busy);
  EXPECT_TRUE(form().spinner()->spinning());
  button("otherWays")->click();
  EXPECT_EQ(page().screen(), WelcomeView::Screen::Choose);
  button("continueWithEmail")->click();
  ASSERT_TRUE(idle());
  EXPECT_EQ(label("formError"), "(hidden)");
  EXPECT_TRUE(page().state().codeSent);  // applied to the page as it is now
  setHttpFaultsForTest(*server, {});

  // A late answer to a page that is gone does nothing.
  setHttpFaultsForTest(*server, {svc::HttpFault::slow("/v1/app/email/code", 500ms)});
  button("sendNewCode")->click();
  QPointer<WelcomeView> old = &page();
  window->hide();
  window->show();
  EXPECT_TRUE(old.isNull() || old != window->root()->welcomePage());
  QTest::qWait(800);  // longer than the slowed answer: its completion must find no page
  EXPECT_FALSE(page().state().busy);
  setHttpFaultsForTest(*server, {});

  // The service stopped.
  button("continueWithEmail")->click();
  form().emailField()->insert(kAnn);
  server.stop();
  button("goButton")->click();
  ASSERT_TRUE(idle());
  EXPECT_EQ(label("formError"), "No connection. Try again when you're online.");
  EXPECT_EQ(form().emailField()->text(), kAnn);
}

// A picture of the form while its call runs (the slowed answer keeps it busy).
TEST_F(WelcomeSignIn, BusyPicture) {
  window->resize(720, 800);
  ScopedEnv preset(Vars{{"QMR_WELCOME", "password"}});
  window->hide();
  window->show();
  form().passwordField()->insert(kPassword);
  setHttpFaultsForTest(*server, {svc::HttpFault::slow("/v1/app/email/signin", 3000ms)});
  button("goButton")->click();
  ASSERT_TRUE(page().state().busy);
  QStringList paths = takeShots(*window, "busy");
  ASSERT_EQ(paths.size(), 2);
  for (const QString& path : paths) {
    EXPECT_EQ(shotProblem(path, QSize(720, 800)), "") << path.toStdString();
  }
  EXPECT_TRUE(page().state().busy);  // still running when both were taken
  ASSERT_TRUE(idle());
}

// ---- in the browser ---------------------------------------------------------------------------

struct BrowserCase {
  const char* name;
  QString id;
  QString title;
  LocalhostOver over;
};

// The case's name where a test list shows the parameter (else a dump of its bytes).
void PrintTo(const BrowserCase& c, std::ostream* os) { *os << c.name; }

class WelcomeBrowserSignIn : public WelcomeSignIn,
                             public ::testing::WithParamInterface<BrowserCase> {};

TEST_P(WelcomeBrowserSignIn, EndsOnTheMainView) {
  const auto& c = GetParam();
  button("provider:" + c.id)->click();
  ASSERT_EQ(browser.opened.size(), 1);
  EXPECT_TRUE(browser.opened[0].toString().startsWith(
      QString::fromStdString(server->url() + "/oidc/authorize?")));
  EXPECT_EQ(page().screen(), WelcomeView::Screen::Waiting);
  EXPECT_EQ(label("waitingMessage"), "Finish signing in with " + c.title + " in your browser.");
  // Again: the same address, and this time a browser follows it.
  browseOnOpen(c.over);
  button("openAgain")->click();
  ASSERT_EQ(browser.opened.size(), 2);
  EXPECT_EQ(browser.opened[1], browser.opened[0]);
  expectSignedIn(c.id, kAnn);
  auto result = pending.get();
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->status, 200);
}

INSTANTIATE_TEST_SUITE_P(
    Providers, WelcomeBrowserSignIn,
    ::testing::Values(
        BrowserCase{"Google", "google", "Google", LocalhostOver::Resolver},
        BrowserCase{"MicrosoftOverLocalhost", "microsoft", "Microsoft", LocalhostOver::V4},
        BrowserCase{"AppleThroughTheRelay", "apple", "Apple", LocalhostOver::Resolver},
        BrowserCase{"AnotherProvider", "okta", "Okta", LocalhostOver::Resolver}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WelcomeSignIn, AppleWithoutASheetGoesThroughTheRelay) {
  browseOnOpen();
  button("provider:apple")->click();
  expectSignedIn("apple", kAnn);
  auto result = pending.get();
  ASSERT_TRUE(result) << result.error().text();
  bool relayed = false;
  auto records = signInsForTest(*server);
  ASSERT_TRUE(records && !records->empty());
  relayed = records->back().appleRedirect == "browser";
  EXPECT_TRUE(relayed);
}

TEST_F(WelcomeSignIn, CancelEndsTheWaitWithoutAMessage) {
  button("provider:google")->click();
  EXPECT_EQ(page().screen(), WelcomeView::Screen::Waiting);
  button("cancelSignIn")->click();
  ASSERT_TRUE(eventuallyQt([&] { return page().screen() == WelcomeView::Screen::Choose; }));
  EXPECT_EQ(label("choiceError"), "(hidden)");
  EXPECT_FALSE(model->snap().signInError.has_value());
}

TEST_F(WelcomeSignIn, TheProvidersErrorShowsUnderTheEmailButton) {
  setOidcErrorForTest(*server, {"access_denied", "The user said no."});
  browseOnOpen();
  button("provider:google")->click();
  ASSERT_TRUE(
      eventuallyQt([&] { return label("choiceError") == "The user said no."; }, kSignInWithin))
      << label("choiceError").toStdString();
  EXPECT_EQ(page().screen(), WelcomeView::Screen::Choose);
  EXPECT_EQ(window->root()->screen(), RootView::Screen::Welcome);
}

TEST_F(WelcomeSignIn, NotSetUpInThisBuild) {
  setProvidersForTest(std::nullopt);  // the built-in list: no client IDs in a default build
  button("provider:okta")->click();
  EXPECT_EQ(label("choiceError"), "sign-in with okta is not set up in this build");
  EXPECT_TRUE(browser.opened.isEmpty());
  // The snapshot re-read after the failure lists the build's providers: with no client IDs
  // built in, none, and only the e-mail button is left.
  EXPECT_EQ(page().providerButtonWidgets().size(), qsizetype(Providers().size()));
  EXPECT_TRUE(button("continueWithEmail")->isVisible());
}

// ---- Apple's sheet, played by a fake ---------------------------------------------------------

TEST_F(WelcomeSignIn, AnAppleCredentialForTheNonceSignsIn) {
  for (bool withCode : {true, false}) {
    SCOPED_TRACE(withCode);
    FakeAppleAuthorizer apple;
    apple.answerWith([&](const AppleRequest& r) {
      EXPECT_EQ(r.scopes, QStringList{"email"});
      EXPECT_TRUE(r.nonce.has_value());
      std::string token = idTokenFor(r.nonce.value_or(""), kRelayClient, "bob@example.com");
      return appleCredential(QByteArray::fromStdString(token),
                             withCode ? std::optional<QByteArray>("apple-code-1") : std::nullopt);
    });
    WelcomeView sheetPage(*model, apple);
    sheetPage.show();
    sheetPage.appleSignIn();
    ASSERT_TRUE(eventuallyQt([&] { return model->snap().signedIn; }, kSignInWithin));
    EXPECT_EQ(model->snap().account->provider, "apple");
    EXPECT_EQ(model->snap().account->display.value_or(""), "bob@example.com");
    auto records = signInsForTest(*server);
    ASSERT_TRUE(records && !records->empty());
    EXPECT_EQ(records->back().appleCode, withCode ? "apple-code-1" : "");
    ASSERT_EQ(apple.requests.size(), 1);
    signOut();
  }
}

}  // namespace
}  // namespace qmr::app
