// The Folders page on a fake function table fed snapshots as the core writes them, with the
// folder chooser and the file viewer replaced, and a sandbox double for the access branches.
#include "app/ui/pages/folders_view.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>
#include <atomic>
#include <memory>

#include "app/model/app_model.h"
#include "app/model/platform_words.h"
#include "app/ui/pages/available_row.h"
#include "app/ui/pages/folder_row.h"
#include "app/ui/pages/join_sheet.h"
#include "app/ui/pages/page_intro.h"
#include "app/ui/pages/warning_row.h"
#include "app/ui/widgets/elided_label.h"
#include "app/ui/widgets/folder_icon.h"
#include "app/ui/widgets/form_page.h"
#include "app/ui/widgets/form_section.h"
#include "app/ui/widgets/row_menu.h"
#include "app/ui/widgets/status_label.h"
#include "tests/support/fake_core.h"
#include "tests/support/page_replies.h"
#include "tests/support/qt_await.h"
#include "tests/support/ui_doubles.h"

namespace qmr::app {
namespace {

using namespace std::chrono_literals;

// The introduction the page is expected to show. The tests compare it with a section's footer,
// where an empty string stands for no introduction.
const QString kIntro = "Each folder here is kept the same on your other computers that have it.";

// Runs one page on a real AppModel whose core is the fake table. A test edits `snap`, and open()
// or publish() turns it into the fake's "snapshot" reply; from there the model reads it and the
// page rebuilds. The chooser and viewer doubles stand in for the system panels, so a test sets the
// answer before it clicks and reads the recorded requests afterwards.
class FoldersPage : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.reply("snapshot", snap.reply());
    fake.reply("recovered", PageReplies::recoveredReply({}));
  }
  // The page goes first because it holds a reference to the model. The model is null when a test
  // ends before open(), so stopping it is conditional.
  void TearDown() override {
    page.reset();
    if (model) {
      fake.signal();
      model->stop();
    }
  }

  // The model (started on the fake core, on a clock the test moves) and the page, shown.
  FoldersView& open() {
    // SetUp() has already set this reply, but a test may have edited `snap` since then. Setting it
    // again before start() lets the first build show those edits.
    fake.reply("snapshot", snap.reply());
    AppModel::Options o;
    o.dataDir = "/nonexistent/data";
    o.core = FakeCore::table();
    // The lambda keeps its own shared pointer to the counter, so the clock stays valid for as long
    // as the model holds the function. A stored 8001 reads as 8.001 s after the clock's epoch, and
    // time stands still until a test moves it.
    o.now = [t = clock] { return std::chrono::steady_clock::time_point(t->load() * 1ms); };
    model = std::make_unique<AppModel>(o);
    model->start();
    // The page takes `access` by reference. A test that needs other access assigns a whole new
    // value to this member before open(), and can read back later what the page changed in it.
    page = std::make_unique<FoldersView>(*model, nullptr, access);
    page->resize(940, 640);
    page->show();
    return *page;
  }
  // Publishes `snap` as the core's next snapshot.
  void publish() {
    fake.reply("snapshot", snap.reply());
    model->refresh();
  }
  // The text of the section's introduction, or an empty string when it has no footer or one of
  // another type; qobject_cast gives null in both cases.
  QString footerText(FormSection* s) {
    auto* intro = qobject_cast<PageIntro*>(s->footer());
    return intro ? intro->text() : QString();
  }

  FakeCore fake;
  PageReplies snap;
  std::shared_ptr<std::atomic<int64_t>> clock = std::make_shared<std::atomic<int64_t>>(0);  // ms
  // The first flag is false here, so tests that don't care about access run without the sandbox
  // rules. Those that do replace the value with one that starts with true.
  FolderAccess::Sandbox access{false, "/home/ann", "/home/ann", {}, {}};
  ChooserDouble chooser;
  ViewerDouble viewer;
  // Declared before `page` so that, even without TearDown(), the page would be destroyed before
  // the model it refers to.
  std::unique_ptr<AppModel> model;
  std::unique_ptr<FoldersView> page;
};

TEST_F(FoldersPage, EmptyStateAndNoIntro) {
  FoldersView& v = open();
  EXPECT_TRUE(v.emptySection()->isVisible());
  EXPECT_FALSE(v.mineSection()->isVisible());
  EXPECT_FALSE(v.offersSection()->isVisible());
  EXPECT_FALSE(v.warningSection()->isVisible());
  EXPECT_EQ(v.emptyAddButton()->text(), "Add Folder…");
  EXPECT_EQ(v.addButton()->text(), "Add Folder");
  EXPECT_EQ(v.addButton()->toolTip(), "Add a folder to sync");
  EXPECT_EQ(footerText(v.mineSection()), "");
  EXPECT_EQ(footerText(v.offersSection()), "");
}

