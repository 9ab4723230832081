/*
 * Drives a real MainWindow over an AppModel whose core is a FakeCore with canned replies, and
 * checks the screen, title, alert box and sidebar that result. Tests raise alerts through the
 * model and answer them by clicking the box's buttons, so the whole way from the model's signal to
 * the cleared alert is run. RootViewTest starts signed out and leaves it to a test to start the
 * model; StartErrorTest builds on it with a core that fails to open.
 */
#include "app/ui/root_view.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalBlocker>
#include <memory>
#include <optional>
#include <string>

#include "app/model/app_model.h"
#include "app/ui/main_window.h"
#include "app/ui/start_error_view.h"
#include "app/ui/widgets/appearance.h"
#include "app/ui/window_opener.h"
#include "tests/support/fake_core.h"
#include "tests/support/qt_await.h"
#include "tests/support/screenshots.h"

namespace qmr::app {
namespace {

// The core's snapshot reply as JSON, in which just signed_in varies: true gives
// {"ok":true,"result":{"signed_in":true,"removed":false and so on.
std::string snapshotReply(bool signedIn) {
  return std::string(R"({"ok":true,"result":{"signed_in":)") + (signedIn ? "true" : "false") +
         R"(,"removed":false,"device_id":"D","device_name":"N","service":{"connected":false},)"
         R"("recovered":0,"network":{}}})";
}

class RootViewTest : public ::testing::Test {
 protected:
  // Signed out by default; a test that wants the main view sets another reply before it calls
  // model.start().
  void SetUp() override { fake.reply("snapshot", snapshotReply(false)); }
  void TearDown() override {
    fake.signal();  // the pump's wait returns at once, so stop() need not wait for it
    model.stop();
  }

  // The main window with its root view, shown.
  RootView& shown() {
    // Ids passed to the window's open callback land in opened, where a test can compare them.
    window =
        std::make_unique<MainWindow>(model, opener, [this](const QString& id) { opened << id; });
    window->show();
    return *window->root();
  }
  QMessageBox* box() { return window->root()->alertBox(); }
  QStringList buttonTexts() {
    QStringList out;
    for (QAbstractButton* b : box()->buttons()) out << b->text();
    // The platform's style decides the order of a message box's buttons, so the texts are sorted
    // before they are compared.
    out.sort();
    return out;
  }
  // Finds a button by its exact text; null when the box has none. It needs a box to be shown, as
  // box() is not checked.
  QAbstractButton* button(const QString& text) {
    for (QAbstractButton* b : box()->buttons()) {
      if (b->text() == text) return b;
    }
    return nullptr;
  }

