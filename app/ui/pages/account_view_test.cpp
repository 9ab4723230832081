// The Account page on a fake function table: the account row, the name field against
// snapshots, the three commands on the model's pool, the two switches (the login item through a
// double that can ask for approval) and the Connection section.
#include "app/ui/pages/account_view.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <memory>
#include <nlohmann/json.hpp>

#include "app/model/app_model.h"
#include "app/model/platform_words.h"
#include "app/ui/main_view.h"
#include "app/ui/main_window.h"
#include "app/ui/menu_bar_stay.h"
#include "app/ui/pages/connection_section.h"
#include "app/ui/root_view.h"
#include "app/ui/widgets/avatar.h"
#include "app/ui/widgets/plain_label.h"
#include "app/ui/widgets/spinner.h"
#include "app/ui/widgets/toggle_switch.h"
#include "app/ui/window_opener.h"
#include "tests/support/fake_core.h"
#include "tests/support/login_item_double.h"
#include "tests/support/qt_await.h"
#include "tests/support/temp_dir.h"

namespace qmr::app {
namespace {

using nlohmann::ordered_json;

// A "snapshot" reply as the core writes it, with the fields this page reads set by the test.
struct AccountSnap {
  // When false, the reply has no "account" key at all, though it still says "signed_in".
  bool hasAccount = true;
  std::string provider = "email";
  // nullopt leaves "display" out of the reply, while "" sends an empty text; the page has to cope
  // with both.
  std::optional<std::string> display = "ann@example.com";
  std::string deviceName = "Desk";
  bool connected = true;
  // Written as "error" inside "service" only when set.
  std::optional<std::string> serviceError;
  ordered_json network = ordered_json::object();  // as the landed core sends it: "tcp_port" only

  // Builds the text afresh from the current fields, so a changed field reaches the page only once
  // this reply is handed to the fake and the model reads it again.
  std::string reply() const {
    ordered_json r = ordered_json::object();
    r["signed_in"] = true;
    r["removed"] = false;
    if (hasAccount) {
      ordered_json a = ordered_json::object();
      a["id"] = "acct-1";
      a["provider"] = provider;
      if (display) a["display"] = *display;
      r["account"] = a;
    }
    r["device_id"] = "DEV-1";
    r["device_name"] = deviceName;
    // This and the other lists are sent as null, not as empty arrays, so each snapshot here also
    // tests that the model accepts null.
    r["providers"] = nullptr;
    ordered_json svc = ordered_json::object();
    svc["connected"] = connected;
    if (serviceError) svc["error"] = *serviceError;
    r["service"] = svc;
    r["folders"] = nullptr;
    r["available"] = nullptr;
    r["devices"] = nullptr;
    r["recovered"] = 0;
    r["network"] = network;
    // The same envelope as for a command: "ok" with a "result", where a refusal has "ok" false
    // with an "error".
    return ordered_json{{"ok", true}, {"result", r}}.dump();
  }
};

// Runs the page on a model whose core is a table of canned replies. A test changes `snap`, calls
// publish() and reads the widgets, or sets the reply to a command, clicks, and waits for the
// completion to come through the event loop. The fake records calls and arguments, so a test can
// also prove that nothing was sent.
class AccountPage : public ::testing::Test {
 protected:
  void SetUp() override {
    MenuBarStay::useFileForTest(QString::fromStdString(dir.file("app.conf")));
    snap.network["tcp_port"] = 47781;
    // The reply has to be in place before start(), so that the model's first read already finds an
    // account.
    fake.reply("snapshot", snap.reply());
    model.start();
  }
  void TearDown() override {
    // The page goes first, because it holds a reference to the model and must not see it stop.
    page.reset();
    fake.signal();
    model.stop();
    MenuBarStay::useFileForTest(std::nullopt);
  }
  // Replaces any earlier page, so a reference from a previous call dangles afterwards. The new
  // page is built before the old one is destroyed, and show() matters because the page takes the
  // device name and the switches' states when shown.
  AccountView& open(const CaptureMode& capture = {}) {
    page = std::make_unique<AccountView>(model, nullptr, capture);
    page->resize(940, 900);
    page->show();
    return *page;
  }
  // Works without a wait: the tests read the widgets right after it, so refresh() has to apply the
  // new snapshot before it returns.
  void publish() {
    fake.reply("snapshot", snap.reply());
    model.refresh();
  }
  // Answers the pending confirmation as its confirm button does.
  void confirm() {
    ASSERT_TRUE(model.alert());
    auto action = model.alert()->action;
    model.clearAlert();
    // Calling an empty std::function throws, so a missing action is reported as a failure here
    // instead.
    ASSERT_TRUE(action);
    action();
  }

