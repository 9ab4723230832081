// Pictures of the Folders, Computers, Recovered Files and Account pages and of the join sheet
// over the main window, and of the About window, in both schemes, on a fake function table fed
// snapshots as the core writes them: for review only, each checked to exist, to have its
// window's size (940 × 640 for the main window) and not to be blank.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QPainter>
#include <QPushButton>
#include <memory>

#include "app/model/app_model.h"
#include "app/ui/about_window.h"
#include "app/ui/account_view.h"
#include "app/ui/available_row.h"
#include "app/ui/connection_section.h"
#include "app/ui/devices_view.h"
#include "app/ui/folders_view.h"
#include "app/ui/join_sheet.h"
#include "app/ui/main_view.h"
#include "app/ui/main_window.h"
#include "app/ui/root_view.h"
#include "app/ui/window_opener.h"
#include "tests/support/fake_core.h"
#include "tests/support/login_item_double.h"
#include "tests/support/page_replies.h"
#include "tests/support/screenshots.h"
#include "tests/support/ui_doubles.h"

namespace qmr::app {
namespace {

// SetUp() gives the main window this size, and its pictures are checked against it.
const QSize kSize(940, 640);

// Holds a model on the fake function table and a shown main window, so a test only has to pick a
// page and take its pictures. Members are destroyed in reverse order: `fake` and `snap` are
// declared before `model` and so outlive it.
class PagePictures : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string home = FolderAccess::home().toStdString();
    // Three different states: a folder at rest, one in the middle of syncing, and one whose path
    // is not found. The first two lie under the home folder, the third outside it.
    snap.folders = {
        {"F1", "Documents", home + "/Documents", "Up to date", 1204, 52000000, {"Beta"}},
        {"F2", "Photos", home + "/Photos", "Syncing with Beta (12 of 40)", 40, 812000000, {"Beta"}},
        {"F3", "Projects", "/media/usb/Projects", "Folder not found", 0, 0, {}, true},
    };
    snap.offers = {{"O1", "Music", "Beta", "BETA-ID", false, home + "/Music"}};
    // Matches the three entries of the "recovered" reply below; change both together.
    snap.recovered = 3;
    // One computer for each link state used here: lan, this, relay and offline.
    snap.devices = {
        {"BETA", "Beta", "lan", "Connected on this network", "", "lan", 0, "", "linux-laptop"},
        {"DEV-1", "Desk", "this", "This computer", "", "", 0, "", "linux-desktop"},
        {"SRV", "Attic", "relay", "Connected through Beta", "Beta", "relay", 0, "", "linux-server"},
        {"OLD", "Old Laptop", "offline", "Offline", "", "", 1709640000000, "", "darwin-laptop"},
    };
    fake.reply("snapshot", snap.reply());
    // The recovery times count back from now by one hour, one day and five days (5 × 86400000 ms),
    // so the distances are the same in each run.
    int64_t now = QDateTime::currentMSecsSinceEpoch();
    fake.reply("recovered", PageReplies::recoveredReply({
                                {"/d/trash/F1/report (1).pdf", "Documents", "F1",
                                 "Work/2024/report.pdf", "report.pdf", now - 3600000, 245000, now},
                                {"/d/trash/F2/beach (2).jpg", "Photos", "F2", "Holidays/beach.jpg",
                                 "beach.jpg", now - 86400000, 3400000, now},
                                {"/d/trash/F1/notes (3).txt", "Documents", "F1", "notes.txt",
                                 "notes.txt", now - 5 * 86400000LL, 812, now},
                            }));
    // Started only once both replies are in place, so the model cannot ask for them too early.
    model.start();
    window = std::make_unique<MainWindow>(model, opener, [](const QString&) {});
    window->resize(kSize);
    window->show();
  }
  void TearDown() override {
    // The window was built on the model and the opener, so it goes before the model is stopped.
    window.reset();
    fake.signal();
    model.stop();
  }

  void expectPictures(const QStringList& paths) {
    // One picture for each scheme. A failed ASSERT leaves only this helper, not the test, so
    // callers keep this call last.
    ASSERT_EQ(paths.size(), 2);
    for (const QString& path : paths) EXPECT_EQ(shotProblem(path, kSize), "") << path.toStdString();
  }

