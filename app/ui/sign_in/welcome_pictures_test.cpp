// Pictures of the sign-in screen in the main window, in both schemes, over a scripted core: for
// review only, each checked to exist, to have the window's size and not to be blank. The busy
// picture needs a call that is still running: it is taken against the real core
// (welcome_signin_test.cpp).
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <memory>
#include <string>

#include "app/model/app_model.h"
#include "app/ui/main_window.h"
#include "app/ui/root_view.h"
#include "app/ui/sign_in/email_form.h"
#include "app/ui/sign_in/welcome_view.h"
#include "app/ui/window_opener.h"
#include "tests/support/fake_core.h"
#include "tests/support/scoped_env.h"
#include "tests/support/screenshots.h"

namespace qmr::app {
namespace {

using Vars = std::vector<std::pair<std::string, std::optional<std::string>>>;

const QSize kWelcomeSize(720, 800);

std::string snapshot(const std::string& extra, bool removed = false) {
  return std::string(R"({"ok":true,"result":{"signed_in":false,"removed":)") +
         (removed ? "true" : "false") +
         R"(,"device_id":"D","device_name":"N","service":{"connected":false},)"
         R"("recovered":0,"network":{},"providers":[{"id":"google","name":"Google"},)"
         R"({"id":"apple","name":"Apple"},{"id":"microsoft","name":"Microsoft"}])" +
         (extra.empty() ? "" : "," + extra) + "}}";
}

class WelcomePictures : public ::testing::Test {
 protected:
  // As the program does: the look is set before the first window is built.
  void SetUp() override { Appearance::apply(Scheme::Light); }
  void TearDown() override {
    window.reset();
    fake.signal();
    model.stop();
  }

  // The main window on the sign-in screen, QMR_WELCOME = `preset` (none: unset).
  WelcomeView& open(const std::string& snap, std::optional<std::string> preset = std::nullopt) {
    fake.reply("snapshot", snap);
    ScopedEnv env(Vars{{"QMR_WELCOME", preset}});
    model.start();
    window = std::make_unique<MainWindow>(model, opener, [](const QString&) {});
    window->resize(kWelcomeSize);
    window->show();
    QApplication::processEvents();
    return *window->root()->welcomePage();
  }
  void expectPictures(const QString& name) {
    QStringList paths = takeShots(*window, name);
    ASSERT_EQ(paths.size(), 2);
    for (const QString& path : paths) {
      EXPECT_EQ(shotProblem(path, kWelcomeSize), "") << path.toStdString();
    }
  }

  FakeCore fake;
  AppModel model{AppModel::Options{"/nonexistent/data", std::nullopt, FakeCore::table(), {}}};
  WindowOpener opener;
  std::unique_ptr<MainWindow> window;
};

TEST_F(WelcomePictures, WelcomeWithTheRemovedNotice) {
  open(snapshot("", true));
  expectPictures("welcome");
}

TEST_F(WelcomePictures, TheEmailSteps) {
  for (const char* preset : {"email", "code", "password", "reset"}) {
    SCOPED_TRACE(preset);
    open(snapshot(""), preset);
    expectPictures(preset);
    window.reset();
  }
}

TEST_F(WelcomePictures, Waiting) {
  WelcomeView& page = open(snapshot(R"("signing_in":"Google")"));
  ASSERT_EQ(page.screen(), WelcomeView::Screen::Waiting);
  expectPictures("waiting");
}

TEST_F(WelcomePictures, Error) {
  fake.reply("sign_in",
             R"({"ok":false,"error":"sign-in with google is not set up in this build"})");
  WelcomeView& page = open(snapshot(""));
  page.signIn("google");
  ASSERT_TRUE(page.state().error.has_value());
  expectPictures("error");
}

}  // namespace
}  // namespace qmr::app