TEST_F(FoldersPage, IntroUnderTheFirstListShown) {
  struct Case {
    const char* name;
    bool folders, offers;
    QString mineFooter, offersFooter;
  };
  const Case cases[] = {
      {"only offers", false, true, "", kIntro},
      {"only folders", true, false, kIntro, ""},
      {"both", true, true, kIntro, ""},
  };
  // One page goes through all the cases, so the changes between them are tested too. From "only
  // offers" to "only folders" the introduction has to leave one footer and appear in the other.
  FoldersView& v = open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    snap.folders.clear();
    snap.offers.clear();
    if (c.folders) snap.folders.push_back({"F1", "Docs", "/home/ann/Docs"});
    // With an offer alone the introduction belongs to this list; when a folder is listed as well,
    // the folder list comes first and takes it.
    if (c.offers)
      snap.offers.push_back({"O1", "Photos", "Beta", "BETA-ID", true, "/home/ann/Photos"});
    publish();
    EXPECT_FALSE(v.emptySection()->isVisible());
    EXPECT_EQ(v.mineSection()->isVisible(), c.folders);
    EXPECT_EQ(v.offersSection()->isVisible(), c.offers);
    EXPECT_EQ(footerText(v.mineSection()), c.mineFooter);
    EXPECT_EQ(footerText(v.offersSection()), c.offersFooter);
    EXPECT_EQ(v.mineSection()->header(), Words::kOnThisComputer);
    EXPECT_EQ(v.offersSection()->header(), "On Your Other Computers");
  }
}

TEST_F(FoldersPage, OffersNameTheirComputer) {
  snap.offers = {{"O1", "Photos", "Beta", "BETA-ID", true, "/home/ann/Photos"},
                 {"O2", "Music", "Gamma", "GAMMA-ID", false, "/home/ann/Music"}};
  FoldersView& v = open();
  ASSERT_NE(v.offerRow("O1"), nullptr);
  ASSERT_NE(v.offerRow("O2"), nullptr);
  EXPECT_EQ(v.offerRow("O1")->labelText()->text(), "Photos");
  EXPECT_EQ(v.offerRow("O1")->fromText()->text(), "On Beta");
  EXPECT_EQ(v.offerRow("O2")->fromText()->text(), "On Gamma · offline now");
  EXPECT_EQ(v.offerRow("O1")->joinButton()->text(), "Sync Here…");
  EXPECT_EQ(v.offerRow("O1")->icon()->kind(), FolderIcon::Kind::Elsewhere);
  EXPECT_EQ(v.offersSection()->ids(), (QStringList{"O1", "O2"}));
}

TEST_F(FoldersPage, NotConnectedWarningOnlyPastEightSecondsAtTheNextBuild) {
  // Set before open(), so the model sees the lost connection from its first snapshot, with the
  // clock at 0. The 8000 and 8001 below are therefore the time spent disconnected.
  snap.connected = false;
  FoldersView& v = open();
  EXPECT_FALSE(v.warningSection()->isVisible());
  *clock = 8000;
  snap.deviceName = "Desk 2";  // a different snapshot: the page is built again
  publish();
  EXPECT_FALSE(v.warningSection()->isVisible()) << "exactly 8 s shows nothing";
  *clock = 8001;
  // Gives a timer, if the page had one, the chance to fire. The clock is already past the limit
  // here, but nothing has rebuilt the page.
  QApplication::processEvents();
  EXPECT_FALSE(v.warningSection()->isVisible()) << "no timer: only the next build shows it";
  // Another changed name makes this snapshot differ from the last, so the page is built again and
  // tests the time anew: 8001 ms is over the limit of 8000.
  snap.deviceName = "Desk 3";
  publish();
  ASSERT_TRUE(v.warningSection()->isVisible());
  auto* w = v.warningSection()->row<WarningRow>("warning");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->title(), "Not connected to the Quillmere service.");
  EXPECT_EQ(w->message(),
            "Computers on this network still sync. Others are reached again once the "
            "connection is back.");
  // The clock stays at 8001, so it is the restored connection alone that hides the warning.
  snap.connected = true;
  publish();
  EXPECT_FALSE(v.warningSection()->isVisible());
}

