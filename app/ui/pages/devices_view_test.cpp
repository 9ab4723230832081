// The Computers page on a fake function table fed snapshots with the core's computer rows.
#include "app/ui/pages/devices_view.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <memory>
#include <string>
#include <vector>

#include "app/model/app_model.h"
#include "app/model/platform_words.h"
#include "app/ui/pages/device_row.h"
#include "app/ui/pages/page_intro.h"
#include "app/ui/widgets/capsule_label.h"
#include "app/ui/widgets/elided_label.h"
#include "app/ui/widgets/fonts.h"
#include "app/ui/widgets/form_section.h"
#include "app/ui/widgets/row_menu.h"
#include "app/ui/widgets/status_label.h"
#include "app/ui/widgets/symbol_view.h"
#include "tests/support/fake_core.h"
#include "tests/support/page_replies.h"
#include "tests/support/qt_await.h"

namespace qmr::app {
namespace {

// The one title for every failed removal below: refused with a reason, refused without one, or
// answered with something that isn't JSON.
const QString kCouldnt = "That computer couldn't be removed. Try again.";

// Each test starts with the model running on three computers and no page; open() builds the page
// when the test wants it. To change what the page shows, a test edits snap, hands snap.reply() to
// the fake again and calls model.refresh(). Editing snap alone isn't enough.
class DevicesPage : public ::testing::Test {
 protected:
  void SetUp() override {
    // The core's order puts this computer last: the page puts it first, the rest by name.
    snap.devices = {
        {"GAMMA", "gamma", "offline", "Offline", "", "", 0, "", "linux-server"},
        {"BETA", "Beta", "lan", "Connected on this network", "", "lan", 0, "", "linux-laptop"},
        {"DEV-1", "Desk", "this", "This computer", "", "", 0, "", "linux-desktop"},
    };
    // Set before start(), so the model has the three computers by the time a test opens the page
    // and looks for rows without waiting.
    fake.reply("snapshot", snap.reply());
    model.start();
  }
  // The page holds a reference to the model, so it goes first. Where a test has already dropped
  // it, reset() on the empty pointer does nothing.
  void TearDown() override {
    page.reset();
    fake.signal();
    model.stop();
  }
  // Really shown, not just built: isVisible() on a footer line is true only when its window is on
  // screen too.
  DevicesView& open() {
    page = std::make_unique<DevicesView>(model);
    page->resize(940, 640);
    page->show();
    return *page;
  }
  // Whether right-clicking `row` opens a menu; closes it again.
  static QMenu* contextMenuOf(DeviceRow& row) {
    // Emitted by hand in place of a mouse event. If the row opens nothing, activePopupWidget() is
    // null and so is the result, as expected for this computer's own row.
    emit row.customContextMenuRequested(QPoint(4, 4));
    QApplication::processEvents();
    auto* open = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    // Left open, this popup would still be the active one at the next call and pass for another
    // row's menu.
    if (open) open->close();
    return open;
  }

