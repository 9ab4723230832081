// The keep-in-menu-bar choice: how a stored value reads back in a new process, and what
// closing the main window does through the shell on a fake function table, with the shell's
// quit replaced.
#include "app/ui/menu_bar_stay.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QVariant>
#include <optional>

#include "app/model/app_model.h"
#include "app/model/platform_words.h"
#include "app/shell/app_shell.h"
#include "app/ui/main_window.h"
#include "app/ui/menu_bar_panel.h"
#include "app/ui/tray_icon.h"
#include "tests/support/fake_core.h"
#include "tests/support/qt_await.h"
#include "tests/support/temp_dir.h"

namespace qmr::app {
namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

TEST(MenuBarStay, ChoiceReadByANewProcess) {
  struct Case {
    const char* what;
    std::optional<QVariant> stored;
    std::optional<bool> choice;
  };
  const Case cases[] = {
      {"bool true", QVariant(true), true},
      {"bool false", QVariant(false), false},
      {"text true", QVariant(QStringLiteral("true")), true},
      {"text false", QVariant(QStringLiteral("false")), false},
      {"yes", QVariant(QStringLiteral("yes")), std::nullopt},
      {"TRUE", QVariant(QStringLiteral("TRUE")), std::nullopt},
      {"1", QVariant(1), std::nullopt},
      {"0", QVariant(0), std::nullopt},
      {"garbage", QVariant(QStringLiteral("\x01garbage")), std::nullopt},
      {"empty", QVariant(QString()), std::nullopt},
      {"absent", std::nullopt, std::nullopt},
  };
  TempDir dir;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QString written = q(dir.path()) + QStringLiteral("/w%1.conf").arg(n);
    QString fresh = q(dir.path()) + QStringLiteral("/r%1.conf").arg(n++);
    {
      QSettings writer(written, QSettings::IniFormat);
      writer.setValue("Other", 3);
      if (c.stored) writer.setValue(MenuBarStay::kKey, *c.stored);
      writer.sync();
      ASSERT_EQ(writer.status(), QSettings::NoError);
    }
    // A file this process never opened reads as a new process reads it: QSettings keeps the
    // values it wrote, typed, for the files it knows.
    ASSERT_TRUE(QFile::copy(written, fresh));
    QSettings reader(fresh, QSettings::IniFormat);
    if (c.stored && c.stored->typeId() == QMetaType::Bool) {
      EXPECT_EQ(reader.value(MenuBarStay::kKey).typeId(), QMetaType::QString);  // the trap
    }
    EXPECT_EQ(MenuBarStay::choiceIn(reader), c.choice);
    MenuBarStay::useFileForTest(fresh);
    EXPECT_EQ(MenuBarStay::choice(), c.choice);
    MenuBarStay::useFileForTest(std::nullopt);
  }
}

TEST(MenuBarStay, StoringNoneRemovesTheKey) {
  TempDir dir;
  MenuBarStay::useFileForTest(q(dir.path()) + "/s.conf");
  MenuBarStay::setChoice(true);
  EXPECT_EQ(MenuBarStay::choice(), true);
  MenuBarStay::setChoice(false);
  EXPECT_EQ(MenuBarStay::choice(), false);
  MenuBarStay::setChoice(std::nullopt);
  EXPECT_EQ(MenuBarStay::choice(), std::nullopt);
  EXPECT_FALSE(MenuBarStay::settings()->contains(MenuBarStay::kKey));
  MenuBarStay::useFileForTest(std::nullopt);
}

class ClosingTheWindow : public ::testing::Test {
 protected:
  explicit ClosingTheWindow(const CaptureMode& capture = {}) : shell(model, capture) {}
  void SetUp() override {
    MenuBarStay::useFileForTest(q(dir.path()) + "/Quillmere.conf");
    shell.setQuit([this] { quits++; });
    shell.launch();
    ASSERT_TRUE(eventuallyQt([&] { return model.pumpRunning(); }));
  }
  void TearDown() override {
    if (QMessageBox* b = shell.menuBarStay().question()) delete b;
    fake.signal();
    model.stop();
    MenuBarStay::useFileForTest(std::nullopt);
  }
  MainWindow& window() { return *shell.mainWindow(); }
  void closeWindow() {
    window().close();
    QApplication::processEvents();
  }

  TempDir dir;
  FakeCore fake;
  AppModel model{AppModel::Options{"/nonexistent/data", std::nullopt, FakeCore::table(), {}}};
  AppShell shell;
  int quits = 0;
};

// The same, while the views act as for a capture tool (none is started).
class ClosingTheWindowWhileCapturing : public ClosingTheWindow {
 protected:
  ClosingTheWindowWhileCapturing() : ClosingTheWindow(recording()) {}
  static CaptureMode recording() {
    CaptureMode capture;
    capture.recording = true;
    return capture;
  }
};

