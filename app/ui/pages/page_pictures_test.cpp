// Pictures of the Folders, Computers, Recovered Files and Account pages, of the join sheet and
// of an alert over the main window, and of the About window, in both schemes, on a fake
// function table fed snapshots as the core writes them: for review, each checked to show no
// text cut, to exist, to have its window's size (940 × 640 for the main window) and not to be
// blank. And the check for cut texts itself.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QLabel>
#include <QMainWindow>
#include <QMenuBar>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>
#include <memory>

#include "app/capture/window_frame.h"
#include "app/model/app_model.h"
#include "app/ui/about_window.h"
#include "app/ui/main_view.h"
#include "app/ui/main_window.h"
#include "app/ui/pages/account_view.h"
#include "app/ui/pages/available_row.h"
#include "app/ui/pages/connection_section.h"
#include "app/ui/pages/devices_view.h"
#include "app/ui/pages/folders_view.h"
#include "app/ui/pages/join_sheet.h"
#include "app/ui/root_view.h"
#include "app/ui/window_opener.h"
#include "tests/support/fake_core.h"
#include "tests/support/login_item_double.h"
#include "tests/support/page_replies.h"
#include "tests/support/screenshots.h"
#include "tests/support/ui_doubles.h"

namespace qmr::app {
namespace {

const QSize kSize(940, 640);

// The pictures' check for cut texts: a label or button smaller than its text, or a menu bar
// with a menu in its overflow, is reported; the same window with room for them is not.
TEST(CutTexts, FindsWhatAPictureWouldShowCut) {
  Appearance::apply(Scheme::Light);
  QMainWindow window;
  window.menuBar()->addMenu("Quillmere");
  auto* column = new QWidget;
  auto* layout = new QVBoxLayout(column);
  auto* tagline = new QLabel("Keeps the folders you choose the same on your computers.");
  auto* wrapped =
      new QLabel(QString("Files go straight from one computer to the next. ").repeated(4));
  wrapped->setWordWrap(true);
  auto* button = new QPushButton("Sync Here\u2026");
  for (QWidget* w : {static_cast<QWidget*>(tagline), static_cast<QWidget*>(wrapped),
                     static_cast<QWidget*>(button)}) {
    layout->addWidget(w);
  }
  window.setCentralWidget(column);
  window.resize(900, 400);
  window.show();
  settleLayouts();
  EXPECT_EQ(cutTexts(window), QStringList{});

  tagline->setFixedWidth(tagline->sizeHint().width() - 12);
  wrapped->setFixedHeight(wrapped->heightForWidth(wrapped->width()) / 2);
  button->setFixedWidth(button->minimumSizeHint().width() - 10);
  window.menuBar()->setFixedWidth(20);
  settleLayouts();
  const QStringList cut = cutTexts(window);
  ASSERT_EQ(cut.size(), 4) << cut.join("; ").toStdString();
  EXPECT_TRUE(cut[0].startsWith("label \u201CKeeps the folders")) << cut[0].toStdString();
  EXPECT_TRUE(cut[1].startsWith("label \u201CFiles go straight")) << cut[1].toStdString();
  EXPECT_TRUE(cut[2].startsWith("button \u201CSync Here")) << cut[2].toStdString();
  EXPECT_EQ(cut[3], "menu bar: a menu is in its \u00BB overflow");
}

class PagePictures : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string home = FolderAccess::home().toStdString();
    snap.folders = {
        {"F1", "Documents", home + "/Documents", "Up to date", 1204, 52000000, {"Beta"}},
        {"F2", "Photos", home + "/Photos", "Syncing with Beta (12 of 40)", 40, 812000000, {"Beta"}},
        {"F3", "Projects", "/media/usb/Projects", "Folder not found", 0, 0, {}, true},
    };
    snap.offers = {{"O1", "Music", "Beta", "BETA-ID", false, home + "/Music"}};
    snap.recovered = 3;
    snap.devices = {
        {"BETA", "Beta", "lan", "Connected on this network", "", "lan", 0, "", "linux-laptop"},
        {"DEV-1", "Desk", "this", "This computer", "", "", 0, "", "linux-desktop"},
        {"SRV", "Attic", "relay", "Connected through Beta", "Beta", "relay", 0, "", "linux-server"},
        {"OLD", "Old Laptop", "offline", "Offline", "", "", 1709640000000, "", "darwin-laptop"},
    };
    fake.reply("snapshot", snap.reply());
    int64_t now = QDateTime::currentMSecsSinceEpoch();
    fake.reply("recovered", PageReplies::recoveredReply({
                                {"/d/trash/F1/report (1).pdf", "Documents", "F1",
                                 "Work/2024/report.pdf", "report.pdf", now - 3600000, 245000, now},
                                {"/d/trash/F2/beach (2).jpg", "Photos", "F2", "Holidays/beach.jpg",
                                 "beach.jpg", now - 86400000, 3400000, now},
                                {"/d/trash/F1/notes (3).txt", "Documents", "F1", "notes.txt",
                                 "notes.txt", now - 5 * 86400000LL, 812, now},
                            }));
    model.start();
    window = std::make_unique<MainWindow>(model, opener, [](const QString&) {});
    window->resize(kSize);
    window->show();
  }
  void TearDown() override {
    window.reset();
    fake.signal();
    model.stop();
  }

