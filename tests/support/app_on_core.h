// app_on_core.h: the fixture of the page tests that run over the real core (libqmrcore.so, no
// network ports) with qmr-service in this process: the service, an environment pointing the
// core at it, an AppModel on a fresh data directory, the sign-in by e-mail code, and the main
// window on one page. Each step is a call of its own, so a test puts what it needs between
// them (a settings file before the model opens, devices on the account before the window).
// Every step asserts; a caller checks HasFatalFailure() after each. Main thread only.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QSize>
#include <QString>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/model/app_model.h"
#include "app/ui/main_view.h"
#include "app/ui/main_window.h"
#include "app/ui/root_view.h"
#include "app/ui/window_opener.h"
#include "services/server_testing.h"
#include "tests/support/local_service.h"
#include "tests/support/qt_await.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace qmr::app {

class AppOnTheCore : public ::testing::Test {
 protected:
  static constexpr char kEmail[] = "ann@example.com";
  // The core, the service and the pump share a loaded machine: generous, only to end a hang.
  static constexpr std::chrono::seconds kStep{60};

  void TearDown() override {
    window.reset();
    if (model) model->stop();
    model.reset();
  }

  // Starts qmr-service and points the core's environment at it, with no network ports and a
  // home of its own.
  void startService() {
    auto s = server.start();
    ASSERT_TRUE(s) << s.error().text();
    env.emplace(std::vector<std::pair<std::string, std::optional<std::string>>>{
        {"QMR_NO_LISTEN", "1"},
        {"QMR_ACCOUNT", server->url()},
        {"HOME", home.path()},
        {"XDG_CONFIG_HOME", home.file("config")}});
  }

  // Opens (again) the model on the data directory and starts it.
  void openModel() {
    AppModel::Options o;
    o.dataDir = QString::fromStdString(data.file("core"));
    o.service = QString::fromStdString(server->url());
    model = std::make_unique<AppModel>(o);
    model->start();
    ASSERT_FALSE(model->startError()) << model->startError()->toStdString();
  }

  // Signs in as kEmail with the code the service sent, and waits for the service connection.
  void signInByCode() {
    bool asked = false;
    model->run("email_code", {{"email", kEmail}, {"purpose", "signin"}}, [&] { asked = true; });
    ASSERT_TRUE(eventuallyQt([&] { return asked; }, kStep));
    ASSERT_FALSE(model->alert()) << model->alert()->message.toStdString();
    auto code = svc::emailCodeForTest(*server, kEmail);
    ASSERT_TRUE(code) << code.error().text();
    model->run("email_code_signin", {{"email", kEmail}, {"code", QString::fromStdString(*code)}});
    ASSERT_TRUE(eventuallyQt(
        [&] { return model->snap().signedIn && model->snap().service.connected; }, kStep))
        << (model->alert() ? model->alert()->message.toStdString() : "");
  }

  // The three steps above, for a test that needs nothing between them.
  void startSignedIn() {
    startService();
    if (HasFatalFailure()) return;
    openModel();
    if (HasFatalFailure()) return;
    signInByCode();
  }

  // Shows the main window at `size` on `page`.
  void showWindow(Page page, QSize size) {
    window = std::make_unique<MainWindow>(*model, opener, [](const QString&) {});
    window->resize(size);
    window->show();
    model->setPage(page);
    QApplication::processEvents();
  }

  // The page the main window shows, as `View`; null when it shows another.
  template <class View>
  View* pageAs() const {
    return qobject_cast<View*>(window->root()->findChild<MainView*>()->pageView());
  }

  LocalService server;
  TempDir home;
  TempDir data;
  std::optional<ScopedEnv> env;
  std::unique_ptr<AppModel> model;
  WindowOpener opener;
  std::unique_ptr<MainWindow> window;
};

}  // namespace qmr::app
