/*
 * Drives a real main window on a scripted snapshot and checks the sidebar from both sides: rows
 * chosen in the list must move the model, and pages set on the model must move the list. Other
 * tests read drawn pixels, splitter widths, page lifetimes and recording marks. Every test builds
 * its window with shown(); the view that returns lives as long as the fixture's window.
 */
#include "app/ui/main_view.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QImage>
#include <QListWidget>
#include <QPointer>
#include <QSplitter>

#include "app/model/app_model.h"
#include "app/ui/main_window.h"
#include "app/ui/recording_targets.h"
#include "app/ui/root_view.h"
#include "app/ui/sidebar_delegate.h"
#include "app/ui/widgets/appearance.h"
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
  MainView& shown(const CaptureMode& capture = {}) {
    window = std::make_unique<MainWindow>(model, opener, nullptr, capture);
    window->show();
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function returning
    // a reference cannot do.
    EXPECT_EQ(window->root()->screen(), RootView::Screen::Main);
    return *window->root()->main();
  }
  // Scripts a new count and has the model read it. The badge test looks straight afterwards
  // without running the event loop, so it relies on refresh() having applied the snapshot on
  // return.
  void recovered(int64_t n) {
    SnapshotJson s;
    s.recovered = n;
    fake.reply("snapshot", s.reply());
    model.refresh();
  }
  // processEvents() leaves deleteLater() requests made outside an event loop waiting, so the tests
  // send them by type.
  static void flushDeletes() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  FakeCore fake;
  AppModel model{AppModel::Options{"/nonexistent/data", std::nullopt, FakeCore::table(), {}}};
  WindowOpener opener;
  // Declared last so that it is destroyed first, before the opener and the model it refers to.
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

// The selected row as drawn: the highlight across the whole row (the badge lies on it, inverted)
// and the page's symbol in the highlighted text's colour, where its own accent would vanish.
TEST_F(MainViewTest, TheSelectedRowShowsItsSymbolAndBadgeOnTheHighlight) {
  Appearance::apply(Scheme::Light);
  MainView& main = shown();
  recovered(3);
  model.setPage(Page::Recovered);
  QApplication::processEvents();
  QListWidget* list = main.sidebar();
  const QPalette palette = list->palette();
  const QColor highlight = palette.color(QPalette::Active, QPalette::Highlight);
  const QColor onHighlight = palette.color(QPalette::Active, QPalette::HighlightedText);
  // Selected rows of every page, the one with the badge last.
  for (Page p : {Page::Folders, Page::Account, Page::Recovered}) {
    SCOPED_TRACE(pageTitle(p).toStdString());
    model.setPage(p);
    QApplication::processEvents();
    const QRect row = list->visualItemRect(main.row(p));
    const QImage drawn = list->viewport()->grab(row).toImage();
    const qreal dpr = drawn.devicePixelRatio();
    // Positions are in logical pixels, the image in device pixels: at a ratio of 2, x = 10 is read
    // at pixel 20.
    auto at = [&](int x, int y) { return QColor(drawn.pixel(int(x * dpr), int(y * dpr))); };
    const int middle = row.height() / 2;
    // The symbol sits in the first 32 px: some of it in the highlighted text's colour.
    int symbolPixels = 0;
    for (int x = 0; x < 32; x++) {
      for (int y = 0; y < row.height(); y++) {
        if (at(x, y) == onHighlight) symbolPixels++;
      }
    }
    // Only exact colours count, so pixels blended at the symbol's edges are left out of the total.
    EXPECT_GT(symbolPixels, 10);
    // The highlight reaches the row's trailing end, beyond the badge.
    EXPECT_EQ(at(row.width() - 3, middle), highlight);
    EXPECT_EQ(at(row.width() - 3, 2), highlight);
  }
  // The badge: the highlighted text's colour at its leading end, on the highlight.
  const QRect row = list->visualItemRect(main.row(Page::Recovered));
  // The loop ended on Recovered, so its row is still the selected one here.
  const QImage drawn = list->viewport()->grab(row).toImage();
  const qreal dpr = drawn.devicePixelRatio();
  const int badgeStart = row.width() - 8 - 20;  // a one-digit badge is 20 px wide
  // In a row 200 px wide the badge runs from 172 to 192, so the samples lie at 175, just inside,
  // and 169, just outside.
  EXPECT_EQ(QColor(drawn.pixel(int((badgeStart + 3) * dpr), int(row.height() / 2 * dpr))),
            onHighlight);
  EXPECT_EQ(QColor(drawn.pixel(int((badgeStart - 3) * dpr), int(row.height() / 2 * dpr))),
            highlight);
}

TEST_F(MainViewTest, OnlyRecoveredFilesCarriesACountAndOnlyFromOne) {
  MainView& main = shown();
  struct Case {
    int64_t count;
    QVariant badge;
  };
  // The last step goes from 1 back to 0, which shows that a badge once set is taken away again.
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
  // An empty selection reaches rowChosen(), which calls showPage() to select the model's row
  // again.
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
  // The children cannot collapse, so 40 is raised to the minimum of 180 instead of hiding the
  // list; below, 500 is cut to 260.
  main.splitter()->setSizes({40, 900});
  EXPECT_EQ(main.sidebar()->width(), 180);
  main.splitter()->setSizes({500, 440});
  EXPECT_EQ(main.sidebar()->width(), 260);
}

TEST_F(MainViewTest, APageLivesWhileItIsSelectedAndTheWindowOpen) {
  MainView& main = shown();
  // QPointer turns null when its widget is deleted, so it can tell deletion from hiding.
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
  // The marks are registered while the view is built, so the switch must be on and old entries
  // gone before shown().
  RecordingTargets::setOn(true);
  RecordingTargets::clearForTest();
  shown(CaptureMode::read({"quillmere", "--record", "demo.mp4"}, {}));
  for (Page p : kAllPages) {
    SCOPED_TRACE(pageTitle(p).toStdString());
    QWidget* mark = RecordingTargets::view(pageTitle(p));
    ASSERT_NE(mark, nullptr);
    // The mark is a child of the viewport, and visualItemRect() is in viewport coordinates too, so
    // the two compare directly.
    EXPECT_EQ(mark->geometry(),
              window->root()->main()->sidebar()->visualItemRect(window->root()->main()->row(p)));
    EXPECT_TRUE(mark->testAttribute(Qt::WA_TransparentForMouseEvents));
  }
  // These are static calls outside the fixture, so TearDown() does not undo them.
  RecordingTargets::setOn(false);
  RecordingTargets::clearForTest();
}

TEST_F(MainViewTest, WithoutARecordingNothingIsTagged) {
  RecordingTargets::clearForTest();
  shown();
  // The view calls recordingTarget() for its rows in either mode, so this also checks that the
  // call registers nothing when recording is off.
  for (Page p : kAllPages) EXPECT_EQ(RecordingTargets::registered(pageTitle(p)), nullptr);
}

}  // namespace
}  // namespace qmr::app
