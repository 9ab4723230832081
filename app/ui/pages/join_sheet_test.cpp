// The join sheet on a fake function table, with the folder chooser replaced and a sandbox double
// for the access branches.
#include "app/ui/pages/join_sheet.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <memory>

#include "app/model/app_model.h"
#include "app/ui/widgets/plain_label.h"
#include "tests/support/app_on_core.h"
#include "tests/support/fake_core.h"
#include "tests/support/local_service.h"
#include "tests/support/page_replies.h"
#include "tests/support/qt_await.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ui_doubles.h"

namespace qmr::app {
namespace {

// A "check_folder" reply that lets the sheet go on: the note alone does not keep it open, as the
// joins under this default reply show.
constexpr char kNoProblem[] = R"({"ok":true,"result":{"problem":"","note":"It holds 3 items."}})";

// Every test gets a started model on the fake core, one offer and a visible parent window. Change
// `offer` before open(), since the sheet keeps its own copy; `access` is held by reference, so a
// change to it also reaches a sheet that is already open.
class JoinSheetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The replies are in place before start(), so the model finds them from its first call on.
    fake.reply("snapshot", PageReplies{}.reply());
    fake.reply("check_folder", kNoProblem);
    fake.reply("join_folder", R"({"ok":true,"result":null})");
    model.start();
    offer.id = "O1";
    offer.label = "Photos";
    offer.from = "Beta";
    offer.reachable = true;
    offer.suggestedPath = "/home/ann/Photos";
    window.resize(940, 640);
    window.show();
  }
  void TearDown() override {
    // The sheet goes first, while the model and the access state it refers to still exist. If it
    // closed and was deleted during the test, the QPointer is null and the delete does nothing.
    delete sheet.data();
    fake.signal();
    model.stop();
  }

  JoinSheet& open() {
    sheet = new JoinSheet(model, offer, &window, access);
    // Qt deletes a closed sheet through the event loop, so isVisible() can still be asked right
    // after a click. Once events have run, the returned reference may dangle and `sheet` tells
    // whether the object is gone.
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->open();
    return *sheet;
  }

  FakeCore fake;
  AppModel model{AppModel::Options{"/nonexistent/data", std::nullopt, FakeCore::table(), {}}};
  AvailableFolder offer;
  // With this value "Sync Here" goes straight on to "check_folder"; the access tests assign a
  // whole new value instead.
  FolderAccess::Sandbox access{false, "/home/ann", "/home/ann", {}, {}};
  // Without an answer() it acts as a cancelled chooser, and it records each request for the test
  // to read.
  ChooserDouble chooser;
  QWidget window;
  QPointer<JoinSheet> sheet;
};

TEST_F(JoinSheetTest, TextsAndTheSuggestedPath) {
  JoinSheet& s = open();
  EXPECT_TRUE(s.isVisible());
  EXPECT_EQ(s.windowModality(), Qt::WindowModal);
  EXPECT_EQ(s.titleLabel()->text(), "Sync “Photos” Here");
  EXPECT_EQ(s.descriptionLabel()->text(),
            "“Photos” from Beta will be kept the same here and on your other computers that have "
            "it.");
  EXPECT_EQ(s.pathField()->text(), "/home/ann/Photos");
  EXPECT_EQ(s.chooseButton()->text(), "Choose…");
  EXPECT_EQ(s.cancelButton()->text(), "Cancel");
  EXPECT_EQ(s.syncButton()->text(), "Sync Here");
  EXPECT_TRUE(s.syncButton()->isDefault());
  EXPECT_TRUE(s.syncButton()->isEnabled());
  EXPECT_FALSE(s.problemLabel()->isVisible());
  EXPECT_EQ(s.width(), 460);
  // Markup in the core's texts stays text.
  EXPECT_EQ(s.titleLabel()->textFormat(), Qt::PlainText);
}