  // Members are destroyed from the last to the first: the page, then the model, then the fake that
  // answers the model's calls.
  FakeCore fake;
  PageReplies snap;
  AppModel model{AppModel::Options{"/nonexistent/data", std::nullopt, FakeCore::table(), {}}};
  std::unique_ptr<DevicesView> page;
};

// GAMMA, BETA, DEV-1 must come out as DEV-1, BETA, GAMMA. By name alone Desk would stand between
// Beta and gamma, so the first place shows the special rule at work. "B" sorts before "g" with or
// without regard to case, so this data doesn't settle how case is treated.
TEST_F(DevicesPage, ThisComputerFirstThenByName) {
  DevicesView& v = open();
  EXPECT_EQ(v.section()->ids(), (QStringList{"DEV-1", "BETA", "GAMMA"}));
  EXPECT_EQ(v.section()->header(), "");

  DeviceRow* me = v.row("DEV-1");
  ASSERT_NE(me, nullptr);
  EXPECT_EQ(me->nameLabel()->text(), "Desk");
  EXPECT_TRUE(me->badge()->isVisibleTo(me));
  EXPECT_EQ(me->badge()->text(), Words::kThisComputer);
  // The core's text for this row is "This computer"; the badge already says that, so the status
  // line reads "Online" instead.
  EXPECT_EQ(me->status()->text(), "Online");
  EXPECT_EQ(me->status()->tone(), Tone::Good);
  EXPECT_FALSE(me->menu()->isVisibleTo(me));
  EXPECT_EQ(me->machine()->name(), "pc");
  // The hidden "More" button is not enough: right-clicking must not offer removal of this computer
  // either.
  EXPECT_EQ(contextMenuOf(*me), nullptr);

  DeviceRow* beta = v.row("BETA");
  ASSERT_NE(beta, nullptr);
  EXPECT_FALSE(beta->badge()->isVisibleTo(beta));
  EXPECT_EQ(beta->status()->text(), "Connected on this network");
  // The symbol comes from the platform field: linux-laptop gives laptopcomputer, linux-desktop pc,
  // linux-server server.rack.
  EXPECT_EQ(beta->machine()->name(), "laptopcomputer");
  EXPECT_TRUE(beta->menu()->isVisibleTo(beta));
  EXPECT_EQ(beta->menu()->toolTip(), "More");
  QStringList items;
  for (QAction* a : beta->menu()->items()->actions()) items << a->text();
  EXPECT_EQ(items, QStringList{"Remove"});
  // Compares pointers: the button and the right click must open the very same menu, so disabling
  // its action covers both.
  EXPECT_EQ(contextMenuOf(*beta), beta->menu()->items());
  EXPECT_EQ(v.row("GAMMA")->machine()->name(), "server.rack");
}

// Status lines in the callout font and the secondary ink, under the name, as in the panel.
TEST_F(DevicesPage, StatusLinesAreSecondary) {
  DevicesView& v = open();
  for (const QString& id : v.section()->ids()) {
    SCOPED_TRACE(id.toStdString());
    StatusLabel* status = v.row(id)->status();
    // Holds for all the rows although their tones differ: the tone must not change the ink of the
    // words.
    EXPECT_EQ(status->label()->textInk(), Ink::Secondary);
    EXPECT_EQ(status->font().pixelSize(), Fonts::callout().pixelSize());
  }
}

TEST_F(DevicesPage, FooterNamesTheAddressOrTheAccount) {
  // The two lines that stay the same whatever the account is; only the first footer line varies.
  const QStringList rest = {
      "That computer is signed out and can sign in again later.",
      "To add a computer, install Quillmere on it and sign in with the same account."};
  DevicesView& v = open();
  // Reads the labels afresh on each call, so the same lambda serves before and after a refresh.
  auto texts = [&v] {
    QStringList t;
    for (PageIntro* l : v.footerLines()) t << l->text();
    return t;
  };
  EXPECT_EQ(texts(),
            QStringList{"Computers signed in as ann@example.com. Files go from one to another "
                        "directly."} +
                rest);
  // An empty display must not leave a gap after "signed in as": the line switches to the wording
  // without a name.
  snap.display = "";
  fake.reply("snapshot", snap.reply());
  model.refresh();
  EXPECT_EQ(texts(), QStringList{"Computers signed in to your account. Files go from one to "
                                 "another directly."} +
                         rest);
  // No computers listed (null): no rows, and the lines stay.
  snap.devices.clear();
  snap.display = "ann@example.com";
  fake.reply("snapshot", snap.reply());
  model.refresh();
  EXPECT_TRUE(v.section()->ids().isEmpty());
  EXPECT_EQ(texts().size(), 3);
  EXPECT_TRUE(v.footerLines()[0]->isVisible());
}

// Snapshots the core may send with less in them: no account, no computer list at all, rows
// without their optional fields. The page falls back and keeps its footer.
TEST_F(DevicesPage, SparseSnapshotsFallBack) {
  // Opens the outer object and "result" and ends on a comma, so each case has to add at least one
  // field and then close both with "}}".
  const std::string head =
      R"({"ok":true,"result":{"signed_in":true,"removed":false,"device_id":"DEV-1",)"
      R"("device_name":"Desk","service":{"connected":true},"recovered":0,"network":{},)";
  // A case with no ids skips the row checks, so its symbol and status stay empty.
  struct Case {
    const char* what;
    std::string reply;
    QStringList ids;
    QString intro;
    QString symbol;  // of the last row
    QString status;  // of the last row
  };
  const QString generic =
      "Computers signed in to your account. Files go from one to another directly.";
  // In the third case DEV-1 is sent second but must be listed first, so the last row is B, which
  // has no platform at all. The nulls on DEV-1 only have to be accepted.
  const std::vector<Case> cases = {
      {"no account, no devices", head + R"("folders":null}})", {}, generic, "", ""},
      {"account without display, devices null",
       head + R"("account":{"id":"a","provider":"email"},"devices":null}})",
       {},
       generic,
       "",
       ""},
      {"account with a null display, rows with only the required fields",
       head + R"("account":{"id":"a","provider":"email","display":null},"devices":[)"
              R"({"id":"B","name":"Beta","state":"offline","text":"Offline"},)"
              R"({"id":"DEV-1","name":"Desk","state":"this","text":"This computer",)"
              R"("platform":null,"path":null,"last_seen":null}]}})",
       {"DEV-1", "B"},
       generic,
       "desktopcomputer",
       "Offline"},
      {"an empty platform and a zero last seen",
       head + R"("devices":[{"id":"B","name":"Beta","state":"offline","text":"Offline",)"
              R"("platform":"","last_seen":0}]}})",
       {"B"},
       generic,
       "desktopcomputer",
       "Offline"},
      {"an unknown state",
       head + R"("devices":[{"id":"B","name":"Beta","state":"elsewhere","text":"Somewhere"}]}})",
       {"B"},
       generic,
       "desktopcomputer",
       "Somewhere"},
  };
  // One page goes through all the cases, so each refresh also has to clear what the one before it
  // left: B goes from "Offline" to "Somewhere".
  DevicesView& v = open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake.reply("snapshot", c.reply);
    model.refresh();
    ASSERT_EQ(v.section()->ids(), c.ids);
    ASSERT_EQ(v.footerLines().size(), 3);
    EXPECT_EQ(v.footerLines()[0]->text(), c.intro);
    // back() must not be called on an empty list.
    if (c.ids.isEmpty()) continue;
    DeviceRow* last = v.row(c.ids.back());
    EXPECT_EQ(last->machine()->name(), c.symbol);
    EXPECT_EQ(last->status()->text(), c.status);
    // Also for the state "elsewhere": the core's own text is shown, but a state the page doesn't
    // know gets the neutral tone.
    EXPECT_EQ(last->status()->tone(), Tone::Off);
    EXPECT_TRUE(last->removeAction()->isEnabled());
  }
  // A row without a required field spoils the whole snapshot: the page keeps what it showed.
  fake.reply("snapshot", head + R"("devices":[{"id":"C","state":"lan","text":"x"}]}})");
  // This row lacks "name". Had it been accepted, the list would read C; it still reads B from the
  // last case.
  model.refresh();
  EXPECT_EQ(v.section()->ids(), QStringList{"B"});
}

// Triggering the action only puts a question into the model; the call is made by the question's
// action. Cancel is played by clearing the alert without running that action.
TEST_F(DevicesPage, RemoveAsksFirstAndCancelSendsNothing) {
  DevicesView& v = open();
  v.row("BETA")->removeAction()->trigger();
  ASSERT_TRUE(model.alert());
  EXPECT_EQ(model.alert()->title, "Remove Beta from your account?");
  EXPECT_EQ(model.alert()->message, "It's signed out and can sign in again later.");
  EXPECT_EQ(model.alert()->confirm, QString("Remove"));
  EXPECT_TRUE(model.alert()->destructive);
  model.clearAlert();
  // Gives queued work a turn, so that a call wrongly posted to the event loop would be counted
  // below.
  QApplication::processEvents();
  EXPECT_EQ(fake.callsOf("remove_device"), 0);
  EXPECT_FALSE(v.isRemoving("BETA"));
}

TEST_F(DevicesPage, RemovedOffTheGuiThreadThenTheSnapshotIsRead) {
  DevicesView& v = open();
  fake.reply("remove_device", R"({"ok":true,"result":null})");
  v.row("BETA")->removeAction()->trigger();
  // Copied out first, because clearAlert() drops the alert that holds it.
  auto action = model.alert()->action;
  model.clearAlert();
  int reads = fake.callsOf("snapshot");
  action();
  // The answer comes back through the event loop: until then the row is removing.
  EXPECT_TRUE(v.isRemoving("BETA"));
  EXPECT_EQ(v.row("BETA")->status()->text(), "Removing…");
  // The core no longer lists Beta.
  snap.devices.erase(snap.devices.begin() + 1);
  // Still in time: the answer to the removal is handled in the event loop, which hasn't turned
  // since action().
  fake.reply("snapshot", snap.reply());
  ASSERT_TRUE(eventuallyQt([&] { return !v.isRemoving("BETA"); }));
  EXPECT_EQ(fake.lastArgs("remove_device"), R"({"id":"BETA"})");
  // At least one more read, not exactly one, so further refreshes don't break the test.
  EXPECT_GE(fake.callsOf("snapshot"), reads + 1);
  EXPECT_FALSE(model.alert());
  // Checked without another wait: when the row stops counting as removing, the new list must
  // already be in, or Beta would briefly look removable again.
  EXPECT_EQ(v.section()->ids(), (QStringList{"DEV-1", "GAMMA"}));
}

TEST_F(DevicesPage, RefusedRemovalDisablesThatRowOnlyThenOneNotice) {
  const char* replies[] = {R"({"ok":false,"error":"device not found"})",
                           R"({"ok":false,"error":""})", "not json"};
  DevicesView& v = open();
  for (const char* reply : replies) {
    SCOPED_TRACE(reply);
    model.clearAlert();
    fake.reply("remove_device", reply);
    DeviceRow* beta = v.row("BETA");
    DeviceRow* gamma = v.row("GAMMA");
    // Asks the page directly, without the menu; the call still goes out only when the question's
    // action runs.
    v.remove(beta->device());
    auto action = model.alert()->action;
    // Needed for the wait below, which takes any alert as the failure notice: the question, if
    // still up, would end it at once.
    model.clearAlert();
    action();
    EXPECT_EQ(beta->status()->text(), "Removing…");
    EXPECT_EQ(beta->status()->tone(), Tone::Busy);
    // The one action is both the "More" item and the context menu's.
    EXPECT_FALSE(beta->removeAction()->isEnabled());
    EXPECT_EQ(beta->menu()->items()->actions(), QList<QAction*>{beta->removeAction()});
    EXPECT_TRUE(gamma->removeAction()->isEnabled());
    EXPECT_EQ(gamma->status()->text(), "Offline");
    ASSERT_TRUE(eventuallyQt([&] { return model.alert().has_value(); }));
    EXPECT_EQ(model.alert()->title, kCouldnt);
    EXPECT_EQ(model.alert()->message, "");
    EXPECT_FALSE(model.alert()->confirm);
    // The same object, not an equal one: a failed removal keeps the row, which is also why beta
    // may still be used here.
    EXPECT_EQ(v.row("BETA"), beta);
    EXPECT_EQ(beta->status()->text(), "Connected on this network");
    EXPECT_EQ(beta->status()->tone(), Tone::Good);
    EXPECT_TRUE(beta->removeAction()->isEnabled());
  }
}

// Both actions run before the event loop turns, so the second removal starts while the first is
// unanswered. A single "removing" flag or id would fail here.
TEST_F(DevicesPage, TwoRemovalsAtOnceEachByItsId) {
  DevicesView& v = open();
  fake.reply("remove_device", R"({"ok":false,"error":"offline"})");
  for (const char* id : {"BETA", "GAMMA"}) {
    v.remove(v.row(id)->device());
    auto action = model.alert()->action;
    model.clearAlert();
    action();
  }
  EXPECT_FALSE(v.row("BETA")->removeAction()->isEnabled());
  EXPECT_FALSE(v.row("GAMMA")->removeAction()->isEnabled());
  ASSERT_TRUE(eventuallyQt([&] { return !v.isRemoving("BETA") && !v.isRemoving("GAMMA"); }));
  EXPECT_EQ(fake.callsOf("remove_device"), 2);
  // Both failures have the same title, so this holds whichever notice is up.
  EXPECT_EQ(model.alert()->title, kCouldnt);
}

// The failure notice has to reach the model with no page left to pass it on.
TEST_F(DevicesPage, ARemovalOutlivesThePage) {
  open();
  fake.reply("remove_device", R"({"ok":false,"error":"offline"})");
  page->remove(page->row("BETA")->device());
  auto action = model.alert()->action;
  model.clearAlert();
  action();
  // Dropped before the event loop turns, so the answer is sure to find the page gone.
  page.reset();
  ASSERT_TRUE(eventuallyQt([&] { return model.alert().has_value(); }));
  EXPECT_EQ(model.alert()->title, kCouldnt);
}

}  // namespace
}  // namespace qmr::app