  // The order of these members matters: they are destroyed from the last to the first, so the
  // window goes while the model and opener it refers to still exist, and the model goes before the
  // fake core.
  FakeCore fake;
  AppModel model{AppModel::Options{"/nonexistent/data", std::nullopt, FakeCore::table(), {}}};
  WindowOpener opener;
  QStringList opened;
  std::unique_ptr<MainWindow> window;
};

TEST_F(RootViewTest, TheScreenFollowsTheModel) {
  struct Case {
    const char* name;
    std::optional<std::string> openError;
    bool signedIn;
    RootView::Screen screen;
  };
  const Case cases[] = {
      {"a start error wins over a signed-in snapshot",
       R"({"error":"Another copy of Quillmere+ is using this data folder."})", true,
       RootView::Screen::StartError},
      {"signed in", std::nullopt, true, RootView::Screen::Main},
      {"signed out", std::nullopt, false, RootView::Screen::Welcome},
  };
  // Builds a core, model and window of its own for each case, so no screen or snapshot carries
  // over from the case before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCore core;
    core.openReply(c.openError);
    core.reply("snapshot", snapshotReply(c.signedIn));
    AppModel m{AppModel::Options{"/nonexistent/data", std::nullopt, FakeCore::table(), {}}};
    MainWindow w(m, opener, {});
    w.show();
    EXPECT_EQ(w.root()->screen(), RootView::Screen::Welcome);  // the empty snapshot, at first
    // The checks follow with no turn of the event loop, so the open reply and the snapshot must
    // have reached the root view by the time start() returns.
    m.start();
    EXPECT_EQ(w.root()->screen(), c.screen);
    if (c.screen == RootView::Screen::StartError) {
      auto* view = w.root()->findChild<StartErrorView*>();
      ASSERT_NE(view, nullptr);
      EXPECT_EQ(view->message(), "Another copy of Quillmere+ is using this data folder.");
    }
    // The main view is titled after the model's page, here the initial one; the other two screens
    // carry the app's name.
    EXPECT_EQ(w.windowTitle(), c.screen == RootView::Screen::Main ? "Folders" : "Quillmere");
    // As in TearDown(): the wake-up comes before stop(), so stopping this case's model does not
    // wait for the pump.
    core.signal();
    m.stop();
  }
}

TEST_F(RootViewTest, ANoticeHasOnlyOkWhichClearsIt) {
  shown();
  model.show("Could not rename", "Use a name of 1 to 64 characters.");
  ASSERT_NE(box(), nullptr);
  EXPECT_EQ(box()->text(), "Could not rename");
  EXPECT_EQ(box()->informativeText(), "Use a name of 1 to 64 characters.");
  EXPECT_EQ(buttonTexts(), QStringList{"OK"});
  EXPECT_EQ(box()->buttonRole(button("OK")), QMessageBox::AcceptRole);
  EXPECT_TRUE(box()->isVisible());
  // The click runs finished() and answered() before it returns, so the alert and the box can be
  // checked at once.
  button("OK")->click();
  EXPECT_FALSE(model.alert().has_value());
  EXPECT_EQ(box(), nullptr);
}

TEST_F(RootViewTest, AConfirmationRunsItsActionOnlyWhenConfirmed) {
  struct Case {
    const char* name;
    bool destructive;
    const char* press;
    QMessageBox::ButtonRole confirmRole;
    int runs;
  };
  const Case cases[] = {
      {"destructive, confirmed", true, "Delete", QMessageBox::DestructiveRole, 1},
      {"destructive, cancelled", true, "Cancel", QMessageBox::DestructiveRole, 0},
      {"plain, confirmed", false, "Delete", QMessageBox::AcceptRole, 1},
      {"plain, cancelled", false, "Cancel", QMessageBox::AcceptRole, 0},
  };
  shown();
  // The four cases share one window, so a box left over from one case would show up in the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int runs = 0;
    // The action counts its runs in a local of this case: 1 after "Delete", 0 after "Cancel",
    // whether or not the question is destructive.
    model.confirm("Delete Account?", "Everything goes.", "Delete", c.destructive,
                  [&runs] { runs++; });
    ASSERT_NE(box(), nullptr);
    EXPECT_EQ(buttonTexts(), (QStringList{"Cancel", "Delete"}));
    EXPECT_EQ(box()->buttonRole(button("Delete")), c.confirmRole);
    EXPECT_EQ(box()->buttonRole(button("Cancel")), QMessageBox::RejectRole);
    button(c.press)->click();
    EXPECT_EQ(runs, c.runs);
    EXPECT_FALSE(model.alert().has_value());
    EXPECT_EQ(box(), nullptr);
  }
}

// The user's and the core's texts in an alert: markup shows as the characters it is, a short
// title never squeezes the message into a narrow column, a name of any length or script is cut
// to a few lines, and the destructive choice is titled in red.
TEST_F(RootViewTest, AlertTextsArePlainAtASensibleWidth) {
  shown();
  // These are the object names QMessageBox gives its own labels. The lambdas look them up afresh
  // on each call, because a new alert brings a new box with new labels.
  auto title = [this] { return box()->findChild<QLabel*>("qt_msgbox_label"); };
  auto message = [this] { return box()->findChild<QLabel*>("qt_msgbox_informativelabel"); };
  const QString named = "Stop syncing \u201C<b>x</b>\u201D?";
  // Read as rich text, the tags would vanish and the entity would turn into a bare ampersand; as
  // plain text the string comes back unchanged.
  const QString said = "It holds <i>files</i> &amp; <a href=\"y\">more</a>.";
  model.confirm(named, said, "Stop Syncing", true, {});
  ASSERT_NE(box(), nullptr);
  // Lets the layout settle, so that the width checked below is the one on the screen.
  QApplication::processEvents();
  ASSERT_NE(title(), nullptr);
  ASSERT_NE(message(), nullptr);
  EXPECT_EQ(title()->textFormat(), Qt::PlainText);
  EXPECT_EQ(title()->text(), named);
  EXPECT_EQ(message()->textFormat(), Qt::PlainText);
  EXPECT_EQ(message()->text(), said);
  EXPECT_GE(message()->width(), 360);
  // Red marks the confirm button of a destructive question; Cancel has to keep another colour, or
  // the mark would say nothing.
  EXPECT_EQ(button("Stop Syncing")->palette().color(QPalette::ButtonText),
            Appearance::color(Ink::Red));
  EXPECT_NE(button("Cancel")->palette().color(QPalette::ButtonText), Appearance::color(Ink::Red));
  button("Cancel")->click();

  // Three shapes of long text: 10000 characters that can wrap at spaces, 10000 with no place to
  // break, and 8000 of right-to-left script (8 characters, 1000 times) without spaces.
  const QString blanks = QString("word ").repeated(2000);
  const QString none = QString(10000, u'n');
  const QString hebrew = QString("\u05e9\u05dc\u05d5\u05dd\u05e9\u05dc\u05d5\u05dd").repeated(1000);
  for (const QString& huge : {blanks, none, hebrew}) {
    model.show("Could not sync \u201C" + huge + "\u201D", huge);
    ASSERT_NE(box(), nullptr);
    QApplication::processEvents();
    // The limit holds for the whole box, buttons included, however long the texts are.
    EXPECT_LE(box()->width(), 700);
    EXPECT_LE(box()->height(), 700);
    EXPECT_EQ(title()->textFormat(), Qt::PlainText);
    // Uncut, the title would end in the closing quotation mark, so an ellipsis at the end proves
    // that it was shortened.
    EXPECT_TRUE(title()->text().endsWith(u'\u2026'));
    EXPECT_TRUE(message()->text().endsWith(u'\u2026'));
    button("OK")->click();
  }
}