// The label and the computer's name come from another device: any length or script, markup
// included, shows as plain text within the sheet's width and a few lines.
TEST_F(JoinSheetTest, AHostileLabelStaysPlainAndWithinTheSheet) {
  const QString markup = "<b>x</b> & <img src=\"y\">";
  // Three ways to overflow: a single word of 10000 letters with nowhere to break, 12000 characters
  // of ordinary words, and right-to-left words that end in markup.
  const QString names[] = {QString(10000, u'n'), QString("Holiday ").repeated(1500),
                           QString("\u05e9\u05dc\u05d5\u05dd ").repeated(1000) + markup};
  for (const QString& name : names) {
    SCOPED_TRACE(name.left(20).toStdString());
    offer.label = name;
    offer.from = name;
    JoinSheet& s = open();
    // Lets the pending layout work finish, so the sizes read below are the final ones.
    QApplication::processEvents();
    EXPECT_EQ(s.width(), 460);
    EXPECT_LE(s.height(), 460);
    EXPECT_TRUE(s.titleLabel()->text().endsWith(u'\u2026'));
    EXPECT_TRUE(s.descriptionLabel()->text().endsWith(u'\u2026'));
    // The label's text itself is bounded, so the cut is not just a matter of how much gets
    // painted.
    EXPECT_LE(s.titleLabel()->text().size(), 600);
    for (PlainLabel* l : {s.titleLabel(), s.descriptionLabel()}) {
      EXPECT_EQ(l->textFormat(), Qt::PlainText);
      EXPECT_LE(l->width(), 420);
      // A label lower than its text needs at this width would hide its last line.
      EXPECT_GE(l->height(), l->heightForWidth(l->width()));
    }
    // open() points `sheet` at the next one, so this one would otherwise stay over the window
    // until the window goes.
    delete sheet.data();
  }
  offer.label = markup;
  // This label is short enough not to be cut, so the title has to hold the markup letter for
  // letter.
  JoinSheet& s = open();
  EXPECT_EQ(s.titleLabel()->text(), "Sync \u201C" + markup + "\u201D Here");
}

TEST_F(JoinSheetTest, SuggestedPathInsideTheContainerShowsUnderTheRealHome) {
  access = {true, "/home/ann", "/home/ann/.var/box", {}, {}};
  // The container's home at the front is swapped for the real one: "/home/ann/.var/box/Photos"
  // shows as "/home/ann/Photos". It is set before open(), as the sheet takes its copy of the offer
  // then.
  offer.suggestedPath = "/home/ann/.var/box/Photos";
  EXPECT_EQ(open().pathField()->text(), "/home/ann/Photos");
}

TEST_F(JoinSheetTest, SyncHereNeedsMoreThanSpacesAndTabs) {
  JoinSheet& s = open();
  const std::pair<QString, bool> cases[] = {
      {"", false}, {"  \t", false}, {" ", false}, {"x", true}, {"x\n", true}, {"\t/a\t", true},
  };
  for (const auto& [text, enabled] : cases) {
    s.pathField()->setText(text);
    // path() gives the field as typed; the spaces and tabs come off on the way to the core.
    EXPECT_EQ(s.path(), text);
    EXPECT_EQ(s.syncButton()->isEnabled(), enabled) << text.toStdString();
  }
}

TEST_F(JoinSheetTest, AProblemShowsInlineAndKeepsItOpen) {
  fake.reply(
      "check_folder",
      R"({"ok":true,"result":{"problem":"That folder is already synced on this device.","note":""}})");
  JoinSheet& s = open();
  s.pathField()->setText("  /home/ann/Photos\t");
  s.syncButton()->click();
  // The check is read within the click, so its arguments are there without waiting. The spaces and
  // the tab typed around the path are gone.
  EXPECT_EQ(fake.lastArgs("check_folder"), R"({"path":"/home/ann/Photos"})");
  EXPECT_TRUE(s.isVisible());
  EXPECT_TRUE(s.problemLabel()->isVisible());
  EXPECT_EQ(s.problemLabel()->text(), "That folder is already synced on this device.");
  EXPECT_EQ(s.problem(), "That folder is already synced on this device.");
  EXPECT_EQ(fake.callsOf("join_folder"), 0);
  // Editing the field does not clear it; a later check that finds nothing closes the sheet.
  s.pathField()->setText("/home/ann/Elsewhere");
  EXPECT_TRUE(s.problemLabel()->isVisible());
}

TEST_F(JoinSheetTest, AValidTargetJoinsAndClosesAtOnce) {
  JoinSheet& s = open();
  s.pathField()->setText(" /home/ann/Pictures ");
  s.syncButton()->click();
  EXPECT_FALSE(s.isVisible());  // before the join has run
  // The join runs after the click has returned, so the test waits for the call before it reads the
  // arguments.
  ASSERT_TRUE(eventuallyQt([&] { return fake.callsOf("join_folder") == 1; }));
  EXPECT_EQ(fake.lastArgs("join_folder"), R"({"id":"O1","path":"/home/ann/Pictures"})");
  EXPECT_TRUE(eventuallyQt([&] { return sheet.isNull(); }));  // deleted on close
  EXPECT_FALSE(model.alert());
}

