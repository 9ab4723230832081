// The tray panel on a fake function table fed snapshots as the core writes them: its content,
// how it follows the model, its rows' clicks, hover and shortcut, the tray without a tray host,
// and its pictures.
#include "app/ui/menu_bar_panel.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QEnterEvent>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTest>
#include <memory>

#include "app/model/app_model.h"
#include "app/model/platform_words.h"
#include "app/ui/tray_icon.h"
#include "app/ui/widgets/app_icon.h"
#include "app/ui/widgets/elided_label.h"
#include "app/ui/widgets/folder_icon.h"
#include "app/ui/widgets/plain_label.h"
#include "app/ui/widgets/status_dot.h"
#include "app/ui/widgets/status_label.h"
#include "app/ui/widgets/symbols.h"
#include "app/ui/window_opener.h"
#include "tests/support/fake_core.h"
#include "tests/support/page_replies.h"
#include "tests/support/qt_await.h"
#include "tests/support/screenshots.h"
#include "tests/support/ui_doubles.h"

namespace qmr::app {
namespace {

QStringList rowIds(const MenuBarPanel& p) {
  QStringList ids;
  for (PanelFolderRow* r : p.folderRows()) ids << r->line().id;
  return ids;
}

void hoverOver(QWidget* w, bool in) {
  if (in) {
    QPointF at(w->width() / 2.0, w->height() / 2.0);
    QEnterEvent e(at, w->mapTo(w->window(), at), w->mapToGlobal(at));
    QApplication::sendEvent(w, &e);
  } else {
    QEvent e(QEvent::Leave);
    QApplication::sendEvent(w, &e);
  }
}

class Panel : public ::testing::Test {
 protected:
  void SetUp() override {
    // The app's fonts are in place before its first widget, as main() does it.
    Appearance::apply(Scheme::Light);
    snap.devices = {
        {"BETA", "Beta", "lan", "Connected on this network", "", "lan", 0, "", "linux-laptop"},
        {"DEV-1", "Desk", "this", "This computer", "", "", 0, "", "linux-desktop"},
    };
  }
  void TearDown() override {
    panel.reset();
    fake.signal();
    model.stop();
  }
  void addFolders(int n) {
    for (int i = 1; i <= n; ++i) {
      std::string id = "F" + std::to_string(i);
      snap.folders.push_back({id, "Folder " + std::to_string(i), "/home/ann/" + id});
    }
  }
  MenuBarPanel& open() {
    fake.reply("snapshot", snap.reply());
    model.start();
    panel = std::make_unique<MenuBarPanel>(model, opener, [this] { quits++; });
    panel->popUp(QRect(100, 0, 24, 24));
    return *panel;
  }
  // The core answers `s` from now on and the model has read it.
  void publish(const PageReplies& s) {
    fake.reply("snapshot", s.reply());
    model.refresh();
    QApplication::processEvents();
  }