  // Pictures of the main window with `over` (a window of its own: a sheet, an alert) laid over
  // its centre line `top` px down, in the frame and shadow the capture tools give it, the window
  // behind dimmed. Cut texts in either fail the test, as in takeShots.
  QStringList picturesWith(QWidget& over, const QString& name, int top) {
    QStringList paths;
    QDir().mkpath(shotsDir());
    for (Scheme s : {Scheme::Light, Scheme::Dark}) {
      Appearance::apply(s);
      settleLayouts();
      QString path = shotsDir() + "/" + name + (s == Scheme::Light ? "-light.png" : "-dark.png");
      const QStringList cut = cutTexts(*window) + cutTexts(over);
      EXPECT_TRUE(cut.isEmpty()) << path.toStdString()
                                 << " shows cut: " << cut.join("; ").toStdString();
      QImage picture = window->grab().toImage();
      {
        QPainter p(&picture);
        p.fillRect(QRect(QPoint(), window->size()), QColor(0, 0, 0, 40));
        QImage framed = WindowFrame::framed(over.grab().toImage());
        const QSizeF size = QSizeF(framed.size()) / framed.devicePixelRatio();
        p.drawImage(QPointF((window->width() - size.width()) / 2, top - WindowFrame::kShadow),
                    framed);
      }
      if (!picture.save(path)) return {};
      paths << path;
    }
    Appearance::apply(Scheme::Light);
    settleLayouts();
    return paths;
  }

  void expectPictures(const QStringList& paths) {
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
  folders->offerRow("O1")->joinButton()->click();
  JoinSheet* sheet = folders->joinSheet();
  ASSERT_NE(sheet, nullptr);
  // The sheet hangs from the main window's top centre.
  expectPictures(picturesWith(*sheet, "join", 52));
}

TEST_F(PagePictures, StopSyncingAlert) {
  model.setPage(Page::Folders);
  QApplication::processEvents();
  auto* folders = qobject_cast<FoldersView*>(window->root()->findChild<MainView*>()->pageView());
  ASSERT_NE(folders, nullptr);
  folders->stop(model.snap().folderList().at(1));
  QMessageBox* alert = window->root()->alertBox();
  ASSERT_NE(alert, nullptr);
  expectPictures(picturesWith(*alert, "alert", 140));
}

TEST_F(PagePictures, AccountWithTheConnectionOpen) {
  LoginItemDouble login;
  model.setPage(Page::Account);
  QApplication::processEvents();
  auto* account = qobject_cast<AccountView*>(window->root()->findChild<MainView*>()->pageView());
  ASSERT_NE(account, nullptr);
  account->connection()->setOpen(true);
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
    EXPECT_EQ(shotProblem(path, about.size()), "") << path.toStdString();
  }
}

}  // namespace
}  // namespace qmr::app
