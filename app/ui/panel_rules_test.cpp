// What the tray panel shows for a snapshot, and where it opens.
#include "app/ui/panel_rules.h"

#include <gtest/gtest.h>

#include <QKeySequence>
#include <vector>

#include "app/model/platform_words.h"

namespace qmr::app {
namespace {

// A fixed locale, time zone and clock, so the expected texts do not depend on the machine. The
// clock stands at day 100 after the epoch; that many milliseconds (8,640,000,000) would overflow
// an int, hence the int64_t.
FormatEnv en() {
  FormatEnv e;
  e.timeLocale = e.numberLocale = "en_US";
  e.timeZone = "UTC";
  e.nowMs = [] { return int64_t{100} * 86400 * 1000; };
  return e;
}

// The label and path derive from the id: "A" gives "LA" and "/home/ann/A". Without a third
// argument "missing" stays absent, which is a case of its own beside true and false.
Folder folder(const QString& id, const QString& status = "Up to date",
              std::optional<bool> missing = std::nullopt) {
  Folder f;
  f.id = id;
  f.label = "L" + id;
  f.path = "/home/ann/" + id;
  f.status = status;
  f.missing = missing;
  return f;
}

Device device(const char* id, const char* state) {
  Device d;
  d.id = id;
  d.name = id;
  d.state = state;
  return d;
}

// Reduces the rows to their ids, so one comparison checks which folders are shown, how many, and
// in what order.
QStringList ids(const PanelRules::Content& c) {
  QStringList out;
  for (const auto& f : c.folders) out << f.id;
  return out;
}

// With kOpen a folder at /home/ann/A is available unless it is missing; with kBoxed neither
// /home/ann/A nor /media/usb/X is.
const FolderAccess::Sandbox kOpen{false, "/home/ann", "/home/ann", {}, {}};
const FolderAccess::Sandbox kBoxed{true, "/home/ann", "/home/ann/.var/app/box", {}, {}};

TEST(PanelRules, Content) {
  // One more than kMaxFolders, so the last must be dropped; its first six test the limit exactly.
  QList<Folder> seven;
  for (int i = 1; i <= 7; ++i) seven << folder(QString("F%1").arg(i));

  struct Case {
    const char* what;
    bool signedIn;
    // Optional because an absent list and an empty one are separate cases that must read the same,
    // "No folders yet".
    std::optional<QList<Folder>> folders;
    std::optional<QList<Device>> devices;
    std::optional<QString> startError;
    QString line;
    Tone tone;
    QStringList rows;
    int dividers;
  };
  // "ME" is this computer itself, so the status line counts only "BETA": 1 computer connected.
  const QList<Device> pair{device("ME", "this"), device("BETA", "lan")};
  // Only being signed out removes the rows. A start error changes the line and the tone, yet its
  // folder is still listed and the second divider stays.
  const std::vector<Case> cases = {
      {"signed out",
       false,
       std::nullopt,
       std::nullopt,
       std::nullopt,
       "Not signed in",
       Tone::Off,
       {},
       1},
      // Folders a signed-out snapshot still lists are not rows.
      {"signed out with folders",
       false,
       seven,
       pair,
       std::nullopt,
       "Not signed in",
       Tone::Off,
       {},
       1},
      {"no folders (null)",
       true,
       std::nullopt,
       pair,
       std::nullopt,
       "No folders yet",
       Tone::Off,
       {},
       1},
      {"no folders (empty)",
       true,
       QList<Folder>{},
       pair,
       std::nullopt,
       "No folders yet",
       Tone::Off,
       {},
       1},
      {"one folder, one computer",
       true,
       QList<Folder>{folder("A")},
       pair,
       std::nullopt,
       "Up to date \u00B7 1 computer connected",
       Tone::Good,
       {"A"},
       2},
      {"seven folders: the first six",
       true,
       seven,
       pair,
       std::nullopt,
       "Up to date \u00B7 1 computer connected",
       Tone::Good,
       {"F1", "F2", "F3", "F4", "F5", "F6"},
       2},
      {"six folders: all",
       true,
       seven.first(6),
       pair,
       std::nullopt,
       "Up to date \u00B7 1 computer connected",
       Tone::Good,
       {"F1", "F2", "F3", "F4", "F5", "F6"},
       2},
      {"no other computer",
       true,
       QList<Folder>{folder("A")},
       std::nullopt,
       std::nullopt,
       "Waiting for your other computers",
       Tone::Waiting,
       {"A"},
       2},
      {"syncing",
       true,
       QList<Folder>{folder("A"), folder("B", "Syncing with Beta (1 of 3)")},
       pair,
       std::nullopt,
       "Syncing",
       Tone::Busy,
       {"A", "B"},
       2},
      {"could not start",
       true,
       QList<Folder>{folder("A")},
       pair,
       QString("boom"),
       "Could not start",
       Tone::Problem,
       {"A"},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Snapshot s;
    s.signedIn = c.signedIn;
    s.folders = c.folders;
    s.devices = c.devices;
    // Access and format are passed explicitly, as the defaults would read them from the machine
    // running the test.
    PanelRules::Content got = PanelRules::content(s, c.startError, kOpen, en());
    EXPECT_EQ(got.statusLine, c.line);
    EXPECT_EQ(got.statusTone, c.tone);
    EXPECT_EQ(ids(got), c.rows);
    EXPECT_EQ(got.dividers, c.dividers);
  }
}

// Tone and availability are judged apart: a folder out of the app's reach is not available but
// keeps the Good tone of its status, while a missing one is both unavailable and a Problem.
TEST(PanelRules, FolderLines) {
  struct Case {
    const char* what;
    Folder f;
    const FolderAccess::Sandbox* access;
    bool available;
    Tone tone;
  };
  Folder outside = folder("X");
  outside.path = "/media/usb/X";
  const std::vector<Case> cases = {
      {"up to date", folder("A"), &kOpen, true, Tone::Good},
      {"missing", folder("A", "Folder not found", true), &kOpen, false, Tone::Problem},
      {"missing false", folder("A", "Up to date", false), &kOpen, true, Tone::Good},
      {"the real home without a grant", folder("A"), &kBoxed, false, Tone::Good},
      {"no access from a sandbox", outside, &kBoxed, false, Tone::Good},
      {"waiting", folder("A", "Waiting for Beta"), &kOpen, true, Tone::Waiting},
      {"problem", folder("A", "Problem syncing with Beta: link closed"), &kOpen, true,
       Tone::Problem},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Snapshot s;
    s.signedIn = true;
    s.folders = QList<Folder>{c.f};
    PanelRules::Content got = PanelRules::content(s, std::nullopt, *c.access, en());
    // Fatal on failure, because the next line takes the first row.
    ASSERT_EQ(got.folders.size(), 1);
    const PanelRules::FolderLine& l = got.folders[0];
    EXPECT_EQ(l.id, c.f.id);
    EXPECT_EQ(l.label, c.f.label);
    EXPECT_EQ(l.path, c.f.path);
    EXPECT_EQ(l.status, c.f.status);  // the core's text, also without access
    EXPECT_EQ(l.tone, c.tone);
    EXPECT_EQ(l.available, c.available);
    EXPECT_EQ(l.tooltip, Words::showInFilesTooltip(c.f.label));
  }
}

// Markup in a label is neither escaped nor removed, and an empty label leaves an empty pair of
// quotes.
TEST(PanelRules, TooltipKeepsTheLabelAsItIs) {
  EXPECT_EQ(PanelRules::folderTooltip("<b>x</b>"), "Show \u201C<b>x</b>\u201D in Files");
  EXPECT_EQ(PanelRules::folderTooltip(""), "Show \u201C\u201D in Files");
}

TEST(PanelRules, QuitShortcutIsTheDesktopsText) {
  EXPECT_EQ(PanelRules::quitShortcutText(),
            QKeySequence(Qt::CTRL | Qt::Key_Q).toString(QKeySequence::NativeText));
  // The check above repeats the function's own expression; this one pins the text that a user
  // reads.
  EXPECT_EQ(PanelRules::quitShortcutText(), "Ctrl+Q");
}

TEST(PanelRules, Placement) {
  const QRect screen(0, 0, 1920, 1080);
  // One panel size serves every case, so on the 1920 wide screen its left edge can be at most 1920
  // - 330 = 1590.
  const QSize panel(330, 200);
  struct Case {
    const char* what;
    QRect icon;
    // Where the icon is known this is (5, 5), far from the wanted corner, so a placement that
    // followed the pointer would fail.
    QPoint pointer;
    QRect screen;
    QPoint want;
  };
  // On the screen 250 high, below the icon means 124 + 200 = 324, too low, and above it means 100
  // - 200, off the top; the corner stays below and is then pulled up to 250 - 200 = 50. With
  // neither icon nor screen the pointer's pixel is the anchor, so y is 5000 + 1 and nothing is
  // clamped.
  const std::vector<Case> cases = {
      {"icon at the top: below it", QRect(1000, 0, 24, 24), QPoint(5, 5), screen, {1000, 24}},
      {"icon at the foot: above it", QRect(1000, 1056, 24, 24), QPoint(5, 5), screen, {1000, 856}},
      {"icon at the right edge: kept on screen",
       QRect(1900, 0, 20, 24),
       QPoint(5, 5),
       screen,
       {1590, 24}},
      {"no geometry: at the pointer", QRect(), QPoint(700, 10), screen, {700, 11}},
      {"no geometry, pointer at the foot: above it",
       QRect(),
       QPoint(700, 1070),
       screen,
       {700, 870}},
      {"no geometry, pointer at the right", QRect(), QPoint(1910, 10), screen, {1590, 11}},
      {"a second screen",
       QRect(2500, 0, 24, 24),
       QPoint(5, 5),
       QRect(1920, 0, 1280, 1024),
       {2500, 24}},
      {"a screen too short for either side",
       QRect(100, 100, 24, 24),
       QPoint(5, 5),
       QRect(0, 0, 800, 250),
       {100, 50}},
      {"no screen: as placed", QRect(), QPoint(5000, 5000), QRect(), {5000, 5001}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(PanelRules::placement(c.icon, c.pointer, panel, c.screen), c.want);
  }
}

}  // namespace
}  // namespace qmr::app