  FakeCore fake;
  PageReplies snap;
  AppModel model{AppModel::Options{"/nonexistent/data", std::nullopt, FakeCore::table(), {}}};
  WindowOpener opener;
  ViewerDouble viewer;
  std::unique_ptr<MenuBarPanel> panel;
  int quits = 0;
};

TEST_F(Panel, IsAFramelessPopup330Wide) {
  MenuBarPanel& p = open();
  EXPECT_TRUE(p.isVisible());
  EXPECT_TRUE(p.windowFlags().testFlag(Qt::FramelessWindowHint));
  EXPECT_EQ(p.windowType(), Qt::Popup);
  EXPECT_EQ(p.objectName(), "menubar");
  EXPECT_EQ(p.width(), 330);
  EXPECT_EQ(p.height(), p.sizeHint().height());
  EXPECT_EQ(p.pos(), QPoint(100, 24));  // below the icon
  EXPECT_EQ(p.appIcon()->size(), QSize(30, 30));
  EXPECT_FALSE(p.appIcon()->pixmap().isNull());
  // Never taken for one of the app's windows.
  EXPECT_EQ(WindowOpener::findWindow(kMainWindowId), nullptr);
  EXPECT_EQ(WindowOpener::findWindow(kAboutWindowId), nullptr);
}

TEST_F(Panel, SignedOut) {
  snap.signedIn = false;
  addFolders(2);
  MenuBarPanel& p = open();
  EXPECT_EQ(p.statusText()->text(), "Not signed in");
  EXPECT_EQ(p.statusDot()->tone(), Tone::Off);
  EXPECT_TRUE(p.folderRows().isEmpty());
  EXPECT_EQ(p.dividers().size(), 1);
  EXPECT_TRUE(p.openRow()->isVisible());
  EXPECT_TRUE(p.quitRow()->isVisible());
  // The one divider lies above the two command rows.
  EXPECT_LT(p.dividers()[0]->mapTo(&p, QPoint()).y(), p.openRow()->mapTo(&p, QPoint()).y());
  EXPECT_LT(p.openRow()->mapTo(&p, QPoint()).y(), p.quitRow()->mapTo(&p, QPoint()).y());
}

TEST_F(Panel, SignedInWithoutFolders) {
  MenuBarPanel& p = open();
  EXPECT_EQ(p.statusText()->text(), "No folders yet");
  EXPECT_TRUE(p.folderRows().isEmpty());
  EXPECT_EQ(p.dividers().size(), 1);
}

TEST_F(Panel, UpToDateWithOneComputerConnected) {
  addFolders(1);
  MenuBarPanel& p = open();
  EXPECT_EQ(p.statusText()->text(), "Up to date \u00B7 1 computer connected");
  EXPECT_EQ(p.statusDot()->tone(), Tone::Good);
  EXPECT_EQ(p.dividers().size(), 2);
  ASSERT_EQ(p.folderRows().size(), 1);
  PanelFolderRow* row = p.folderRows()[0];
  EXPECT_EQ(row->label()->text(), "Folder 1");
  EXPECT_EQ(row->status()->text(), "Up to date");
  EXPECT_EQ(row->status()->tone(), Tone::Good);
  EXPECT_EQ(row->icon()->kind(), FolderIcon::Kind::Local);
  EXPECT_EQ(row->icon()->path(), "/home/ann/F1");
  EXPECT_EQ(row->icon()->size(), 18);
  EXPECT_EQ(row->toolTip(), Words::showInFilesTooltip("Folder 1"));
  // Divider, folders, divider, commands, top to bottom.
  int folderTop = row->mapTo(&p, QPoint()).y();
  EXPECT_LT(p.dividers()[0]->mapTo(&p, QPoint()).y(), folderTop);
  EXPECT_GT(p.dividers()[1]->mapTo(&p, QPoint()).y(), folderTop);
  EXPECT_LT(p.dividers()[1]->mapTo(&p, QPoint()).y(), p.openRow()->mapTo(&p, QPoint()).y());
}

// The folder's label comes before its status: a long status is cut before a short label is,
// and a long label still leaves room for the start of the status.
TEST_F(Panel, TheLabelGoesBeforeTheStatus) {
  addFolders(2);
  snap.folders[0].label = "Documents";
  snap.folders[0].status = "Not on any other computer yet, and a little more to say";
  snap.folders[1].label = "A folder with a very long name indeed, as long as four such names";
  snap.folders[1].status = "Up to date";
  MenuBarPanel& p = open();
  QApplication::processEvents();
  ASSERT_EQ(p.folderRows().size(), 2);
  PanelFolderRow* docs = p.folderRows()[0];
  EXPECT_EQ(docs->label()->shownText(), "Documents");
  EXPECT_TRUE(docs->status()->label()->shownText().endsWith(u'\u2026'));
  PanelFolderRow* longOne = p.folderRows()[1];
  EXPECT_TRUE(longOne->label()->shownText().endsWith(u'\u2026'));
  EXPECT_GE(longOne->status()->label()->width(),
            longOne->status()->label()->fontMetrics().horizontalAdvance("Up to"));
}

TEST_F(Panel, SevenFoldersShowTheFirstSix) {
  addFolders(7);
  snap.folders[2].status = "Syncing with Beta (12 of 40)";
  snap.folders[3].missing = true;
  snap.folders[3].status = "Folder not found";
  MenuBarPanel& p = open();
  EXPECT_EQ(rowIds(p), (QStringList{"F1", "F2", "F3", "F4", "F5", "F6"}));
  EXPECT_EQ(p.statusText()->text(), "Syncing");
  EXPECT_EQ(p.statusDot()->tone(), Tone::Busy);
  PanelFolderRow* syncing = p.folderRows()[2];
  EXPECT_EQ(syncing->status()->text(), "Syncing with Beta (12 of 40)");
  EXPECT_EQ(syncing->status()->tone(), Tone::Busy);
  PanelFolderRow* missing = p.folderRows()[3];
  EXPECT_EQ(missing->icon()->kind(), FolderIcon::Kind::Unavailable);
  EXPECT_EQ(missing->status()->text(), "Folder not found");
  EXPECT_EQ(missing->status()->tone(), Tone::Problem);
  for (PanelFolderRow* r : p.folderRows()) EXPECT_LE(r->mapTo(&p, QPoint(r->width(), 0)).x(), 330);
}

TEST_F(Panel, FollowsTheModel) {
  addFolders(2);
  MenuBarPanel& p = open();
  QList<PanelFolderRow*> before = p.folderRows();
  int height = p.height();

  // Same folders, new texts: the rows stay and change in place.
  PageReplies next = snap;
  next.folders[1].status = "Waiting for Beta";
  next.folders[1].label = "Renamed";
  publish(next);
  EXPECT_EQ(p.folderRows(), before);
  EXPECT_EQ(before[1]->label()->text(), "Renamed");
  EXPECT_EQ(before[1]->status()->tone(), Tone::Waiting);
  EXPECT_EQ(before[1]->toolTip(), Words::showInFilesTooltip("Renamed"));

  // A third folder: built anew, and the panel grows.
  next.folders.push_back({"F3", "Third", "/home/ann/F3"});
  publish(next);
  EXPECT_EQ(rowIds(p), (QStringList{"F1", "F2", "F3"}));
  EXPECT_GT(p.height(), height);

  // Signed out: the folder section goes, and the panel shrinks to one divider.
  next.signedIn = false;
  publish(next);
  EXPECT_TRUE(p.folderRows().isEmpty());
  EXPECT_EQ(p.dividers().size(), 1);
  EXPECT_EQ(p.statusText()->text(), "Not signed in");
  EXPECT_LT(p.height(), height);
  EXPECT_EQ(p.height(), p.sizeHint().height());
}

TEST_F(Panel, AFolderRowOpensItsFolderAndClosesThePanel) {
  addFolders(2);
  MenuBarPanel& p = open();
  QTest::mouseClick(p.folderRows()[1], Qt::LeftButton, {}, QPoint(40, 8));
  EXPECT_EQ(viewer.opened, QStringList{"/home/ann/F2"});
  EXPECT_FALSE(p.isVisible());
  EXPECT_EQ(quits, 0);
  // No command went to the core.
  for (const std::string& call : fake.calls()) EXPECT_EQ(call, "snapshot");
}

TEST_F(Panel, AClickOnTheStatusTextIsTheRows) {
  addFolders(1);
  MenuBarPanel& p = open();
  PanelFolderRow* row = p.folderRows()[0];
  QWidget* status = row->status();
  QPoint inside = status->mapTo(row, QPoint(status->width() / 2, status->height() / 2));
  EXPECT_EQ(row->childAt(inside), nullptr);
  QTest::mouseClick(row, Qt::LeftButton, {}, inside);
  EXPECT_EQ(viewer.opened, QStringList{"/home/ann/F1"});
}

TEST_F(Panel, HoverByEnterAndLeave) {
  addFolders(1);
  MenuBarPanel& p = open();
  MenuRow* row = p.openRow();
  EXPECT_FALSE(row->hover());
  QColor want = Appearance::color(Ink::Primary);
  want.setAlphaF(0.1);
  EXPECT_EQ(MenuRow::hoverColor(), want);
  QImage plain = row->grab().toImage();

  hoverOver(row, true);
  EXPECT_TRUE(row->hover());
  EXPECT_FALSE(p.quitRow()->hover());
  EXPECT_FALSE(p.folderRows()[0]->hover());
  QImage lit = row->grab().toImage();
  // Inside the rounded rectangle, away from the text: a tint of the text colour.
  QPoint spot(row->width() - 12, row->height() / 2);
  EXPECT_NE(lit.pixel(spot), plain.pixel(spot));
  // The 5 px at the row's sides stay clear.
  EXPECT_EQ(lit.pixel(2, row->height() / 2), plain.pixel(2, row->height() / 2));

  hoverOver(row, false);
  EXPECT_FALSE(row->hover());
  EXPECT_EQ(row->grab().toImage().pixel(spot), plain.pixel(spot));

  // A panel closed under the pointer opens again without a lit row.
  hoverOver(row, true);
  p.hide();
  p.popUp(QRect(100, 0, 24, 24));
  EXPECT_FALSE(row->hover());
}

TEST_F(Panel, QuitRowShowsTheShortcutAndQuits) {
  MenuBarPanel& p = open();
  EXPECT_EQ(p.quitShortcut()->text(),
            QKeySequence(Qt::CTRL | Qt::Key_Q).toString(QKeySequence::NativeText));
  EXPECT_EQ(p.quitShortcut()->text(), "Ctrl+Q");
  EXPECT_EQ(p.quitRow()->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
  QTest::mouseClick(p.quitRow(), Qt::LeftButton);
  EXPECT_EQ(quits, 1);
  EXPECT_FALSE(p.isVisible());
}

TEST_F(Panel, CtrlQWhileShownQuits) {
  MenuBarPanel& p = open();
  ASSERT_TRUE(eventuallyQt([&] { return QApplication::activePopupWidget() == &p; }));
  QTest::keyClick(&p, Qt::Key_Q, Qt::ControlModifier);
  // A button's shortcut clicks it as a click looks: pressed, then released a moment later.
  EXPECT_TRUE(eventuallyQt([&] { return quits == 1; }));
  EXPECT_FALSE(p.isVisible());
}

TEST_F(Panel, EscapeClosesIt) {
  MenuBarPanel& p = open();
  ASSERT_TRUE(eventuallyQt([&] { return QApplication::activePopupWidget() == &p; }));
  QTest::keyClick(&p, Qt::Key_Escape);
  EXPECT_FALSE(p.isVisible());
  EXPECT_EQ(quits, 0);
}

TEST_F(Panel, OpenQuillmereCallsTheOpener) {
  MenuBarPanel& p = open();
  QStringList opened;
  opener.open = [&](const QString& id) { opened << id; };
  opener.setPolicy(ActivationPolicy::Accessory);
  QTest::mouseClick(p.openRow(), Qt::LeftButton);
  EXPECT_EQ(opened, QStringList{"main"});  // no main window yet: opened through the scene
  EXPECT_EQ(opener.policy(), ActivationPolicy::Regular);
  EXPECT_FALSE(p.isVisible());
  EXPECT_EQ(quits, 0);
}

TEST_F(Panel, Pictures) {
  addFolders(3);
  snap.folders[1].status = "Syncing with Beta (12 of 40)";
  snap.folders[2].missing = true;
  snap.folders[2].status = "Folder not found";
  MenuBarPanel& p = open();
  QStringList paths = takeShots(p, "menubar");
  ASSERT_EQ(paths.size(), 2);
  for (const QString& path : paths) EXPECT_EQ(shotProblem(path, p.size()).toStdString(), "");
  EXPECT_EQ(p.size().width(), 330);
}

// Offscreen there is no tray host: no icon and no menu, but the panel is there and the icon's
// activation opens and closes it.
TEST(Tray, WithoutATrayThePanelIsStillBuilt) {
  FakeCore fake;
  AppModel model{AppModel::Options{"/nonexistent/data", std::nullopt, FakeCore::table(), {}}};
  WindowOpener opener;
  int quits = 0;
  TrayIcon tray(model, opener, [&] { quits++; });
  ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
  EXPECT_EQ(tray.icon(), nullptr);
  ASSERT_NE(tray.panel(), nullptr);
  EXPECT_FALSE(tray.panel()->isVisible());
  tray.activate();
  EXPECT_TRUE(tray.panel()->isVisible());
  EXPECT_EQ(tray.panel()->statusText()->text(), "Not signed in");
  tray.activate();
  EXPECT_FALSE(tray.panel()->isVisible());
  EXPECT_EQ(quits, 0);
}

// Hosts that only ever open the icon's menu: the same two commands.
TEST(Tray, MenuOpensTheWindowOrQuits) {
  FakeCore fake;
  AppModel model{AppModel::Options{"/nonexistent/data", std::nullopt, FakeCore::table(), {}}};
  WindowOpener opener;
  QStringList opened;
  opener.open = [&](const QString& id) { opened << id; };
  opener.setPolicy(ActivationPolicy::Accessory);
  int quits = 0;
  TrayIcon tray(model, opener, [&] { quits++; });
  ASSERT_NE(tray.menu(), nullptr);
  QList<QAction*> actions = tray.menu()->actions();
  ASSERT_EQ(actions.size(), 3);
  EXPECT_EQ(actions[0]->text(), "Open Quillmere");
  EXPECT_TRUE(actions[1]->isSeparator());
  EXPECT_EQ(actions[2]->text(), "Quit Quillmere");
  actions[0]->trigger();
  EXPECT_EQ(opened, QStringList{"main"});
  EXPECT_EQ(opener.policy(), ActivationPolicy::Regular);
  EXPECT_EQ(quits, 0);
  actions[2]->trigger();
  EXPECT_EQ(quits, 1);
}

// The tray icon is the app's own icon with the status symbol on a badge at its lower right.
TEST(Tray, IconIsTheAppIconWithTheStatusBadge) {
  QImage app = AppIcon::pixmap(22).toImage().convertToFormat(QImage::Format_ARGB32);
  for (const char* name :
       {"arrow.triangle.2.circlepath", "exclamationmark.arrow.triangle.2.circlepath"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(Symbols::exists(name));
    QIcon icon = TrayIcon::iconFor(name, Tone::Good);
    ASSERT_FALSE(icon.isNull());
    for (int size : {16, 22, 24, 32, 48})
      EXPECT_TRUE(icon.availableSizes().contains(QSize(size, size)));
    QImage image = icon.pixmap(QSize(22, 22)).toImage().convertToFormat(QImage::Format_ARGB32);
    ASSERT_EQ(image.size(), app.size());
    // The upper left is the app's icon as it is; the badge covers the lower right with the
    // symbol in the status's colour.
    int same = 0, toned = 0;
    const QColor good = Appearance::color(Tone::Good);
    for (int y = 0; y < 22; ++y) {
      for (int x = 0; x < 22; ++x) {
        if (x < 8 && y < 8) same += image.pixel(x, y) == app.pixel(x, y);
        QColor c = image.pixelColor(x, y);
        if (x >= 11 && y >= 11 && std::abs(c.hue() - good.hue()) < 12 && c.saturation() > 100) {
          toned++;
        }
      }
    }
    EXPECT_EQ(same, 64);
    EXPECT_GT(toned, 6);
  }
  // The two symbols differ (the exclamation mark), and so do two tones of one symbol.
  QImage plain = TrayIcon::iconFor("arrow.triangle.2.circlepath", Tone::Good).pixmap(22).toImage();
  QImage marked = TrayIcon::iconFor("exclamationmark.arrow.triangle.2.circlepath", Tone::Good)
                      .pixmap(22)
                      .toImage();
  QImage off = TrayIcon::iconFor("arrow.triangle.2.circlepath", Tone::Off).pixmap(22).toImage();
  EXPECT_NE(plain, marked);
  EXPECT_NE(plain, off);
}

}  // namespace
}  // namespace qmr::app
