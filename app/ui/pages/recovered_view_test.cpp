// The Recovered Files page on a fake function table fed the core's replies, with the file viewer
// replaced.
#include "app/ui/pages/recovered_view.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QPushButton>
#include <algorithm>
#include <memory>
#include <thread>

#include "app/model/app_model.h"
#include "app/model/platform_words.h"
#include "app/ui/pages/page_intro.h"
#include "app/ui/pages/page_rules.h"
#include "app/ui/pages/recovered_row.h"
#include "app/ui/widgets/elided_label.h"
#include "app/ui/widgets/empty_state.h"
#include "app/ui/widgets/form_section.h"
#include "app/ui/widgets/row_menu.h"
#include "tests/support/fake_core.h"
#include "tests/support/page_replies.h"
#include "tests/support/qt_await.h"
#include "tests/support/ui_doubles.h"

namespace qmr::app {
namespace {

const PageReplies::RecoveredJ kNotes{"/d/trash/F1/notes (2024-03-01 10-00-00).txt",
                                     "Docs",
                                     "F1",
                                     "work/notes.txt",
                                     "notes.txt",
                                     1,
                                     3,
                                     2};
// Its relative path has no directory, so its detail starts with "Docs · ", where the one for
// kNotes starts with "Docs › work · ".
const PageReplies::RecoveredJ kPlan{
    "/d/trash/F1/plan (2024-03-01 09-00-00).txt", "Docs", "F1", "plan.txt", "plan.txt", 0, 1500, 2};

class RecoveredPage : public ::testing::Test {
 protected:
  // The replies are in place before the model starts, so its first reads already find two copies.
  void SetUp() override {
    snap.recovered = 2;
    fake.reply("snapshot", snap.reply());
    fake.reply("recovered", PageReplies::recoveredReply({kNotes, kPlan}));
    model.start();
  }
  void TearDown() override {
    // The page holds a reference to the model and is connected to it, so it goes first.
    page.reset();
    fake.signal();
    model.stop();
  }
  // Showing the page makes it reload the list; replies set before this call are therefore the ones
  // its rows come from.
  RecoveredView& open() {
    page = std::make_unique<RecoveredView>(model);
    page->resize(940, 640);
    page->show();
    return *page;
  }

