// The Account page over the real core (libqmrcore.so, no network ports) with qmr-service in
// this process, signed in by e-mail code: the account row, renames from the page and from the
// core, a rename the core cannot store, the two switches on disk, the Connection section while
// the service comes and goes, Sign Out… and Delete Account… refused, then accepted.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QToolButton>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "app/model/app_model.h"
#include "app/model/login_item.h"
#include "app/ui/main_view.h"
#include "app/ui/main_window.h"
#include "app/ui/menu_bar_stay.h"
#include "app/ui/pages/account_view.h"
#include "app/ui/pages/connection_section.h"
#include "app/ui/root_view.h"
#include "app/ui/widgets/avatar.h"
#include "app/ui/widgets/plain_label.h"
#include "app/ui/widgets/toggle_switch.h"
#include "app/ui/window_opener.h"
#include "services/server_testing.h"
#include "tests/support/app_on_core.h"
#include "tests/support/local_service.h"
#include "tests/support/qt_await.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_files.h"

namespace qmr::app {
namespace {

using namespace std::chrono_literals;

// Checks the Account page end to end: a click or an edit goes from the page through the model to
// the core and the service, and the outcome comes back as a snapshot or an alert. The fixture
// brings the parts up in dependency order, then each test acts on page() and waits with
// eventuallyQt, because commands finish off the GUI thread. Two views of the name are compared
// throughout: model->snap() is what the core holds, savedName() is what the page takes as saved,
// and after a refusal they differ. An expected alert is cleared once checked, so that a later wait
// for an alert cannot be met by the old one.
class AccountOnTheCore : public AppOnTheCore {
 protected:
  // An ASSERT inside a helper returns only from that helper, so each step is followed by
  // HasFatalFailure; without it the next step would run on a half-built fixture.
  void SetUp() override {
    startService();
    if (HasFatalFailure()) return;
    // The settings are redirected before the window exists, so the page's "Keep in the tray"
    // switch starts from the test's own file.
    MenuBarStay::useFileForTest(settingsFile());
    openModel();
    if (HasFatalFailure()) return;
    signInByCode();
    if (HasFatalFailure()) return;
    showWindow(Page::Account, {940, 900});
    ASSERT_NE(page(), nullptr);
  }
  void TearDown() override {
    // The base teardown runs first, while the settings still point at the test's file; the
    // redirection is dropped last.
    AppOnTheCore::TearDown();
    MenuBarStay::useFileForTest(std::nullopt);
  }

