#include "app/shell/app_shell.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QProcess>
#include <QSignalSpy>
#include <optional>

#include "app/model/app_model.h"
#include "app/ui/main_window.h"
#include "app/ui/menu_bar_stay.h"
#include "tests/support/fake_core.h"
#include "tests/support/local_service.h"
#include "tests/support/qt_await.h"
#include "tests/support/temp_dir.h"

namespace qmr::app {
namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

int mainWindows() {
  int n = 0;
  for (QWidget* w : QApplication::topLevelWidgets()) n += w->objectName() == "main";
  return n;
}

TEST(AppShell, TheWindowIsUpBeforeTheQueuedStartOpensTheCore) {
  FakeCore fake;
  fake.reply("snapshot", R"({"ok":true,"result":{"signed_in":false,"removed":false,)"
                         R"("device_id":"D","device_name":"N","service":{"connected":false},)"
                         R"("recovered":0,"network":{}}})");
  AppModel model{AppModel::Options{"/nonexistent/data", std::nullopt, FakeCore::table(), {}}};
  AppShell shell(model);
  shell.launch();
  ASSERT_NE(shell.mainWindow(), nullptr);
  EXPECT_TRUE(shell.mainWindow()->isVisible());
  EXPECT_EQ(fake.opens(), 0);  // queued, not run
  EXPECT_TRUE(eventuallyQt([&] { return model.pumpRunning(); }));
  EXPECT_EQ(fake.opens(), 1);
  fake.signal();
  model.stop();
}

TEST(AppShell, AccessoryLaunchesWithTheTrayOnly) {
  FakeCore fake;
  AppModel model{AppModel::Options{"/nonexistent/data", std::nullopt, FakeCore::table(), {}}};
  AppShell shell(model);
  shell.launch(ActivationPolicy::Accessory);
  ASSERT_NE(shell.mainWindow(), nullptr);
  EXPECT_FALSE(shell.mainWindow()->isVisible());
  shell.reopen();
  EXPECT_TRUE(shell.mainWindow()->isVisible());
  EXPECT_EQ(shell.opener().policy(), ActivationPolicy::Regular);
  EXPECT_EQ(mainWindows(), 1);
  fake.signal();
  model.stop();
}

// The real core (libqmrcore.so) in this process, with no network ports and qmr-service on
// loopback for an address.
TEST(AppShell, ClosingTheMainWindowKeepsTheAppAndTheCore) {
  TempDir data;
  LocalService service;
  ASSERT_TRUE(service.start().has_value());
  ::setenv("QMR_NO_LISTEN", "1", 1);
  // The user chose to keep the app in the tray (a first close would ask).
  MenuBarStay::useFileForTest(q(data.file("Quillmere.conf")));
  MenuBarStay::setChoice(true);
  AppModel model{AppModel::Options{q(data.path()), q(service->url()), CoreFunctions::real(), {}}};
  AppShell shell(model);
  QSignalSpy quitting(qApp, &QCoreApplication::aboutToQuit);
  shell.launch();
  ASSERT_TRUE(eventuallyQt([&] { return model.pumpRunning(); }));
  ASSERT_FALSE(model.startError().has_value()) << model.startError()->toStdString();
  MainWindow* window = shell.mainWindow();
  ASSERT_TRUE(window->isVisible());

  window->close();
  QCoreApplication::processEvents();
  EXPECT_FALSE(window->isVisible());
  EXPECT_EQ(shell.opener().policy(), ActivationPolicy::Accessory);
  EXPECT_EQ(quitting.count(), 0);
  EXPECT_TRUE(model.pumpRunning());
  // The core is still open on the directory: another process cannot have it.
  QProcess other;
  other.start(QStringLiteral(QMR_DRIVE), {"--data", q(data.path())});
  ASSERT_TRUE(other.waitForFinished(30000));
  EXPECT_EQ(other.exitCode(), 2);
  EXPECT_TRUE(other.readAllStandardOutput().contains(
      "Another copy of Quillmere+ is using this data folder."));

  // Launching again brings the same window back.
  shell.reopen();
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(shell.mainWindow(), window);
  EXPECT_EQ(mainWindows(), 1);
  EXPECT_EQ(shell.opener().policy(), ActivationPolicy::Regular);
  model.stop();
  ::unsetenv("QMR_NO_LISTEN");
  MenuBarStay::useFileForTest(std::nullopt);
}

}  // namespace
}  // namespace qmr::app