TEST_F(RootViewTest, TheActionMayRaiseTheNextAlert) {
  shown();
  model.confirm("Remove?", "", "Remove", true,
                [this] { model.show("That didn't work", "not connected to the service"); });
  // answered() clears the first alert before it runs the action; in the other order the clearing
  // would wipe out the alert that the action had just raised.
  button("Remove")->click();
  ASSERT_TRUE(model.alert().has_value());
  ASSERT_NE(box(), nullptr);
  EXPECT_EQ(box()->text(), "That didn't work");
  EXPECT_EQ(box()->informativeText(), "not connected to the service");
  EXPECT_EQ(buttonTexts(), QStringList{"OK"});
}

TEST_F(RootViewTest, AnAnswerClearsOnlyTheAlertItShowed) {
  shown();
  model.show("First", "one");
  QAbstractButton* ok = button("OK");
  ASSERT_NE(ok, nullptr);
  {
    // The model takes the next alert before the box hears of it.
    QSignalBlocker quiet(&model);
    model.show("Second", "two");
  }
  // The new id is what sets the second alert apart; the box on the screen still belongs to the
  // first.
  QUuid second = model.alert()->id;
  // answered() finds that the model's id differs from boxAlert, so it leaves the model alone and
  // calls presentAlert(), which opens a box for the second alert.
  ok->click();
  ASSERT_TRUE(model.alert().has_value());
  EXPECT_EQ(model.alert()->id, second);
  ASSERT_NE(box(), nullptr);  // and the second one is shown now
  EXPECT_EQ(box()->text(), "Second");
  EXPECT_EQ(box()->windowModality(), Qt::WindowModal);
}

TEST_F(RootViewTest, AReplacedAlertClosesTheOldBoxUnanswered) {
  shown();
  int runs = 0;
  model.confirm("First", "", "Go", false, [&runs] { runs++; });
  QMessageBox* first = box();
  ASSERT_NE(first, nullptr);
  // The change of id makes presentAlert() close the first box through dismissBox(), which must not
  // count as pressing "Go": runs stays 0.
  model.show("Second", "text");
  ASSERT_NE(box(), nullptr);
  // Comparing addresses works because the old box is merely marked for deletion when the new one
  // is built, so its memory cannot have been reused.
  EXPECT_NE(box(), first);
  EXPECT_EQ(box()->text(), "Second");
  EXPECT_EQ(runs, 0);
  // Clearing the alert in the model, with no new one to follow, takes the box away too.
  model.clearAlert();
  EXPECT_EQ(box(), nullptr);
}

TEST_F(RootViewTest, AnAlertRaisedWhileHiddenWaitsForTheWindow) {
  shown();
  window->close();
  // The root view is not visible now, so presentAlert() returns early and the alert stays in the
  // model.
  model.show("Later", "text");
  EXPECT_EQ(box(), nullptr);
  // showEvent() calls presentAlert() again, which finds the waiting alert.
  window->show();
  ASSERT_NE(box(), nullptr);
  EXPECT_EQ(box()->text(), "Later");
}

TEST_F(RootViewTest, ShowingHandsOverOpenAndHidingTellsTheShell) {
  // Set to the other policy first, so that Regular below can be put down to showing the window.
  opener.setPolicy(ActivationPolicy::Accessory);
  RootView& root = shown();
  EXPECT_EQ(opener.policy(), ActivationPolicy::Regular);
  ASSERT_TRUE(bool(opener.open));
  // Goes through the callback that showEvent() handed over and ends in the fixture's opened list.
  opener.open("about");
  EXPECT_EQ(opened, QStringList{"about"});
  int closed = 0;
  QObject::connect(&root, &RootView::closed, [&closed] { closed++; });
  window->close();
  // Exactly one: a second closed() for the same closing would make the shell decide twice.
  EXPECT_EQ(closed, 1);
}