  QString settingsFile() const { return QString::fromStdString(home.file("app.conf")); }
  AccountView* page() const { return pageAs<AccountView>(); }
  // Answers the pending confirmation as its confirm button does.
  void confirm() {
    ASSERT_TRUE(model->alert());
    // The action is copied before clearAlert ends the alert that holds it. Clearing comes before
    // the call, so an alert raised by the action itself would survive.
    auto action = model->alert()->action;
    model->clearAlert();
    action();
  }
  bool nameIs(const QString& name) const { return model->snap().deviceName == name; }
};

// Follows one name through four states: taken, refused, changed in the core with no edit on the
// page, and changed in the core during an edit.
TEST_F(AccountOnTheCore, RenamesFromThePageAndFromTheCore) {
  AccountView* v = page();
  EXPECT_EQ(v->displayLabel()->text(), kEmail);
  EXPECT_EQ(v->providerLabel()->text(), "Signed in with email");
  EXPECT_EQ(v->avatar()->initials(), "A");
  EXPECT_EQ(v->nameField()->text(), model->snap().deviceName);

  v->nameField()->setText("  Studio  ");
  v->saveButton()->click();
  // Both conditions are needed: the core's name arrives with a snapshot, while savedName is the
  // page's own record.
  ASSERT_TRUE(eventuallyQt([&] { return nameIs("Studio") && v->savedName() == "Studio"; }, kStep));
  EXPECT_FALSE(model->alert());
  // Saving does not rewrite the field. Save still goes off, because the comparison uses the
  // trimmed text: "  Studio  " counts as "Studio".
  EXPECT_EQ(v->nameField()->text(), "  Studio  ");
  EXPECT_FALSE(v->saveButton()->isEnabled());

  // 65 bytes: the core's refusal, and Save off until the text changes.
  const QString tooLong = QString(63, u'n') + QString::fromUtf8("é");
  // 63 one-byte letters and one two-byte letter make 64 characters but 65 bytes, so the refusal
  // below shows that the core's limit counts UTF-8 bytes.
  ASSERT_EQ(tooLong.toUtf8().size(), 65);
  v->nameField()->setText(tooLong);
  v->saveButton()->click();
  ASSERT_TRUE(eventuallyQt([&] { return model->alert().has_value(); }, kStep));
  EXPECT_EQ(model->alert()->title, "That didn't work");
  EXPECT_EQ(model->alert()->message, "Use a name of 1 to 64 characters.");
  // Waited for separately, since the alert may be up before the page has taken the refused name as
  // saved.
  ASSERT_TRUE(eventuallyQt([&] { return v->savedName() == tooLong; }, kStep));
  EXPECT_FALSE(v->saveButton()->isEnabled());
  EXPECT_TRUE(nameIs("Studio"));
  model->clearAlert();

  // Renamed through the core: the field follows while it holds no edit...
  v->nameField()->setText(v->savedName());
  bool done = false;
  // This goes past the page, straight through the model. The checks right after the wait rely on
  // the callback coming once the new snapshot has been applied.
  model->run("rename_device", {{"name", "Attic"}}, [&] { done = true; });
  ASSERT_TRUE(eventuallyQt([&] { return done; }, kStep));
  EXPECT_EQ(v->nameField()->text(), "Attic");
  EXPECT_EQ(v->savedName(), "Attic");
  // ...and keeps an edit in progress.
  v->nameField()->setText("Mine");
  // Reset first, or the next wait would pass at once on the value left by the earlier rename.
  done = false;
  model->run("rename_device", {{"name", "Loft"}}, [&] { done = true; });
  ASSERT_TRUE(eventuallyQt([&] { return done; }, kStep));
  EXPECT_EQ(v->nameField()->text(), "Mine");
  EXPECT_EQ(v->savedName(), "Loft");
  // "Mine" now differs from "Loft", so the edit can still be saved over the newer name.
  EXPECT_TRUE(v->saveButton()->isEnabled());
}

// The cases share one page and one core and run in order: where nothing is taken, `stored` is the
// name left by the case before, as "<b>x</b>" is for the second and third.
TEST_F(AccountOnTheCore, HostileNames) {
  struct Case {
    const char* what;
    QString field;
    bool canSave;
    QString stored;  // the device name afterwards
    QString notice;  // the refusal's text; empty: taken
  };
  const QString refused = "Use a name of 1 to 64 characters.";
  // The blanks case holds a non-breaking and an ideographic space besides the plain blank and tab,
  // and all count as empty. A line break passes the page's rule and is left to the core, which
  // drops it at the end but refuses it inside. The last case is the longest name taken: 62 + 2 =
  // 64 bytes.
  const std::vector<Case> cases = {
      {"markup stays text", "<b>x</b>", true, "<b>x</b>", ""},
      {"only blanks", " \t\u00A0\u3000", false, "<b>x</b>", ""},
      {"a line break inside", "a\nb", true, "<b>x</b>", refused},
      {"a line break at the end", "Loft\n", true, "Loft", ""},
      {"64 bytes", QString(62, u'n') + "é", true, QString(62, u'n') + "é", ""},
  };
  AccountView* v = page();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    v->nameField()->setText(c.field);
    EXPECT_EQ(v->saveButton()->isEnabled(), c.canSave);
    if (!c.canSave) continue;
    v->saveButton()->click();
    // Save goes off whether the name was taken or refused, so this wait serves both outcomes
    // before they are told apart.
    ASSERT_TRUE(eventuallyQt([&] { return !v->saveButton()->isEnabled(); }, kStep));
    if (c.notice.isEmpty()) {
      ASSERT_TRUE(eventuallyQt([&] { return nameIs(c.stored); }, kStep));
      EXPECT_FALSE(model->alert());
    } else {
      ASSERT_TRUE(eventuallyQt([&] { return model->alert().has_value(); }, kStep));
      EXPECT_EQ(model->alert()->title, "That didn't work");
      EXPECT_EQ(model->alert()->message, c.notice);
      EXPECT_TRUE(nameIs(c.stored));
      model->clearAlert();
    }
    // The field keeps the typed text exactly, even where the core stored a shorter form, such as
    // "Loft" for "Loft\n".
    EXPECT_EQ(v->nameField()->text(), c.field);
  }
}

// The core writes its configuration through a temporary file beside it; a directory in that
// place stops the write even for root. The rename is refused with the core's text and nothing
// changes.
TEST_F(AccountOnTheCore, RenameWhenTheConfigurationCannotBeWritten) {
  AccountView* v = page();
  const QString before = model->snap().deviceName;
  const std::string blocker = data.file("core") + "/config.json.tmp";
  // The inner directory makes the blocker non-empty, so a plain unlink or rmdir cannot clear it
  // out of the way.
  ASSERT_TRUE(makeDirs(blocker + "/inside"));
  v->nameField()->setText("Studio");
  v->saveButton()->click();
  ASSERT_TRUE(eventuallyQt([&] { return model->alert().has_value(); }, kStep));
  EXPECT_EQ(model->alert()->title, "That didn't work");
  EXPECT_EQ(model->alert()->message, "create config.json.tmp: File exists");
  ASSERT_TRUE(eventuallyQt([&] { return v->savedName() == "Studio"; }, kStep));
  EXPECT_FALSE(v->saveButton()->isEnabled());
  EXPECT_TRUE(nameIs(before));
  EXPECT_EQ(v->nameField()->text(), "Studio");
  model->clearAlert();

  // The same name again counts as saved; writable again, another name goes through.
  v->nameField()->setText("Studio ");
  // "Studio " trims to the refused name that savedName now holds, so Save stays off although the
  // core still has the earlier name.
  EXPECT_FALSE(v->saveButton()->isEnabled());
  std::filesystem::remove_all(blocker);
  // A different name is needed here, because Save would not send "Studio" a second time.
  v->nameField()->setText("Loft");
  v->saveButton()->click();
  ASSERT_TRUE(eventuallyQt([&] { return nameIs("Loft"); }, kStep));
  EXPECT_FALSE(model->alert());
}

TEST_F(AccountOnTheCore, TheSwitchesWriteTheirFiles) {
  AccountView* v = page();
  const QString entry = QString::fromStdString(home.file("config")) + "/autostart/" +
                        QString::fromLatin1(LoginItem::kEntryName);
  EXPECT_FALSE(v->loginSwitch()->isChecked());
  v->loginSwitch()->click();
  // No wait is needed: the login item is driven on the GUI thread, so the click returns after the
  // file has been written or removed.
  EXPECT_TRUE(v->loginSwitch()->isChecked());
  EXPECT_TRUE(QFile::exists(entry));
  EXPECT_FALSE(model->alert());
  v->loginSwitch()->click();
  EXPECT_FALSE(v->loginSwitch()->isChecked());
  EXPECT_FALSE(QFile::exists(entry));

  EXPECT_FALSE(v->keepSwitch()->isChecked());
  v->keepSwitch()->click();
  // Read through QSettings and not MenuBarStay::choice(), so the key and the stored text are
  // checked as well.
  QSettings stored(settingsFile(), QSettings::IniFormat);
  EXPECT_EQ(stored.value(MenuBarStay::kKey).toString(), "true");
}

// Stops and restarts the service under an open section, to show that its rows follow the link in
// both directions.
TEST_F(AccountOnTheCore, ConnectionFollowsTheService) {
  ConnectionSection* c = page()->connection();
  c->disclosure()->click();
  EXPECT_EQ(c->value("Service")->text(), "Connected");
  EXPECT_EQ(c->value("Computer ID")->text(), model->snap().deviceId);
  // Guards the comparison above, which two empty strings would also pass.
  EXPECT_FALSE(model->snap().deviceId.isEmpty());
  EXPECT_EQ(c->value("Router")->text(), "Not measured yet.");
  EXPECT_EQ(c->value("Port mapping")->text(), "Not tried yet.");
  // Only the start is compared, since the port numbers depend on the run.
  EXPECT_TRUE(c->value("Ports")->text().startsWith("UDP "));
  EXPECT_EQ(c->summary()->text(), "Not measured yet");

  server.stop();
  ASSERT_TRUE(eventuallyQt([&] { return c->summary()->text() == "Offline"; }, kStep));
  EXPECT_TRUE(c->isOpen());
  // Only the start is fixed; the reason after it depends on how the link broke. The whole text is
  // printed on failure.
  EXPECT_TRUE(c->value("Service")->text().startsWith("Not connected"))
      << c->value("Service")->text().toStdString();
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(eventuallyQt([&] { return c->value("Service")->text() == "Connected"; }, kStep));
}

TEST_F(AccountOnTheCore, SignOut) {
  // The click only raises the confirmation; the command is not sent until confirm() runs its
  // action.
  page()->signOutButton()->click();
  confirm();
  ASSERT_TRUE(eventuallyQt([&] { return !model->snap().signedIn; }, kStep));
  EXPECT_EQ(window->root()->screen(), RootView::Screen::Welcome);
  EXPECT_FALSE(model->alert());
}

TEST_F(AccountOnTheCore, DeleteAccountRefusedThenAccepted) {
  // Copied now, because the snapshot no longer has the account once the deletion has gone through.
  const std::string id = model->snap().account->id.toStdString();
  svc::Faults refuse;
  refuse.requests = svc::RequestFault::Refuse;
  refuse.refuseText = "not today";
  // The service answers every request with this refusal until the faults are replaced, so the text
  // has to travel through the core to the alert.
  svc::setFaultsForTest(*server, refuse);
  AccountView* v = page();
  v->deleteButton()->click();
  confirm();
  // Checked before the event loop runs again, so the completion cannot have been handled yet and
  // the busy state is certain to be seen.
  EXPECT_TRUE(v->deleting());
  EXPECT_FALSE(v->deleteButton()->isEnabled());
  ASSERT_TRUE(eventuallyQt([&] { return !v->deleting(); }, kStep));
  // By the time deleting() falls, the call has ended and the notice is up, so no second wait is
  // needed.
  ASSERT_TRUE(model->alert());
  EXPECT_EQ(model->alert()->title, "Account not deleted");
  EXPECT_EQ(model->alert()->message, "not today");
  EXPECT_TRUE(v->deleteButton()->isEnabled());
  EXPECT_TRUE(model->snap().signedIn);
  model->clearAlert();

  svc::setFaultsForTest(*server, {});
  v->deleteButton()->click();
  confirm();
  // From here the test watches the model and the window, not `v`: the page may go away with the
  // signed-in screen.
  ASSERT_TRUE(eventuallyQt([&] { return !model->snap().signedIn; }, kStep));
  EXPECT_FALSE(model->alert());
  EXPECT_EQ(window->root()->screen(), RootView::Screen::Welcome);
  auto devices = svc::devicesForTest(*server, id);
  // Passes both when the service no longer knows the account and when it has an empty list of
  // computers for it.
  EXPECT_FALSE(devices && !devices->empty());
}

}  // namespace
}  // namespace qmr::app