  FakeCore fake;
  PageReplies snap;
  AppModel model{AppModel::Options{"/nonexistent/data", std::nullopt, FakeCore::table(), {}}};
  ViewerDouble viewer;
  std::unique_ptr<RecoveredView> page;
};

// The empty replies replace those of SetUp before the page opens, so the reload on show brings an
// empty list and the placeholder must be there.
TEST_F(RecoveredPage, NothingRecovered) {
  snap.recovered = 0;
  fake.reply("snapshot", snap.reply());
  fake.reply("recovered", PageReplies::recoveredReply({}));
  model.refresh();
  RecoveredView& v = open();
  ASSERT_NE(v.emptyState(), nullptr);
  EXPECT_TRUE(v.emptyState()->isVisible());
  EXPECT_EQ(v.emptyState()->title(), "Nothing recovered");
  EXPECT_FALSE(v.emptyState()->message());
  auto* footer = qobject_cast<PageIntro*>(v.section()->footer());
  ASSERT_NE(footer, nullptr);
  EXPECT_EQ(footer->text(),
            "When another computer replaces or deletes a file, the copy that was here is kept "
            "for 30 days.");
  EXPECT_EQ(v.section()->header(), "");
}

TEST_F(RecoveredPage, RowsInTheCoresOrderReloadedOnShow) {
  // The model may have read the list when it started, so only the difference counts.
  int before = fake.callsOf("recovered");
  RecoveredView& v = open();
  // Exact and without waiting: the constructor only lays out what the model holds, and the one
  // read is made inside show().
  EXPECT_EQ(fake.callsOf("recovered"), before + 1);  // each time it appears
  EXPECT_EQ(v.section()->ids(),
            (QStringList{QString::fromStdString(kNotes.path), QString::fromStdString(kPlan.path)}));
  RecoveredRow* r = v.row(QString::fromStdString(kNotes.path));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->nameLabel()->text(), "notes.txt");
  EXPECT_EQ(r->detailLabel()->text(), PageRules::recoveredDetail(r->file()));
  // The line above compares with the rule's own output; these two prefixes pin the text itself,
  // with and without a directory.
  EXPECT_TRUE(r->detailLabel()->text().startsWith("Docs › work · "));
  EXPECT_TRUE(
      v.row(QString::fromStdString(kPlan.path))->detailLabel()->text().startsWith("Docs · "));
  EXPECT_EQ(r->restoreButton()->text(), "Restore");
  QStringList items;
  // Separators have no text of their own to compare, so they are written as "-".
  for (QAction* a : r->menu()->items()->actions()) items << (a->isSeparator() ? "-" : a->text());
  EXPECT_EQ(items, (QStringList{Words::kShowInFiles, "-", "Delete Now…"}));
  EXPECT_EQ(r->menu()->toolTip(), "More");
  EXPECT_EQ(r->contextMenuPolicy(), Qt::CustomContextMenu);
  // Reveals the kept copy where it lies in the trash, unlike Restore, which reveals the path the
  // core returns.
  r->revealAction()->trigger();
  EXPECT_EQ(viewer.revealed, QStringList{QString::fromStdString(kNotes.path)});
  EXPECT_EQ(v.emptyState(), nullptr);
}

// The replies change only after the page is open: the row for kNotes exists to be clicked, while
// the reads that follow the restore find it gone.
TEST_F(RecoveredPage, RestoreRevealsTheReturnedPathThenRereads) {
  RecoveredView& v = open();
  fake.reply("restore_recovered",
             R"({"ok":true,"result":{"path":"/home/ann/Docs/work/notes.txt"}})");
  // The core no longer lists it, and counts one less.
  snap.recovered = 1;
  fake.reply("snapshot", snap.reply());
  fake.reply("recovered", PageReplies::recoveredReply({kPlan}));
  RecoveredRow* r = v.row(QString::fromStdString(kNotes.path));
  r->restoreButton()->click();
  // No events have been processed since the click, so the answer cannot have re-enabled the button
  // yet.
  EXPECT_FALSE(r->restoreButton()->isEnabled());  // while the restore runs off the GUI thread
  // The callback reveals first, then reloads and refreshes without returning to the event loop, so
  // by the time this wait ends both reads are in the call log.
  ASSERT_TRUE(eventuallyQt([&] { return !viewer.revealed.isEmpty(); }));
  EXPECT_EQ(viewer.revealed, QStringList{"/home/ann/Docs/work/notes.txt"});
  // The command names the copy by its path in the trash; the place it goes back to is the core's
  // answer.
  EXPECT_EQ(fake.lastArgs("restore_recovered"), R"({"path":")" + kNotes.path + R"("})");
  EXPECT_FALSE(model.alert());
  // The list and the snapshot (the badge's count) are read again: the row is gone. The pump
  // may read "snapshot" meanwhile on its own thread; the page reads on this one.
  auto log = fake.callLog();
  auto restoreAt = std::find_if(log.begin(), log.end(),
                                [](const auto& c) { return c.method == "restore_recovered"; });
  ASSERT_NE(restoreAt, log.end());
  std::vector<std::string> after;
  for (auto it = restoreAt + 1; it != log.end(); ++it) {
    if (it->thread == std::this_thread::get_id()) after.push_back(it->method);
  }
  // Fatal on failure, since the next lines index the first two entries.
  ASSERT_GE(after.size(), 2u);
  EXPECT_EQ(after[0], "recovered");
  EXPECT_EQ(after[1], "snapshot");
  EXPECT_EQ(model.snap().recovered, 1);
  ASSERT_TRUE(eventuallyQt([&] { return v.section()->ids().size() == 1; }));
  EXPECT_EQ(v.section()->ids(), QStringList{QString::fromStdString(kPlan.path)});
}

// Both refusals go through one open page, so the second round also shows that the first left the
// row usable.
TEST_F(RecoveredPage, RestoreRefusedIsANoticeAndTheListIsRereadAnyway) {
  const char* refusals[] = {"That recovered file is no longer there.",
                            "Its folder is no longer synced on this device."};
  RecoveredView& v = open();
  for (const char* why : refusals) {
    SCOPED_TRACE(why);
    // A notice left from the previous round would end the wait below at once, before this round's
    // answer.
    model.clearAlert();
    fake.reply("restore_recovered", std::string(R"({"ok":false,"error":")") + why + R"("})");
    int reloads = fake.callsOf("recovered");
    int reads = fake.callsOf("snapshot");
    RecoveredRow* r = v.row(QString::fromStdString(kNotes.path));
    r->restoreButton()->click();
    ASSERT_TRUE(eventuallyQt([&] { return model.alert().has_value(); }));
    EXPECT_EQ(model.alert()->title, "That didn't work");
    EXPECT_EQ(model.alert()->message, why);
    // No confirm text: this is a plain notice, where the question before a delete has one.
    EXPECT_FALSE(model.alert()->confirm);
    EXPECT_TRUE(viewer.revealed.isEmpty());
    // The list is read just once more, but the snapshot at least once, as the pump may read that
    // one too.
    EXPECT_EQ(fake.callsOf("recovered"), reloads + 1);
    EXPECT_GE(fake.callsOf("snapshot"), reads + 1);
    // The copy is still listed: its row stays, and Restore can be pressed again.
    EXPECT_EQ(v.row(QString::fromStdString(kNotes.path)), r);
    // Holds only because the path leaves the page's set of running restores before the list is
    // rebuilt.
    EXPECT_TRUE(r->restoreButton()->isEnabled());
  }
}

TEST_F(RecoveredPage, DeleteNowAsksFirst) {
  RecoveredView& v = open();
  fake.reply("delete_recovered", R"({"ok":true,"result":null})");
  RecoveredRow* r = v.row(QString::fromStdString(kNotes.path));
  // Cancel: nothing is sent.
  r->deleteAction()->trigger();
  // The lines below dereference the alert, so a missing one must end the test here.
  ASSERT_TRUE(model.alert());
  EXPECT_EQ(model.alert()->title, "Delete this copy now?");
  EXPECT_EQ(model.alert()->message, "It will not be kept for the rest of the 30 days.");
  EXPECT_EQ(model.alert()->confirm, QString("Delete"));
  EXPECT_TRUE(model.alert()->destructive);
  model.clearAlert();
  // Gives anything queued by the cancelled question a chance to run before the count is expected
  // to be zero.
  QApplication::processEvents();
  EXPECT_EQ(fake.callsOf("delete_recovered"), 0);
  // Delete: the copy goes, and the list is read again.
  r->deleteAction()->trigger();
  // Copied out before the alert that holds it is cleared, in the order a dialog closes and then
  // acts.
  auto action = model.alert()->action;
  model.clearAlert();
  fake.reply("recovered", PageReplies::recoveredReply({kPlan}));
  int reloads = fake.callsOf("recovered");
  action();
  // The count is compared with the one taken just before the action, so earlier reloads cannot
  // satisfy the wait.
  ASSERT_TRUE(eventuallyQt([&] { return fake.callsOf("recovered") > reloads; }));
  EXPECT_EQ(fake.lastArgs("delete_recovered"), R"({"path":")" + kNotes.path + R"("})");
  EXPECT_FALSE(model.alert());
  EXPECT_EQ(v.section()->ids(), QStringList{QString::fromStdString(kPlan.path)});
}

TEST_F(RecoveredPage, DeleteRefusedIsANotice) {
  RecoveredView& v = open();
  fake.reply("delete_recovered", R"({"ok":false,"error":"not a recovered file"})");
  // Calls the page directly with the file its row holds, passing by the menu that the test above
  // covers.
  v.remove(v.row(QString::fromStdString(kNotes.path))->file());
  model.alert()->action();
  // The question itself may still be the current alert, so the wait is for one without a confirm
  // text.
  ASSERT_TRUE(eventuallyQt([&] { return model.alert() && !model.alert()->confirm; }));
  EXPECT_EQ(model.alert()->title, "That didn't work");
  EXPECT_EQ(model.alert()->message, "not a recovered file");
}

TEST_F(RecoveredPage, LongAndHostileNamesAreCutInTheMiddle) {
  PageReplies::RecoveredJ longOne = kNotes;
  // 10240 letters, a line break and "end.txt" make 10248 characters, of which fewer than 1000 may
  // be shown.
  longOne.name = std::string(10 * 1024, 'n') + "\nend.txt";
  // The path stays that of kNotes, so the row is still found by a short id.
  longOne.rel = "a/" + longOne.name;
  fake.reply("recovered", PageReplies::recoveredReply({longOne}));
  RecoveredView& v = open();
  RecoveredRow* r = v.row(QString::fromStdString(longOne.path));
  ASSERT_NE(r, nullptr);
  QString shown = r->nameLabel()->shownText();
  EXPECT_LT(shown.size(), 1000);
  // The end must survive the cut, as it carries the file's extension.
  EXPECT_TRUE(shown.endsWith("end.txt")) << shown.right(20).toStdString();
  EXPECT_TRUE(shown.contains(u'…'));
  // The tooltip keeps the whole name, line break included.
  EXPECT_EQ(r->nameLabel()->toolTip(), QString::fromStdString(longOne.name));
}

}  // namespace
}  // namespace qmr::app