TEST_F(FoldersPage, FolderRowsWithAndWithoutAccess) {
  // Format::path writes the process's home folder as "~".
  const std::string h = FolderAccess::home().toStdString();
  const QString home = FolderAccess::home();
  // F1 is syncing, with 1 of 2 done. F2 is marked missing and also lies outside the granted
  // folders, which shows which of the two states the row puts first.
  snap.folders = {{"F1", "Docs", h + "/Docs", "Syncing with Beta (1 of 2)", 1, 3, {"Beta"}},
                  {"F2", "Gone", h + "/Gone", "Folder not found", 0, 0, {}, true}};
  // Access covers Docs and not Gone. It has to be in place before open(), because the rows are
  // built there.
  access = {true, home, home + "/.var/box", {home + "/Docs"}, {}};
  FoldersView& v = open();
  FolderRow* docs = v.folderRow("F1");
  FolderRow* gone = v.folderRow("F2");
  ASSERT_TRUE(docs && gone);
  EXPECT_EQ(docs->labelText()->text(), "Docs");
  EXPECT_EQ(docs->pathText()->text(), "~/Docs");
  EXPECT_EQ(docs->pathText()->toolTip(), home + "/Docs");
  EXPECT_EQ(docs->status()->text(), "Syncing with Beta (1 of 2)");
  EXPECT_EQ(docs->status()->tone(), Tone::Busy);
  EXPECT_EQ(docs->icon()->kind(), FolderIcon::Kind::Local);
  EXPECT_FALSE(docs->allowAccessAction()->isVisible());
  QStringList items;
  // The list takes in hidden actions as well. That is why "Allow Access…" is expected in the menu
  // of Docs although the check above finds it invisible.
  for (QAction* a : docs->menu()->items()->actions()) items << (a->isSeparator() ? "-" : a->text());
  EXPECT_EQ(items,
            (QStringList{"Allow Access…", Words::kShowInFiles, "-", Words::kStopSyncingHere}));

  // Missing access wins over the core's own "Folder not found", which appears only once access has
  // been given.
  EXPECT_EQ(gone->status()->text(), "Needs access");
  EXPECT_EQ(gone->status()->tone(), Tone::Problem);
  EXPECT_EQ(gone->icon()->kind(), FolderIcon::Kind::Unavailable);
  EXPECT_TRUE(gone->allowAccessAction()->isVisible());

  // Allow Access… with a folder that does not cover it: the notice, still no access.
  chooser.answer(home + "/Other");
  gone->allowAccessAction()->trigger();
  ASSERT_EQ(chooser.requests.size(), 1u);
  EXPECT_EQ(chooser.requests[0].prompt, "Allow Access");
  EXPECT_EQ(chooser.requests[0].message, "Choose “Gone” so Quillmere can keep syncing it.");
  EXPECT_EQ(chooser.requests[0].startDir, home + "/Gone");
  ASSERT_TRUE(model->alert());
  EXPECT_EQ(model->alert()->title, "That's a different folder");
  EXPECT_EQ(model->alert()->message, "Choose “Gone” at ~/Gone, or a folder that contains it.");
  EXPECT_EQ(gone->status()->text(), "Needs access");
  // The folder itself: the row follows at once, with the core's status and tone.
  model->clearAlert();
  chooser.answer(home + "/Gone");
  gone->allowAccessAction()->trigger();
  EXPECT_FALSE(model->alert());
  // No snapshot was published since the grant, so the row has to update itself. The icon stays
  // Unavailable, now because the core reports the folder missing.
  EXPECT_EQ(gone->status()->text(), "Folder not found");
  EXPECT_EQ(gone->status()->tone(), Tone::Problem);
  EXPECT_EQ(gone->icon()->kind(), FolderIcon::Kind::Unavailable);  // missing
  EXPECT_FALSE(gone->allowAccessAction()->isVisible());

  docs->revealAction()->trigger();
  EXPECT_EQ(viewer.opened, QStringList{home + "/Docs"});
}