TEST_F(JoinSheetTest, AFailingCheckStillJoins) {
  // Here the call itself fails, unlike a reply that names a problem: there is no verdict to show,
  // so the join goes ahead with the suggested path.
  fake.reply("check_folder", std::nullopt);  // no reply
  JoinSheet& s = open();
  s.syncButton()->click();
  EXPECT_FALSE(s.isVisible());
  ASSERT_TRUE(eventuallyQt([&] { return fake.callsOf("join_folder") == 1; }));
}

TEST_F(JoinSheetTest, AFailedJoinIsANoticeOverTheWindow) {
  fake.reply("join_folder",
             R"({"ok":false,"error":"That folder is not offered by any device right now."})");
  open().syncButton()->click();
  // The sheet has closed by the time the refusal comes, so the text turns up in the model's alert
  // instead of under the field.
  ASSERT_TRUE(eventuallyQt([&] { return model.alert().has_value(); }));
  EXPECT_EQ(model.alert()->title, "That didn't work");
  EXPECT_EQ(model.alert()->message, "That folder is not offered by any device right now.");
}

TEST_F(JoinSheetTest, ChooseOpensNearTheFieldAndAppendsTheLabel) {
  // The walk upwards needs a folder that really exists. "/home/ann" need not, because chooserStart
  // falls back to the home folder without asking whether it is there.
  TempDir dir;
  QString existing = QString::fromStdString(dir.path());
  access.home = "/home/ann";
  struct Case {
    QString field;
    QString start;
  };
  // The second case climbs past "deeper" and "missing" to `existing`. "x", the blank and "a\nb"
  // hold no slash, so their parent is empty; the long name and "/" both lead to "/". All five end
  // at the home folder.
  const std::vector<Case> cases = {
      {existing + "/Photos", existing},
      {existing + "/missing/deeper/Photos", existing},
      {"x", "/home/ann"},
      {" ", "/home/ann"},
      {"a\nb", "/home/ann"},
      {"/" + QString(4096, u'p'), "/home/ann"},
      {"/", "/home/ann"},
  };
  JoinSheet& s = open();
  for (const auto& c : cases) {
    // Emptied each round, so that entry 0 belongs to this click.
    chooser.requests.clear();
    s.pathField()->setText(c.field);
    s.chooseButton()->click();  // cancelled: nothing changes
    ASSERT_EQ(chooser.requests.size(), 1u);
    EXPECT_EQ(chooser.requests[0].startDir, c.start) << c.field.left(40).toStdString();
    EXPECT_EQ(chooser.requests[0].prompt, "Choose");
    EXPECT_EQ(chooser.requests[0].message, "Choose where to keep “Photos”.");
    EXPECT_TRUE(chooser.requests[0].canCreate);
    EXPECT_EQ(s.path(), c.field);
  }
  // An empty field opens in the folder that holds the home folder (when it exists).
  chooser.requests.clear();
  // The open sheet sees the new home through its reference; an empty field then starts at the
  // parent of `existing`/ann, which is `existing`.
  access.home = existing + "/ann";
  s.pathField()->setText("");
  s.chooseButton()->click();
  EXPECT_EQ(chooser.requests.at(0).startDir, existing);

  // A parent given with or without a trailing slash must lead to the same path, with one slash
  // before the label.
  chooser.answer(existing + "/");
  s.chooseButton()->click();
  EXPECT_EQ(s.path(), existing + "/Photos");
  chooser.answer(existing);
  s.chooseButton()->click();
  EXPECT_EQ(s.path(), existing + "/Photos");
  EXPECT_EQ(fake.callsOf("join_folder"), 0);
}

TEST_F(JoinSheetTest, WithoutAccessSyncHereAsksForAParentFirst) {
  // No folder has been granted here, so the suggested path is not covered and "Sync Here" has to
  // ask.
  access = {true, "/home/ann", "/home/ann/.var/box", {}, {}};
  JoinSheet& s = open();
  // Cancelled: the sheet stays, nothing is sent.
  s.syncButton()->click();
  ASSERT_EQ(chooser.requests.size(), 1u);
  EXPECT_EQ(chooser.requests[0].prompt, "Sync Here");
  EXPECT_TRUE(s.isVisible());
  // Access comes before the check: the core is not asked about a place the app cannot reach yet.
  EXPECT_EQ(fake.callsOf("check_folder"), 0);
  // A parent chosen: access granted, the field shows the place, the join starts there.
  chooser.answer("/home/ann/Pictures");
  s.syncButton()->click();
  // The grant is for the chosen parent, while the join goes to the label's folder beneath it.
  EXPECT_TRUE(access.active.contains("/home/ann/Pictures"));
  ASSERT_TRUE(eventuallyQt([&] { return fake.callsOf("join_folder") == 1; }));
  EXPECT_EQ(fake.lastArgs("join_folder"), R"({"id":"O1","path":"/home/ann/Pictures/Photos"})");
}