  FakeCore fake;
  PageReplies snap;
  AppModel model{AppModel::Options{"/nonexistent/data", std::nullopt, FakeCore::table(), {}}};
  WindowOpener opener;
  ViewerDouble viewer;
  ChooserDouble chooser;
  std::unique_ptr<MainWindow> window;
};

TEST_F(PagePictures, Folders) {
  model.setPage(Page::Folders);
  QApplication::processEvents();
  // Size and blankness would also pass for a picture of the wrong page, so the page's type is
  // checked first.
  ASSERT_NE(qobject_cast<FoldersView*>(window->root()->findChild<MainView*>()->pageView()),
            nullptr);
  expectPictures(takeShots(*window, "folders"));
}

TEST_F(PagePictures, Devices) {
  model.setPage(Page::Devices);
  QApplication::processEvents();
  ASSERT_NE(qobject_cast<DevicesView*>(window->root()->findChild<MainView*>()->pageView()),
            nullptr);
  expectPictures(takeShots(*window, "devices"));
}

TEST_F(PagePictures, Recovered) {
  model.setPage(Page::Recovered);
  QApplication::processEvents();
  expectPictures(takeShots(*window, "recovered"));
}

TEST_F(PagePictures, JoinSheet) {
  model.setPage(Page::Folders);
  QApplication::processEvents();
  auto* folders = qobject_cast<FoldersView*>(window->root()->findChild<MainView*>()->pageView());
  ASSERT_NE(folders, nullptr);
  // "O1" is the offer set in SetUp(); its button opens the sheet.
  folders->offerRow("O1")->joinButton()->click();
  JoinSheet* sheet = folders->joinSheet();
  ASSERT_NE(sheet, nullptr);
  // The sheet is a window of its own: the picture lays it over the main window's top centre,
  // where a sheet hangs.
  QStringList paths;
  QDir().mkpath(shotsDir());
  for (Scheme s : {Scheme::Light, Scheme::Dark}) {
    Appearance::apply(s);
    // Lets both windows take up the new scheme before either is grabbed.
    QApplication::processEvents();
    QPixmap picture = window->grab();
    {
      QPainter p(&picture);
      // Dims the main window with black at 40 of 255; drawn before the sheet, so that the sheet
      // itself keeps its full colours.
      p.fillRect(picture.rect(), QColor(0, 0, 0, 40));
      QPixmap over = sheet->grab();
      // Centred across: in a picture 940 wide, a sheet 400 wide would start at (940 - 400) / 2 =
      // 270.
      p.drawPixmap((picture.width() - over.width()) / 2, 52, over);
    }
    // The painter has ended with the block above, so the picture is complete when it is saved.
    QString path = shotsDir() + "/join" + (s == Scheme::Light ? "-light.png" : "-dark.png");
    ASSERT_TRUE(picture.save(path)) << path.toStdString();
    paths << path;
  }
  // The scheme belongs to the whole process; without this, later tests would start in the dark
  // one.
  Appearance::apply(Scheme::Light);
  expectPictures(paths);
}

TEST_F(PagePictures, AccountWithTheConnectionOpen) {
  // The page reads the login item as it is built and when it is shown, so the double has to exist
  // before the page is selected.
  LoginItemDouble login;
  model.setPage(Page::Account);
  QApplication::processEvents();
  auto* account = qobject_cast<AccountView*>(window->root()->findChild<MainView*>()->pageView());
  ASSERT_NE(account, nullptr);
  account->connection()->setOpen(true);
  // Gives the opened section a chance to be laid out before the pictures.
  QApplication::processEvents();
  expectPictures(takeShots(*window, "account"));
}

TEST_F(PagePictures, About) {
  AboutWindow about;
  about.show();
  QApplication::processEvents();
  QStringList paths = takeShots(about, "about");
  ASSERT_EQ(paths.size(), 2);
  for (const QString& path : paths) {
    // This window chooses its own size, so the pictures are compared with that instead of kSize.
    EXPECT_EQ(shotProblem(path, about.size()), "") << path.toStdString();
  }
}

}  // namespace
}  // namespace qmr::app