// Each case fixes the reply to "check_folder" and then follows the flow to its end: a notice, a
// question, an add or nothing. The snapshot is never changed, so the page stays empty and its
// button can start every case.
TEST_F(FoldersPage, AddFlow) {
  struct Case {
    const char* name;
    std::optional<std::string> check;  // the reply to "check_folder"
    QString alertTitle;                // none: no alert
    QString alertMessage;
    std::optional<QString> confirm;
    bool adds;  // "add_folder" sent (after confirming, when asked)
  };
  const Case cases[] = {
      {"an empty folder: no question", R"({"ok":true,"result":{"problem":"","note":""}})", "", "",
       std::nullopt, true},
      {"a note asks first", R"({"ok":true,"result":{"problem":"","note":"It holds 3 items."}})",
       "Sync “X”?", "It holds 3 items.", "Sync", true},
      {"a problem",
       R"({"ok":true,"result":{"problem":"That folder is already synced on this device.","note":""}})",
       "This folder can't be synced", "That folder is already synced on this device.", std::nullopt,
       false},
      {"a failing call ends silently", R"({"ok":false,"error":"not started"})", "", "",
       std::nullopt, false},
      {"no reply ends silently", std::nullopt, "", "", std::nullopt, false},
  };
  FoldersView& v = open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // In the last case the value is nullopt, which leaves the call without a reply.
    fake.reply("check_folder", c.check);
    fake.reply("add_folder", R"({"ok":true,"result":null})");
    // The fake's count runs on through the whole test, so each case compares with the count at its
    // own start.
    int addsBefore = fake.callsOf("add_folder");
    chooser.requests.clear();
    chooser.answer("/home/ann/X");
    v.emptyAddButton()->click();
    ASSERT_EQ(chooser.requests.size(), 1u);
    EXPECT_EQ(chooser.requests[0].prompt, "Sync This Folder");
    EXPECT_EQ(chooser.requests[0].message,
              "Choose a folder to keep the same on your other computers.");
    EXPECT_EQ(chooser.requests[0].startDir, "/home/ann");
    EXPECT_TRUE(chooser.requests[0].canCreate);
    // Read straight after the click with no waiting, because the check runs synchronously inside
    // the flow.
    EXPECT_EQ(fake.lastArgs("check_folder"), R"({"path":"/home/ann/X"})");
    if (c.alertTitle.isEmpty()) {
      EXPECT_FALSE(model->alert()) << model->alert()->title.toStdString();
    } else {
      ASSERT_TRUE(model->alert());
      EXPECT_EQ(model->alert()->title, c.alertTitle);
      EXPECT_EQ(model->alert()->message, c.alertMessage);
      EXPECT_EQ(model->alert()->confirm, c.confirm);
      EXPECT_FALSE(model->alert()->destructive);
      // Runs the question's action as a confirming user would. It comes before clearAlert(), since
      // the action belongs to the alert that call removes.
      if (c.confirm) model->alert()->action();
      model->clearAlert();
    }
    if (c.adds) {
      // The add goes through the model and may reach the core after the click has returned, so it
      // is waited for, unlike the check.
      ASSERT_TRUE(eventuallyQt([&] { return fake.callsOf("add_folder") == addsBefore + 1; }));
      EXPECT_EQ(fake.lastArgs("add_folder"), R"({"path":"/home/ann/X"})");
    } else {
      // Lets queued work run first, so that an add sent by mistake would be counted.
      QApplication::processEvents();
      EXPECT_EQ(fake.callsOf("add_folder"), addsBefore);
    }
  }
  // The toolbar's button runs the same flow; a cancelled chooser does nothing.
  chooser.requests.clear();
  // No answer is set for this click, which the double treats as a cancelled chooser. The request
  // itself still has to be recorded once.
  v.addButton()->click();
  EXPECT_EQ(chooser.requests.size(), 1u);
  EXPECT_FALSE(model->alert());
}

// The chosen folder is the home folder itself, which the sandbox rule refuses. No "check_folder"
// call and an empty `active` show that the flow ended before both the core and the grant.
TEST_F(FoldersPage, SandboxRuleRefusesBeforeTheCore) {
  access = {true, "/home/ann", "/home/ann/.var/box", {}, {}};
  FoldersView& v = open();
  chooser.answer("/home/ann");
  v.add();
  ASSERT_TRUE(model->alert());
  EXPECT_EQ(model->alert()->title, "This folder can't be synced");
  EXPECT_EQ(model->alert()->message,
            "Your whole home folder cannot be synced. Choose a folder inside it, such as Desktop "
            "or Documents.");
  EXPECT_EQ(fake.callsOf("check_folder"), 0);
  EXPECT_TRUE(access.active.isEmpty());
}