  TempDir dir;
  FakeCore fake;
  LoginItemDouble login;
  AccountSnap snap;
  // Members are destroyed in reverse order: the page before the model, and the model before the
  // fake its table leads to. The data path need not exist, since the fake answers the calls.
  AppModel model{AppModel::Options{"/nonexistent/data", std::nullopt, FakeCore::table(), {}}};
  std::unique_ptr<AccountView> page;
};

TEST_F(AccountPage, AccountRow) {
  struct Case {
    const char* what;
    bool hasAccount;
    std::string provider;
    std::optional<std::string> display;
    QString first, second, initials;
  };
  // Provider names match by exact case, so "Google" falls back to the test account's wording.
  // Without a display name the row says "Signed in" and the initials are "?". "ß" becomes "SS" in
  // capitals, which already fills the two letters, so the second word adds none.
  const Case cases[] = {
      {"e-mail", true, "email", "ann@example.com", "ann@example.com", "Signed in with email", "A"},
      {"google", true, "google", "Ann Lee", "Ann Lee", "Signed in with Google", "AL"},
      {"capital Google", true, "Google", "Ann Lee", "Ann Lee", "Signed in with a test account",
       "AL"},
      {"test", true, "test", "ßen éclair", "ßen éclair", "Signed in with a test account", "SS"},
      {"empty display", true, "apple", "", "Signed in", "Signed in with Apple", "?"},
      {"no display", true, "microsoft", std::nullopt, "Signed in", "Signed in with Microsoft", "?"},
      {"no account", false, "", std::nullopt, "Signed in", "Signed in with a test account", "?"},
      {"markup", true, "email", "<b>x</b>", "<b>x</b>", "Signed in with email", "<"},
  };
  // One page serves all the cases, so each also proves that the row drops what the case before had
  // put there.
  AccountView& v = open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    snap.hasAccount = c.hasAccount;
    snap.provider = c.provider;
    snap.display = c.display;
    publish();
    EXPECT_EQ(v.displayLabel()->text(), c.first);
    // With automatic format detection "<b>x</b>" would be drawn as a bold x; a name from outside
    // must show as typed.
    EXPECT_EQ(v.displayLabel()->textFormat(), Qt::PlainText);
    EXPECT_EQ(v.providerLabel()->text(), c.second);
    EXPECT_EQ(v.avatar()->initials(), c.initials);
  }
  EXPECT_EQ(v.signOutButton()->text(), "Sign Out…");
  EXPECT_EQ(v.versionLabel()->text(), "Quillmere 0.1.0");
  EXPECT_TRUE(v.privacyLink()->text().contains(kPrivacyUrl));
  EXPECT_TRUE(v.privacyLink()->text().contains("Privacy Policy"));
}

// Both capture tools, the recording and the snapshots, turn the "test" provider into "email";
// without either the page names the test account.
TEST_F(AccountPage, ProviderNameReadsTheCaptureMode) {
  snap.provider = "test";
  publish();
  const CaptureMode recording = CaptureMode::read({"quillmere", "--record", "demo.mp4"}, {});
  const CaptureMode shots = CaptureMode::read({"quillmere", "--snapshot", "/tmp/shots"}, {});
  EXPECT_EQ(open(recording).providerLabel()->text(), "Signed in with email");
  EXPECT_EQ(open(shots).providerLabel()->text(), "Signed in with email");
  // A default CaptureMode captures nothing. Opening the page again is needed, because the mode is
  // given at construction.
  EXPECT_EQ(open().providerLabel()->text(), "Signed in with a test account");
}

TEST_F(AccountPage, TheNameFieldFollowsTheCoreOnlyWithoutAnEdit) {
  AccountView& v = open();
  EXPECT_EQ(v.nameField()->text(), "Desk");
  EXPECT_EQ(v.savedName(), "Desk");
  EXPECT_FALSE(v.saveButton()->isEnabled());

  snap.deviceName = "Studio";  // renamed elsewhere, no edit here: the field follows
  publish();
  EXPECT_EQ(v.nameField()->text(), "Studio");
  EXPECT_EQ(v.savedName(), "Studio");

  v.nameField()->setText("Mine");  // an edit in progress stays
  EXPECT_TRUE(v.saveButton()->isEnabled());
  // The stored name moves under the edit: savedName becomes "Attic", the field keeps "Mine", and
  // Save is judged against the new name.
  snap.deviceName = "Attic";
  publish();
  EXPECT_EQ(v.nameField()->text(), "Mine");
  EXPECT_EQ(v.savedName(), "Attic");
  EXPECT_TRUE(v.saveButton()->isEnabled());
  // Another change of the snapshot with the same name leaves the field alone.
  QLineEdit* field = v.nameField();
  // Changes a field other than the name, so the page gets a new snapshot with the same device
  // name. The pointer check shows that the field was not rebuilt, which would lose cursor and
  // focus.
  snap.connected = false;
  publish();
  EXPECT_EQ(v.nameField(), field);
  EXPECT_EQ(v.nameField()->text(), "Mine");
  // The edit now equals the core's name: Save goes off.
  v.nameField()->setText(" Attic\t");
  EXPECT_FALSE(v.saveButton()->isEnabled());

  // Shown again: the core's name, the edit dropped.
  v.hide();
  // Typed while hidden, so only the show event that follows can explain the text going back to
  // "Attic".
  v.nameField()->setText("Unsaved");
  v.show();
  EXPECT_EQ(v.nameField()->text(), "Attic");
}

// Covers the button, the Return key and a direct call to saveName(), which share one rule for when
// a name may be sent.
TEST_F(AccountPage, SaveSendsTheTrimmedNameOnThePool) {
  AccountView& v = open();
  fake.reply("rename_device", R"({"ok":true,"result":null})");
  // The non-breaking space counts as a blank too, so the trimmed name is exactly "Studio".
  v.nameField()->setText("  Studio\u00A0 ");
  ASSERT_TRUE(v.saveButton()->isEnabled());
  // The next snapshot is prepared before the click, because the model reads it again after the
  // command; it then reports the new name as a core that stored it would.
  snap.deviceName = "Studio";
  fake.reply("snapshot", snap.reply());
  v.saveButton()->click();
  ASSERT_TRUE(eventuallyQt([&] { return v.savedName() == "Studio"; }));
  EXPECT_EQ(fake.lastArgs("rename_device"), R"({"name":"Studio"})");
  EXPECT_EQ(v.nameField()->text(), "  Studio\u00A0 ");  // what the user typed
  EXPECT_FALSE(v.saveButton()->isEnabled());
  EXPECT_FALSE(model.alert());
  // Return in the field saves too, and only when Save could be pressed.
  v.nameField()->setText("Attic");
  emit v.nameField()->returnPressed();
  // The snapshot still says "Studio" here. As its device name has not changed since the last one,
  // it does not overwrite the savedName the page has just set.
  ASSERT_TRUE(eventuallyQt([&] { return v.savedName() == "Attic"; }));
  EXPECT_EQ(fake.lastArgs("rename_device"), R"({"name":"Attic"})");
  int sent = fake.callsOf("rename_device");
  emit v.nameField()->returnPressed();
  // saveName() tests canSave() itself, so calling it past the disabled button sends nothing
  // either.
  v.saveName();
  EXPECT_EQ(fake.callsOf("rename_device"), sent);
}

TEST_F(AccountPage, ARefusedNameIsANoticeAndSaveStaysOffUntilEdited) {
  // 65 letters, one over the limit. The page does not check the length, so Save is enabled and the
  // core's answer decides.
  const QString tooLong = QString(65, u'n');
  AccountView& v = open();
  fake.reply("rename_device", R"({"ok":false,"error":"Use a name of 1 to 64 characters."})");
  v.nameField()->setText(tooLong);
  ASSERT_TRUE(v.saveButton()->isEnabled());
  v.saveButton()->click();
  ASSERT_TRUE(eventuallyQt([&] { return model.alert().has_value(); }));
  EXPECT_EQ(model.alert()->title, "That didn't work");
  EXPECT_EQ(model.alert()->message, "Use a name of 1 to 64 characters.");
  // The refused name becomes savedName, which is what keeps Save off: the same text would only be
  // refused again.
  ASSERT_TRUE(eventuallyQt([&] { return v.savedName() == tooLong; }));
  EXPECT_FALSE(v.saveButton()->isEnabled());
  EXPECT_EQ(v.nameField()->text(), tooLong);
  // Any text that differs from the refused one turns Save on again; here it is 64 letters.
  v.nameField()->setText(tooLong.left(64));
  EXPECT_TRUE(v.saveButton()->isEnabled());
}

TEST_F(AccountPage, SignOutAsksFirst) {
  AccountView& v = open();
  fake.reply("sign_out", R"({"ok":true,"result":null})");
  v.signOutButton()->click();
  ASSERT_TRUE(model.alert());
  EXPECT_EQ(model.alert()->title, Words::kSignOutTitle);
  EXPECT_EQ(model.alert()->message, Words::kSignOutMessage);
  EXPECT_EQ(model.alert()->confirm, QString("Sign Out"));
  EXPECT_TRUE(model.alert()->destructive);
  // Clearing the alert without running its action is what cancelling amounts to. The event loop
  // then runs once, so a command sent by mistake could show up in the count.
  model.clearAlert();
  QApplication::processEvents();
  EXPECT_EQ(fake.callsOf("sign_out"), 0);

  v.signOut();
  // Counted before confirming, so the wait ends only on a snapshot read caused by the sign-out,
  // which comes after the command itself.
  int reads = fake.callsOf("snapshot");
  confirm();
  ASSERT_TRUE(eventuallyQt([&] { return fake.callsOf("snapshot") > reads; }));
  EXPECT_EQ(fake.callsOf("sign_out"), 1);
  EXPECT_FALSE(model.alert());
}

TEST_F(AccountPage, DeleteAccountRefusedThenAccepted) {
  AccountView& v = open();
  v.deleteButton()->click();
  ASSERT_TRUE(model.alert());
  EXPECT_EQ(model.alert()->title, "Delete your Quillmere account?");
  EXPECT_EQ(model.alert()->message,
            "The Quillmere service erases this account and its list of computers. Every "
            "computer on the account stops syncing and is signed out. Files in your synced "
            "folders stay on each computer. This cannot be undone.");
  EXPECT_EQ(model.alert()->confirm, QString("Delete Account"));
  EXPECT_TRUE(model.alert()->destructive);
  model.clearAlert();
  QApplication::processEvents();
  EXPECT_EQ(fake.callsOf("delete_account"), 0);
  EXPECT_FALSE(v.deleting());

  // One refusal is a full sentence and the other a bare service error; both have to reach the
  // notice word for word.
  const char* refusals[] = {
      R"({"ok":false,"error":"Not connected to the Quillmere service. Check the internet connection and try again."})",
      R"({"ok":false,"error":"account service: forbidden"})"};
  for (const char* refusal : refusals) {
    SCOPED_TRACE(refusal);
    fake.reply("delete_account", refusal);
    v.deleteAccount();
    confirm();
    // The answer comes back through the event loop: until then the deletion runs.
    EXPECT_TRUE(v.deleting());
    EXPECT_TRUE(v.deleteSpinner()->isVisible());
    EXPECT_FALSE(v.deleteButton()->isEnabled());
    ASSERT_TRUE(eventuallyQt([&] { return !v.deleting(); }));
    // The notice must already be up when the deletion counts as ended, so this is a plain check
    // and not a wait.
    ASSERT_TRUE(model.alert());
    EXPECT_EQ(model.alert()->title, "Account not deleted");
    // The expected text is taken from the reply itself, so the two cannot drift apart.
    EXPECT_EQ(model.alert()->message,
              QString::fromStdString(nlohmann::json::parse(refusal)["error"].get<std::string>()));
    EXPECT_FALSE(v.deleteSpinner()->isVisible());
    EXPECT_TRUE(v.deleteButton()->isEnabled());
    model.clearAlert();
  }

  fake.reply("delete_account", R"({"ok":true,"result":null})");
  v.deleteAccount();
  confirm();
  ASSERT_TRUE(eventuallyQt([&] { return !v.deleting(); }));
  EXPECT_FALSE(model.alert());
  // Two refusals and one success make three calls; the cancelled confirmation at the start added
  // none.
  EXPECT_EQ(fake.callsOf("delete_account"), 3);
}

// The page is destroyed between the confirmation and the answer. The notice belongs to the model,
// so it still appears, and the completion must not touch the dead page.
TEST_F(AccountPage, ADeletionOutlivesThePage) {
  open();
  fake.reply("delete_account", R"({"ok":false,"error":"offline"})");
  page->deleteAccount();
  confirm();
  // No events have been processed since confirm(), so the completion is certain to find the page
  // gone.
  page.reset();
  ASSERT_TRUE(eventuallyQt([&] { return model.alert().has_value(); }));
  EXPECT_EQ(model.alert()->title, "Account not deleted");
}

TEST_F(AccountPage, OpenAtLoginShowsTheRealState) {
  const QString hint = "Folders only sync while Quillmere is running.";
  const QString approval = "Allow Quillmere in System Settings › General › Login Items.";
  // Set before open(), because the page reads the login item's state when it is shown.
  login.enabled = true;
  AccountView& v = open();
  EXPECT_TRUE(v.loginSwitch()->isChecked());
  EXPECT_EQ(v.loginHint()->text(), hint);

  v.loginSwitch()->click();  // off
  // A flip from on asks for off, and one click makes exactly one request.
  EXPECT_EQ(login.requests, std::vector<bool>{false});
  EXPECT_FALSE(v.loginSwitch()->isChecked());
  v.loginSwitch()->click();  // on again
  EXPECT_TRUE(v.loginSwitch()->isChecked());
  EXPECT_EQ(login.settingsOpened, 0);
  EXPECT_FALSE(model.alert());

  // A desktop that asks for approval: the switch stays off, the hint says where, and the
  // settings open at each flip until approved.
  login.enabled = false;
  login.approvalNeeded = true;
  // Hiding and showing makes the page read the login item again; a change made behind its back is
  // not noticed otherwise.
  v.hide();
  v.show();
  EXPECT_FALSE(v.loginSwitch()->isChecked());
  // The switch falls back to off after each click, so the second click asks for on again and opens
  // the settings again: the count equals the flip number.
  for (int flip = 1; flip <= 2; flip++) {
    v.loginSwitch()->click();
    EXPECT_FALSE(v.loginSwitch()->isChecked());
    EXPECT_EQ(v.loginHint()->text(), approval);
    EXPECT_EQ(login.settingsOpened, flip);
  }

  // Refused by the system: a notice with its text, and the real state.
  login.approvalNeeded = false;
  // The pending approval is cleared as well, or the hint would go on pointing to the settings
  // instead of returning to its usual text.
  login.waiting = false;
  login.refusal = "Permission denied";
  v.loginSwitch()->click();
  ASSERT_TRUE(model.alert());
  EXPECT_EQ(model.alert()->title, "Quillmere won't open at login");
  EXPECT_EQ(model.alert()->message, "Permission denied");
  EXPECT_FALSE(v.loginSwitch()->isChecked());
  EXPECT_EQ(v.loginHint()->text(), hint);
  model.clearAlert();
  login.enabled = true;
  v.hide();
  v.show();
  // The title depends on the direction: a refused "on" says the app won't open at login, a refused
  // "off" gets the general title. In both cases the switch returns to what the system reports,
  // here on.
  v.loginSwitch()->click();  // off, refused
  ASSERT_TRUE(model.alert());
  EXPECT_EQ(model.alert()->title, "That didn't work");
  EXPECT_TRUE(v.loginSwitch()->isChecked());
}

TEST_F(AccountPage, KeepInTheMenuBarStoresTheChoiceAtOnce) {
  {
    // The block ends the use of `v` before the next open() destroys that page.
    AccountView& v = open();
    EXPECT_FALSE(v.keepSwitch()->isChecked());  // never chosen
    v.keepSwitch()->click();
    // Read right after the click with no event processing in between, so the choice has to be
    // stored within the click.
    EXPECT_EQ(MenuBarStay::choice(), true);
    v.keepSwitch()->click();
    EXPECT_EQ(MenuBarStay::choice(), false);
  }
  // Stored with no regard to a page, then read by a new one: the switch takes its state from the
  // store when the page is made.
  MenuBarStay::setChoice(true);
  EXPECT_TRUE(open().keepSwitch()->isChecked());
  MenuBarStay::setChoice(false);
  EXPECT_FALSE(open().keepSwitch()->isChecked());
}

// Takes one section through three snapshots: only a TCP port, offline with full network facts, and
// online with a port mapping.
TEST_F(AccountPage, ConnectionStartsClosedAndStaysOpenAcrossSnapshots) {
  AccountView& v = open();
  ConnectionSection* c = v.connection();
  EXPECT_FALSE(c->isOpen());
  EXPECT_FALSE(c->details()->isVisible());
  EXPECT_EQ(c->summary()->text(), "Not measured yet");
  EXPECT_EQ(c->caption()->text(), Words::kHowReached);
  EXPECT_EQ(c->disclosure()->arrowType(), Qt::RightArrow);

  c->disclosure()->click();
  EXPECT_TRUE(c->isOpen());
  EXPECT_TRUE(c->details()->isVisible());
  EXPECT_EQ(c->disclosure()->arrowType(), Qt::DownArrow);
  // The landed core reports only the TCP port.
  EXPECT_EQ(c->value("Service")->text(), "Connected");
  EXPECT_EQ(c->value("Router")->text(), "Not measured yet.");
  EXPECT_EQ(c->value("Port mapping")->text(), "Not tried yet.");
  // The snapshot has no "udp_port", and a missing port shows as 0.
  EXPECT_EQ(c->value("Ports")->text(), "UDP 0, TCP 47781");
  EXPECT_EQ(c->value("Computer ID")->text(), "DEV-1");
  for (const char* label : {"Service", "Router", "Port mapping", "Ports", "Computer ID"}) {
    SCOPED_TRACE(label);
    // testFlags asks for both flags together, so a value selectable by mouse alone would fail.
    EXPECT_TRUE(c->value(label)->textInteractionFlags().testFlags(Qt::TextSelectableByMouse |
                                                                  Qt::TextSelectableByKeyboard));
  }
  QFont id = c->value("Computer ID")->font();
  // QFontInfo describes the font that was really found, so this fails if the system fell back to a
  // proportional one.
  EXPECT_TRUE(QFontInfo(id).fixedPitch());
  EXPECT_EQ(id.pixelSize(), 12);

  // Kept to compare after the next snapshot: a rebuilt label would lose the user's selection.
  PlainLabel* router = c->value("Router");
  snap.connected = false;
  snap.serviceError = "dial tcp 127.0.0.1:9: connection refused";
  // Replaces the whole object, so only the keys given here are in the reply.
  snap.network = {{"nat", "open"},
                  {"port_map", "no gateway"},
                  {"nat64", true},
                  {"udp_port", 47782},
                  {"tcp_port", 47781}};
  publish();
  EXPECT_TRUE(c->isOpen());
  EXPECT_EQ(c->value("Router"), router);  // updated in place
  // A lost link outranks the router's state in the summary, even with "nat" at "open".
  EXPECT_EQ(c->summary()->text(), "Offline");
  EXPECT_EQ(c->value("Service")->text(),
            "Not connected (dial tcp 127.0.0.1:9: connection refused)");
  // The row joins two facts: the first sentence comes from "nat", the second is added because
  // "nat64" is true.
  EXPECT_EQ(c->value("Router")->text(),
            "No address translation: other computers can reach this one directly. IPv6-only "
            "network with NAT64.");
  // A result that is not a mapping is shown as the core's own words, with a capital and a full
  // stop.
  EXPECT_EQ(c->value("Port mapping")->text(), "No gateway.");
  EXPECT_EQ(c->value("Ports")->text(), "UDP 47782, TCP 47781");

  snap.connected = true;
  snap.serviceError.reset();
  snap.network = {{"nat", "hard"}, {"port_map", "upnp"}};
  publish();
  // The port mapping outweighs the router type: "nat" is "hard", yet a forwarded port makes the
  // computer reachable.
  EXPECT_EQ(c->summary()->text(), "Reachable directly");
  EXPECT_EQ(c->value("Port mapping")->text(),
            "The router forwards a port to this computer (UPNP).");

  c->disclosure()->click();
  EXPECT_FALSE(c->isOpen());
  EXPECT_FALSE(c->details()->isVisible());
}

// State on the page lives only as long as the page: closing and reopening the window gives a
// closed section and the core's name.
TEST_F(AccountPage, TheMainWindowShowsItAndBuildsItAnewWhenItReopens) {
  WindowOpener opener;
  MainWindow window(model, opener, [](const QString&) {});
  window.resize(940, 640);
  window.show();
  model.setPage(Page::Account);
  QApplication::processEvents();
  auto* main = window.root()->findChild<MainView*>();
  auto* v = qobject_cast<AccountView*>(main->pageView());
  ASSERT_NE(v, nullptr);
  // Leaves two traces, an open section and an unsaved edit, which the page made on reopening must
  // not have.
  v->connection()->setOpen(true);
  v->nameField()->setText("Unsaved");
  window.close();
  window.show();
  QApplication::processEvents();
  // Fetched again, since the earlier pointer may be dangling by now; the new page is recognised by
  // its fresh state and not by its address.
  auto* again = qobject_cast<AccountView*>(main->pageView());
  ASSERT_NE(again, nullptr);
  EXPECT_FALSE(again->connection()->isOpen());
  EXPECT_EQ(again->nameField()->text(), "Desk");
}

}  // namespace
}  // namespace qmr::app
