#include "app/ui/main_view.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QListWidget>
#include <QPointer>
#include <QSplitter>

#include "app/capture/capture_switches.h"
#include "app/model/app_model.h"
#include "app/ui/main_window.h"
#include "app/ui/recording_targets.h"
#include "app/ui/root_view.h"
#include "app/ui/sidebar_delegate.h"
#include "app/ui/window_opener.h"
#include "tests/support/fake_core.h"
#include "tests/support/snapshot_json.h"

namespace qmr::app {
namespace {

class MainViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.reply("snapshot", SnapshotJson{}.reply());
    model.start();
  }
  void TearDown() override {
    fake.signal();
    model.stop();
  }
  // The signed-in main window, shown.
  MainView& shown() {
    window = std::make_unique<MainWindow>(model, opener, nullptr);
    window->show();
    EXPECT_EQ(window->root()->screen(), RootView::Screen::Main);
    return *window->root()->main();
  }
  void recovered(int64_t n) {
    SnapshotJson s;
    s.recovered = n;
    fake.reply("snapshot", s.reply());
    model.refresh();
  }
  static void flushDeletes() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  FakeCore fake;
  AppModel model{AppModel::Options{"/nonexistent/data", std::nullopt, FakeCore::table(), {}}};
  WindowOpener opener;
  std::unique_ptr<MainWindow> window;
};

TEST_F(MainViewTest, TheSidebarListsThePagesInTwoGroups) {
  MainView& main = shown();
  QListWidget* list = main.sidebar();
  QStringList texts;
  for (int i = 0; i < list->count(); i++) texts << list->item(i)->text();
  EXPECT_EQ(texts, (QStringList{"Folders", "Computers", "Recovered Files", "", "Account"}));
  EXPECT_EQ(list->item(3)->flags(), Qt::NoItemFlags);  // the gap
  EXPECT_FALSE(list->item(3)->data(SidebarDelegate::kPageRole).isValid());
  for (Page p : kAllPages) {
    SCOPED_TRACE(pageTitle(p).toStdString());
    EXPECT_EQ(main.row(p)->data(SidebarDelegate::kPageRole).toInt(), int(p));
    EXPECT_EQ(main.row(p)->icon().name(), pageSymbol(p));
  }
}

TEST_F(MainViewTest, OnlyRecoveredFilesCarriesACountAndOnlyFromOne) {
  MainView& main = shown();
  struct Case {
    int64_t count;
    QVariant badge;
  };
  const Case cases[] = {
      {0, QVariant()}, {3, QVariant(QString("3"))}, {1, QVariant(QString("1"))}, {0, QVariant()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    recovered(c.count);
    EXPECT_EQ(main.row(Page::Recovered)->data(SidebarDelegate::kBadgeRole), c.badge);
    for (Page p : {Page::Folders, Page::Devices, Page::Account}) {
      EXPECT_FALSE(main.row(p)->data(SidebarDelegate::kBadgeRole).isValid());
    }
  }
}

TEST_F(MainViewTest, TheSelectionIsTheModelsPage) {
  MainView& main = shown();
  QListWidget* list = main.sidebar();
  main.row(Page::Recovered)->setSelected(true);
  EXPECT_EQ(model.page(), Page::Recovered);
  EXPECT_EQ(window->windowTitle(), "Recovered Files");
  list->clearSelection();
  EXPECT_EQ(model.page(), Page::Recovered);
  ASSERT_EQ(list->selectedItems().size(), 1);
  EXPECT_EQ(list->selectedItems().front(), main.row(Page::Recovered));
  model.setPage(Page::Account);
  EXPECT_EQ(list->selectedItems().front(), main.row(Page::Account));
  EXPECT_EQ(main.pageViewPage(), Page::Account);
  EXPECT_EQ(window->windowTitle(), "Account");
  list->item(3)->setSelected(true);  // the gap cannot be chosen
  EXPECT_EQ(model.page(), Page::Account);
}

TEST_F(MainViewTest, TheSidebarStaysBetween180And260) {
  MainView& main = shown();
  window->resize(940, 640);
  QCoreApplication::processEvents();
  EXPECT_EQ(main.sidebar()->width(), 200);
  EXPECT_EQ(main.sidebar()->minimumWidth(), 180);
  EXPECT_EQ(main.sidebar()->maximumWidth(), 260);
  main.splitter()->setSizes({40, 900});
  EXPECT_EQ(main.sidebar()->width(), 180);
  main.splitter()->setSizes({500, 440});
  EXPECT_EQ(main.sidebar()->width(), 260);
}

TEST_F(MainViewTest, APageLivesWhileItIsSelectedAndTheWindowOpen) {
  MainView& main = shown();
  QPointer<QWidget> folders = main.pageView();
  ASSERT_FALSE(folders.isNull());
  EXPECT_EQ(main.pageViewPage(), Page::Folders);
  model.setPage(Page::Devices);
  flushDeletes();
  EXPECT_TRUE(folders.isNull());
  QPointer<QWidget> devices = main.pageView();
  ASSERT_FALSE(devices.isNull());
  window->close();
  flushDeletes();
  EXPECT_TRUE(devices.isNull());
  EXPECT_EQ(main.pageView(), nullptr);
  model.setPage(Page::Account);  // while closed: no page is built
  EXPECT_EQ(main.pageView(), nullptr);
  window->show();
  EXPECT_EQ(main.pageViewPage(), Page::Account);
  EXPECT_NE(main.pageView(), nullptr);
}

TEST_F(MainViewTest, WhileRecordingEachRowIsATargetByItsTitle) {
  Recording::setActiveForTest(true);
  RecordingTargets::clearForTest();
  shown();
  for (Page p : kAllPages) {
    SCOPED_TRACE(pageTitle(p).toStdString());
    QWidget* mark = RecordingTargets::view(pageTitle(p));
    ASSERT_NE(mark, nullptr);
    EXPECT_EQ(mark->geometry(),
              window->root()->main()->sidebar()->visualItemRect(window->root()->main()->row(p)));
    EXPECT_TRUE(mark->testAttribute(Qt::WA_TransparentForMouseEvents));
  }
  Recording::setActiveForTest(std::nullopt);
  RecordingTargets::clearForTest();
}

TEST_F(MainViewTest, WithoutARecordingNothingIsTagged) {
  RecordingTargets::clearForTest();
  shown();
  for (Page p : kAllPages) EXPECT_EQ(RecordingTargets::registered(pageTitle(p)), nullptr);
}

}  // namespace
}  // namespace qmr::app