TEST_F(FoldersPage, StopSyncingAsksThenRemovesAndPrunes) {
  snap.folders = {{"F1", "Docs", "/home/ann/Docs"}};
  // The one grant and its bookmark belong to the only folder listed, so once that folder is gone
  // nothing needs them.
  access = {true, "/home/ann", "/home/ann/.var/box", {"/home/ann/Docs"}, {{"/home/ann/Docs", "b"}}};
  FoldersView& v = open();
  fake.reply("remove_folder", R"({"ok":true,"result":null})");
  v.folderRow("F1")->stopAction()->trigger();
  ASSERT_TRUE(model->alert());
  EXPECT_EQ(model->alert()->title, Words::stopSyncingTitle("Docs"));
  EXPECT_EQ(model->alert()->message, Words::kStopSyncingMessage);
  EXPECT_EQ(model->alert()->confirm, QString("Stop Syncing"));
  EXPECT_TRUE(model->alert()->destructive);
  // The question alone must send nothing; the removal waits for the action.
  EXPECT_EQ(fake.callsOf("remove_folder"), 0);
  // A copy, because the alert is cleared before the action runs.
  auto action = model->alert()->action;
  model->clearAlert();
  // The next snapshot has to lack the folder before the action runs, since access is given up only
  // for folders no longer listed. Only the reply is set, without publish(), so the page learns of
  // the removal through the action itself.
  snap.folders.clear();
  fake.reply("snapshot", snap.reply());
  action();
  // The bookmark goes after the removal has completed, so the test waits for it and only then
  // checks the call and the empty state.
  ASSERT_TRUE(eventuallyQt([&] { return access.bookmarks.isEmpty(); }));
  EXPECT_EQ(fake.lastArgs("remove_folder"), R"({"id":"F1"})");
  EXPECT_TRUE(v.emptySection()->isVisible());
}

TEST_F(FoldersPage, SyncHereOpensTheJoinSheetForTheOfferAsShown) {
  snap.offers = {{"O1", "Photos", "Beta", "BETA-ID", true, "/home/ann/Photos"}};
  FoldersView& v = open();
  v.offerRow("O1")->joinButton()->click();
  JoinSheet* sheet = v.joinSheet();
  ASSERT_NE(sheet, nullptr);
  EXPECT_TRUE(sheet->isVisible());
  EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
  EXPECT_EQ(sheet->offer().label, "Photos");
  // A later snapshot does not change the sheet's offer.
  snap.offers[0].label = "Pictures";
  // The page rebuilds its rows with the new label while the sheet is open, but the sheet holds its
  // own copy of the offer.
  publish();
  EXPECT_EQ(sheet->offer().label, "Photos");
  sheet->cancelButton()->click();
  // The sheet may go only when later events run, so the page's pointer is awaited rather than read
  // at once.
  ASSERT_TRUE(eventuallyQt([&] { return v.joinSheet() == nullptr; }));
}

TEST_F(FoldersPage, AThousandHostileFoldersBuildQuickly) {
  QString longLabel = QString(10 * 1024, u'x');
  for (int i = 0; i < 1000; i++) {
    // The labels take turns by i % 3: F0 has 10240 characters, F1 a line break and markup, F2
    // right-to-left text. The checks at the end rely on F0 and F1 having these.
    std::string label = i % 3 == 0   ? longLabel.toStdString()
                        : i % 3 == 1 ? "line\nbreak <img src=x>"
                                     : "מסמכים " + std::to_string(i);
    snap.folders.push_back({"F" + std::to_string(i), label, "/home/ann/" + std::to_string(i)});
  }
  QElapsedTimer t;
  t.start();
  FoldersView& v = open();
  QApplication::processEvents();
  EXPECT_EQ(v.mineSection()->ids().size(), 1000);
  // Built again with every row kept: a second build reuses them.
  FolderRow* first = v.folderRow("F0");
  snap.deviceName = "Desk 2";
  publish();
  // The same pointer means the row was kept; a rebuild that made new rows would give another
  // address.
  EXPECT_EQ(v.folderRow("F0"), first);
  // The limit of 20 s covers both builds, as the timer started before open().
  EXPECT_LT(t.elapsed(), 20000);
  ElidedLabel* label = first->labelText();
  EXPECT_EQ(label->text(), longLabel);
  // The full text stays in the label, while what is drawn is cut to fit and ends in an ellipsis.
  EXPECT_LT(label->shownText().size(), 1000);
  EXPECT_TRUE(label->shownText().endsWith(u'…'));
  // Even the longest label must not make the content wider than the visible area.
  EXPECT_LE(v.form()->content()->width(), v.form()->viewport()->width());
  EXPECT_EQ(v.folderRow("F1")->labelText()->shownText().contains(u'\n'), false);
}

}  // namespace
}  // namespace qmr::app
