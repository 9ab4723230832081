// The words a Linux user reads: the whole app (the shell on a fake function table: every page,
// the row menus, the tray's panel and menu, the About window, the alerts, the question at the
// first close and the sign-in screen after a removal) names this computer, the file manager
// and the tray as a Linux desktop does. No label, button, menu item, tooltip, accessible name
// or alert says "Mac", "Finder" or "menu bar".
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QSet>

#include "app/model/app_model.h"
#include "app/model/platform_words.h"
#include "app/shell/app_shell.h"
#include "app/ui/main_view.h"
#include "app/ui/main_window.h"
#include "app/ui/menu_bar_stay.h"
#include "app/ui/pages/account_view.h"
#include "app/ui/pages/connection_section.h"
#include "app/ui/pages/folder_row.h"
#include "app/ui/pages/folders_view.h"
#include "app/ui/root_view.h"
#include "app/ui/widgets/capsule_label.h"
#include "app/ui/widgets/elided_label.h"
#include "tests/support/fake_core.h"
#include "tests/support/login_item_double.h"
#include "tests/support/page_replies.h"
#include "tests/support/qt_await.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ui_doubles.h"

namespace qmr::app {
namespace {

// Every text a widget and its children show or announce.
void collect(QWidget* top, QSet<QString>& out) {
  QList<QWidget*> all = top->findChildren<QWidget*>();
  all.prepend(top);
  for (QWidget* w : all) {
    out << w->toolTip() << w->accessibleName() << w->accessibleDescription() << w->windowTitle();
    if (auto* l = qobject_cast<QLabel*>(w)) out << l->text();
    if (auto* l = qobject_cast<ElidedLabel*>(w)) out << l->text();
    if (auto* l = qobject_cast<CapsuleLabel*>(w)) out << l->text();
    if (auto* b = qobject_cast<QAbstractButton*>(w)) out << b->text();
    if (auto* e = qobject_cast<QLineEdit*>(w)) out << e->placeholderText();
    if (auto* m = qobject_cast<QMessageBox*>(w)) out << m->text() << m->informativeText();
    for (QAction* a : w->actions()) out << a->text() << a->toolTip();
  }
  for (QAction* a : top->findChildren<QAction*>()) out << a->text() << a->toolTip();
}

class LinuxWords : public ::testing::Test {
 protected:
  void SetUp() override {
    MenuBarStay::useFileForTest(QString::fromStdString(dir.path()) + "/Quillmere.conf");
    snap.folders = {{"F1", "Documents", "/home/ann/Documents", "Up to date", 12, 5200, {"Beta"}}};
    snap.offers = {{"O1", "Music", "Beta", "BETA-ID", true, "/home/ann/Music"}};
    snap.devices = {
        {"DEV-1", "Desk", "this", "This computer", "", "", 0, "", "linux-desktop"},
        {"BETA", "Beta", "lan", "Connected on this network", "", "lan", 0, "", "linux-laptop"},
    };
    snap.recovered = 1;
    fake.reply("snapshot", snap.reply());
    fake.reply("recovered", PageReplies::recoveredReply(
                                {{"/d/trash/F1/notes (1).txt", "Documents", "F1", "notes.txt",
                                  "notes.txt", 1709640000000, 812, 1712232000000}}));
    shell.setQuit([] {});
    shell.launch();
    ASSERT_TRUE(eventuallyQt([&] { return model.snap().signedIn; }));
  }
  void TearDown() override {
    if (QMessageBox* b = shell.menuBarStay().question()) delete b;
    fake.signal();
    model.stop();
    MenuBarStay::useFileForTest(std::nullopt);
  }

  // What every top-level window (shown or not: menus and the panel open on demand) holds now.
  void look() {
    QApplication::processEvents();
    for (QWidget* w : QApplication::topLevelWidgets()) collect(w, texts);
  }
  void lookAtAlert() {
    ASSERT_TRUE(model.alert());
    texts << model.alert()->title << model.alert()->message
          << model.alert()->confirm.value_or(QString());
    look();
    model.clearAlert();
  }
  QWidget* page() { return shell.mainWindow()->root()->findChild<MainView*>()->pageView(); }

  TempDir dir;
  FakeCore fake;
  PageReplies snap;
  LoginItemDouble login;
  ViewerDouble viewer;
  AppModel model{AppModel::Options{"/nonexistent/data", std::nullopt, FakeCore::table(), {}}};
  AppShell shell{model};
  QSet<QString> texts;
};

TEST_F(LinuxWords, NothingSaysMacFinderOrMenuBar) {
  for (Page p : {Page::Folders, Page::Devices, Page::Recovered, Page::Account}) {
    model.setPage(p);
    if (p == Page::Recovered) model.reloadRecovered();
    QApplication::processEvents();
    if (auto* account = qobject_cast<AccountView*>(page())) {
      account->connection()->setOpen(true);
      account->signOutButton()->click();
      lookAtAlert();
    }
    look();
  }
  model.setPage(Page::Folders);
  QApplication::processEvents();
  auto* folders = qobject_cast<FoldersView*>(page());
  ASSERT_NE(folders, nullptr);
  ASSERT_NE(folders->folderRow("F1"), nullptr);
  folders->folderRow("F1")->stopAction()->trigger();
  lookAtAlert();

  // No folders and no offers: the empty state.
  snap.folders.clear();
  snap.offers.clear();
  fake.reply("snapshot", snap.reply());
  model.refresh();
  ASSERT_TRUE(eventuallyQt([&] { return model.snap().folderList().isEmpty(); }));
  look();

  shell.openWindow(QStringLiteral("about"));
  look();

  // The first close asks whether to stay in the tray.
  shell.mainWindow()->close();
  QApplication::processEvents();
  ASSERT_NE(shell.menuBarStay().question(), nullptr);
  look();
  delete shell.menuBarStay().question();

  // The account removed this computer: the sign-in screen says so.
  PageReplies out;
  out.signedIn = false;
  std::string removed = out.reply();
  removed.replace(removed.find(R"("removed":false)"), 15, R"("removed":true)");
  fake.reply("snapshot", removed);
  model.refresh();
  ASSERT_TRUE(eventuallyQt([&] { return model.snap().removed; }));
  shell.reopen();
  look();

  // The walk reached every text that names this computer, the file manager or the tray.
  for (const QString& word :
       {Words::kThisComputer, Words::kOnThisComputer, Words::kNoFoldersMessage, Words::kShowInFiles,
        Words::kStopSyncingHere, Words::stopSyncingTitle("Documents"), Words::kStopSyncingMessage,
        Words::showInFilesTooltip("Documents"), Words::kKeepInTraySetting, Words::kKeepInTrayDetail,
        Words::kHowReached, Words::kSignOutTitle, Words::kSignOutMessage,
        Words::kKeepInTrayQuestion, Words::kKeepInTrayExplanation, Words::kKeepInTray,
        Words::kRemovedNotice}) {
    EXPECT_TRUE(texts.contains(word)) << word.toStdString();
  }
  const QRegularExpression mac(QStringLiteral(R"(\bMac\b|macOS|Finder|menu ?bar)"),
                               QRegularExpression::CaseInsensitiveOption);
  for (const QString& t : texts) EXPECT_FALSE(mac.match(t).hasMatch()) << t.toStdString();
}

}  // namespace
}  // namespace qmr::app