TEST_F(RootViewTest, TheSidebarAndTheModelsPageFollowEachOther) {
  fake.reply("snapshot", snapshotReply(true));
  // Started before the window exists, so the root view picks the main view in its constructor
  // rather than on a signal.
  model.start();
  shown();
  ASSERT_EQ(window->root()->screen(), RootView::Screen::Main);
  // First direction, model to sidebar: the title and the selected row both follow setPage().
  model.setPage(Page::Account);
  EXPECT_EQ(window->windowTitle(), "Account");
  auto* list = window->findChild<QListWidget*>("sidebar");
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->selectedItems().size(), 1);
  EXPECT_EQ(list->selectedItems().front()->text(), "Account");
  // Second direction, sidebar to model: selecting the row changes the page, and the title follows
  // through pageChanged.
  list->item(1)->setSelected(true);  // "Computers"
  EXPECT_EQ(model.page(), Page::Devices);
  EXPECT_EQ(window->windowTitle(), "Computers");
  list->clearSelection();  // nothing selected: the page stays, and so does its row
  EXPECT_EQ(model.page(), Page::Devices);
  ASSERT_EQ(list->selectedItems().size(), 1);
  EXPECT_EQ(list->selectedItems().front()->text(), "Computers");
}

// The data directory below a file: the core cannot open; the screen says so word for word.
class StartErrorTest : public RootViewTest {
 protected:
  // The base class sets its replies first; the open error must be in place before start(), which
  // reads it. The window is built later, by shown(), from a model that already holds the error.
  void SetUp() override {
    RootViewTest::SetUp();
    fake.openReply(R"({"error":"mkdir /tmp/x/file/data: not a directory <b>bold</b>"})");
    model.start();
  }
};

TEST_F(StartErrorTest, ShowsTheTextSelectableAndPlain) {
  shown();
  ASSERT_EQ(window->root()->screen(), RootView::Screen::StartError);
  auto* message = window->findChild<QLabel*>("startErrorMessage");
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->text(), "mkdir /tmp/x/file/data: not a directory <b>bold</b>");
  EXPECT_EQ(message->textFormat(), Qt::PlainText);
  EXPECT_TRUE(message->textInteractionFlags() & Qt::TextSelectableByMouse);
  EXPECT_TRUE(message->textInteractionFlags() & Qt::TextSelectableByKeyboard);
  EXPECT_TRUE(message->wordWrap());
  EXPECT_EQ(message->maximumWidth(), 420);
  // Wide enough for the label to grow to its maximum width, which the next checks rely on.
  window->resize(940, 640);
  QApplication::processEvents();
  EXPECT_EQ(message->width(), 420);  // the whole width it may take, so nothing is cut
  // Wrapped text needs the height that heightForWidth() gives for its real width; with less, the
  // last lines would be cut off.
  EXPECT_GE(message->height(), message->heightForWidth(message->width()));
  auto* title = window->findChild<QLabel*>("startErrorTitle");
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->text(), "Quillmere could not start");
  EXPECT_EQ(title->font().pixelSize(), 17);
  auto* quit = window->findChild<QPushButton*>("quit");
  ASSERT_NE(quit, nullptr);
  EXPECT_EQ(quit->text(), "Quit Quillmere");
  EXPECT_TRUE(quit->isEnabled());
  EXPECT_EQ(window->windowTitle(), "Quillmere");
}

TEST_F(StartErrorTest, AlertsShowOverIt) {
  shown();
  // The alert path does not depend on the screen: a model that failed to start can still raise a
  // notice and have it answered.
  model.show("That didn't work", "not started");
  ASSERT_NE(box(), nullptr);
  EXPECT_TRUE(box()->isVisible());
  EXPECT_EQ(window->root()->screen(), RootView::Screen::StartError);
  button("OK")->click();
  EXPECT_FALSE(model.alert().has_value());
}

TEST_F(StartErrorTest, Pictures) {
  shown();
  window->resize(940, 640);
  QStringList paths = takeShots(*window, "start-error");
  ASSERT_EQ(paths.size(), 2);
  for (const QString& path : paths) {
    SCOPED_TRACE(path.toStdString());
    // An empty answer means that the picture passed; the size asked for is the one the window was
    // given above.
    EXPECT_EQ(shotProblem(path, QSize(940, 640)), "");
  }
}

}  // namespace
}  // namespace qmr::app