TEST_F(ClosingTheWindow, FirstCloseAsksKeepStaysAndTheNextCloseAsksNothing) {
  ASSERT_TRUE(window().isVisible());
  closeWindow();
  QMessageBox* box = shell.menuBarStay().question();
  ASSERT_NE(box, nullptr);
  EXPECT_TRUE(box->isVisible());
  EXPECT_EQ(box->text(), Words::kKeepInTrayQuestion);
  EXPECT_EQ(box->informativeText(), Words::kKeepInTrayExplanation);
  QStringList buttons;
  for (QAbstractButton* b : box->buttons()) buttons << b->text();
  EXPECT_EQ(buttons, (QStringList{Words::kKeepInTray, "Quit Quillmere"}));
  EXPECT_EQ(box->defaultButton(), shell.menuBarStay().keepButton());
  EXPECT_EQ(MenuBarStay::choice(), std::nullopt);  // nothing stored before the answer

  shell.menuBarStay().keepButton()->click();
  QApplication::processEvents();
  EXPECT_EQ(shell.menuBarStay().question(), nullptr);
  EXPECT_EQ(MenuBarStay::choice(), true);
  EXPECT_EQ(quits, 0);
  EXPECT_FALSE(window().isVisible());
  EXPECT_EQ(shell.opener().policy(), ActivationPolicy::Accessory);
  EXPECT_TRUE(model.pumpRunning());

  // "Open Quillmere" (the tray, a second launch) brings the window back; closing it again asks
  // nothing and keeps the app.
  shell.reopen();
  EXPECT_TRUE(window().isVisible());
  EXPECT_EQ(shell.opener().policy(), ActivationPolicy::Regular);
  closeWindow();
  EXPECT_EQ(shell.menuBarStay().question(), nullptr);
  EXPECT_EQ(quits, 0);
  EXPECT_EQ(shell.opener().policy(), ActivationPolicy::Accessory);
}

// Kept in the tray, the app comes back through its panel: the tray icon's activation opens
// the panel (offscreen there is no tray host, but the panel is there), and "Open Quillmere"
// brings the same window back.
TEST_F(ClosingTheWindow, KeptTheTraysOpenQuillmereBringsTheWindowBack) {
  closeWindow();
  ASSERT_NE(shell.menuBarStay().question(), nullptr);
  shell.menuBarStay().keepButton()->click();
  QApplication::processEvents();
  ASSERT_FALSE(window().isVisible());
  ASSERT_EQ(shell.opener().policy(), ActivationPolicy::Accessory);

  MenuBarPanel* panel = shell.menuBarPanel();
  ASSERT_NE(panel, nullptr);
  EXPECT_EQ(panel, shell.trayIcon()->panel());
  shell.trayIcon()->activate();
  ASSERT_TRUE(panel->isVisible());
  panel->openRow()->click();
  EXPECT_FALSE(panel->isVisible());
  EXPECT_TRUE(window().isVisible());
  EXPECT_EQ(shell.opener().policy(), ActivationPolicy::Regular);
  EXPECT_EQ(quits, 0);

  // The panel's Quit is the shell's quit.
  shell.trayIcon()->activate();
  panel->quitRow()->click();
  EXPECT_EQ(quits, 1);
}

TEST_F(ClosingTheWindow, QuitIsStoredAndQuits) {
  closeWindow();
  ASSERT_NE(shell.menuBarStay().question(), nullptr);
  shell.menuBarStay().quitButton()->click();
  QApplication::processEvents();
  EXPECT_EQ(MenuBarStay::choice(), false);
  EXPECT_EQ(quits, 1);
}

TEST_F(ClosingTheWindow, StoredFalseQuitsWithoutAsking) {
  MenuBarStay::setChoice(false);
  closeWindow();
  EXPECT_EQ(shell.menuBarStay().question(), nullptr);
  EXPECT_EQ(quits, 1);
}

TEST_F(ClosingTheWindow, AStoredValueOfAnotherKindIsAskedAgainAndReplaced) {
  MenuBarStay::settings()->setValue(MenuBarStay::kKey, "yes");
  closeWindow();
  ASSERT_NE(shell.menuBarStay().question(), nullptr);
  shell.menuBarStay().keepButton()->click();
  QApplication::processEvents();
  EXPECT_EQ(MenuBarStay::choice(), true);
  EXPECT_EQ(MenuBarStay::settings()->value(MenuBarStay::kKey).toString(), "true");
}

TEST_F(ClosingTheWindowWhileCapturing, NothingHappens) {
  closeWindow();
  EXPECT_EQ(shell.menuBarStay().question(), nullptr);
  EXPECT_EQ(quits, 0);
  EXPECT_EQ(MenuBarStay::choice(), std::nullopt);
  EXPECT_EQ(shell.opener().policy(), ActivationPolicy::Regular);
}

}  // namespace
}  // namespace qmr::app