TEST_F(JoinSheetTest, TheSandboxRuleShowsInline) {
  // "/home/ann" is covered this time, so no chooser comes up and the refusal is the sandbox rule's
  // own, given before the core is asked.
  access = {true, "/home/ann", "/home/ann/.var/box", {"/home/ann"}, {}};
  JoinSheet& s = open();
  s.pathField()->setText("/home/ann/Library/Photos");
  s.syncButton()->click();
  EXPECT_TRUE(s.isVisible());
  // The text names the system folder, "/home/ann/Library", and not the folder typed beneath it.
  EXPECT_EQ(s.problem(), "System and application folders cannot be synced (/home/ann/Library).");
  EXPECT_EQ(fake.callsOf("check_folder"), 0);
  // A parent chosen in the panel clears it.
  chooser.answer("/home/ann/Pictures");
  s.chooseButton()->click();
  EXPECT_EQ(s.problem(), "");
  EXPECT_FALSE(s.problemLabel()->isVisible());
}

// The sheet over the real core (libqmrcore.so, no network ports) with qmr-service in this
// process: hostile fields end, and the core's own problem shows under the field.
class JoinSheetOnTheCore : public AppOnTheCore {
 protected:
  void SetUp() override {
    startService();
    // A fatal failure inside a helper ends only that helper, so without this test the setup would
    // carry on with no service.
    if (HasFatalFailure()) return;
    openModel();
    if (HasFatalFailure()) return;
    offer.id = "O1";
    offer.label = "Photos";
    offer.from = "Beta";
    offer.suggestedPath = QString::fromStdString(home.file("Photos"));
    host.show();
  }
  void TearDown() override {
    // The sheet refers to the model, so it goes before the base class takes its parts down.
    delete sheet.data();
    AppOnTheCore::TearDown();
  }

  AvailableFolder offer;
  ChooserDouble chooser;
  QWidget host;
  QPointer<JoinSheet> sheet;
};

TEST_F(JoinSheetOnTheCore, HostileFields) {
  struct Case {
    QString field;
    bool enabled;
    QString problem;  // shown under the field; empty: the sheet closes and the join starts
  };
  const std::vector<Case> cases = {
      {"x", true, "The folder must be a full path."},
      {" ", false, ""},
      {"a\nb", true, "The folder must be a full path."},
      {QString::fromStdString(home.path()), true,
       "Your whole home folder cannot be synced. Choose a folder inside it, such as Desktop or "
       "Documents."},
      {"/" + QString(4096, u'p'), true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field.left(40).toStdString());
    // No access argument: the sheet uses the process's own FolderAccess::current() here.
    sheet = new JoinSheet(*model, offer, &host);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->open();
    sheet->pathField()->setText(c.field);
    EXPECT_EQ(sheet->syncButton()->isEnabled(), c.enabled);
    // A click on a disabled button does nothing, so the blank case can take the same path as the
    // others.
    sheet->syncButton()->click();
    if (!c.enabled) {
      EXPECT_TRUE(sheet->isVisible());
      EXPECT_EQ(sheet->problem(), "");
    } else if (!c.problem.isEmpty()) {
      EXPECT_TRUE(sheet->isVisible());
      EXPECT_TRUE(sheet->problemLabel()->isVisible());
      EXPECT_EQ(sheet->problem(), c.problem);
    } else {
      // Nothing to object to here: the sheet closes, and the core refuses the join itself.
      EXPECT_FALSE(sheet->isVisible());
      ASSERT_TRUE(eventuallyQt([&] { return model->alert().has_value(); }));
      EXPECT_EQ(model->alert()->title, "That didn't work");
      EXPECT_EQ(model->alert()->message, "That folder is not offered by any device right now.");
      // A leftover alert would satisfy the wait of a later case at once.
      model->clearAlert();
    }
    delete sheet.data();
  }
}

}  // namespace
}  // namespace qmr::app
