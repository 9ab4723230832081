/*
 * Checks the page rules as plain functions, mostly with tables of inputs and wanted results, so no
 * window or running core is needed. What could vary between machines is passed in: utc() fixes
 * locale, time zone, clock and home, and lambdas over made-up paths answer whether a folder
 * exists. Where a rule has several conditions, the tables also pin which one wins when two apply
 * at once.
 */
#include "app/ui/pages/page_rules.h"

#include <gtest/gtest.h>

#include <QSet>
#include <chrono>
#include <string>
#include <vector>

namespace qmr::app {
namespace {

using namespace PageRules;
using namespace std::chrono_literals;

// 2024-03-05 12:00 UTC.
constexpr int64_t kNow = 1709640000000;

// A FormatEnv with nothing taken from the machine, so the wanted texts can be written out in full.
// The clock is a callback that keeps returning kNow, which makes "today" mean 2024-03-05 whenever
// the test runs.
FormatEnv utc() {
  FormatEnv e;
  e.timeLocale = e.numberLocale = "en_US";
  e.timeZone = "UTC";
  e.nowMs = [] { return kNow; };
  e.home = "/home/ann";
  return e;
}

// The ending is matched, not the word anywhere: "linux-laptop" is a laptop, while "laptop-linux"
// falls through to "pc". The laptop ending holds whatever the prefix, as "Darwin-laptop" shows,
// and a missing or null platform counts as a desktop darwin machine.
TEST(PageRules, MachineSymbolFromThePlatform) {
  const std::pair<std::optional<QString>, QString> cases[] = {
      {std::nullopt, "desktopcomputer"},
      {QString(), "desktopcomputer"},
      {"darwin-laptop", "laptopcomputer"},
      {"darwin-desktop", "desktopcomputer"},
      {"darwin", "desktopcomputer"},
      {"darwin-server", "desktopcomputer"},  // darwin wins over server
      {"Darwin-desktop", "pc"},              // case-sensitive
      {"Darwin-laptop", "laptopcomputer"},
      {"linux-laptop", "laptopcomputer"},
      {"linux-desktop", "pc"},
      {"linux-server", "server.rack"},
      {"linux-Server", "pc"},
      {"laptop-linux", "pc"},
      {"windows", "pc"},
  };
  for (const auto& [platform, symbol] : cases) {
    // value_or() replaces only an absent platform, so the null QString case is traced with an
    // empty name.
    SCOPED_TRACE(platform.value_or("(none)").toStdString());
    EXPECT_EQ(machineSymbol(platform), symbol);
  }
}

// One snapshot is filled in step by step: no account, an account without a display name, then an
// empty one. Each must give the generic sentence, since naming an empty display would leave a gap
// after "signed in as".
TEST(PageRules, DevicesIntroNamesTheDisplayWhenThereIsOne) {
  const QString generic =
      "Computers signed in to your account. Files go from one to another directly.";
  Snapshot s;
  EXPECT_EQ(devicesIntro(s), generic);  // no account
  s.account = Snapshot::Account{"acct-1", "email", std::nullopt};
  EXPECT_EQ(devicesIntro(s), generic);
  s.account->display = "";
  EXPECT_EQ(devicesIntro(s), generic);
  s.account->display = "ann@example.com";
  EXPECT_EQ(devicesIntro(s),
            "Computers signed in as ann@example.com. Files go from one to another directly.");
}

// The limit is strict, 8001 ms shows the warning and 8000 ms does not, and time alone is not
// enough: after 60 s there is still none when the user is signed out or the service is connected.
TEST(PageRules, NotConnectedWarningAfterEightSeconds) {
  struct Case {
    bool signedIn;
    bool connected;
    std::chrono::milliseconds since;
    bool shows;
  };
  const Case cases[] = {
      {true, false, 8000ms, false},  // exactly 8 s: not yet
      {true, false, 8001ms, true},  {true, false, 0ms, false},
      {true, true, 60000ms, false}, {false, false, 60000ms, false},
  };
  for (const auto& c : cases) {
    Snapshot s;
    s.signedIn = c.signedIn;
    s.service.connected = c.connected;
    EXPECT_EQ(showsNotConnected(s, c.since), c.shows)
        << c.signedIn << c.connected << " " << c.since.count();
  }
}

TEST(PageRules, OfferLine) {
  AvailableFolder a;
  a.from = "Beta";
  a.reachable = true;
  EXPECT_EQ(offerLine(a), "On Beta");
  a.reachable = false;
  EXPECT_EQ(offerLine(a), QString::fromUtf8("On Beta · offline now"));
}

TEST(PageRules, FolderLookWithAndWithoutAccess) {
  FolderAccess::Sandbox open{false, "/home/ann", "/home/ann", {}, {}};
  FolderAccess::Sandbox boxed{true, "/home/ann", "/home/ann/.var/app/box", {}, {}};
  // Same sandbox as `boxed` plus one grant. The grant is for the parent of the folder under test,
  // /home/ann/Docs against /home/ann/Docs/Work, so the "granted" cases also prove that a grant
  // covers what lies below it.
  FolderAccess::Sandbox granted = boxed;
  granted.active.insert("/home/ann/Docs");
  struct Case {
    const char* name;
    const FolderAccess::Sandbox* access;
    // Unset means nothing is known about the folder's presence; the cases expect it to look like a
    // folder that is there.
    std::optional<bool> missing;
    const char* status;
    FolderLook want;
  };
  // Lack of access outranks everything else: the row then reads "Needs access" instead of the
  // core's status, even if the folder is also reported missing. A missing folder loses its own
  // icon but keeps the status it came with.
  const Case cases[] = {
      {"no sandbox", &open, std::nullopt, "Up to date", {true, false, "Up to date", Tone::Good}},
      {"missing",
       &open,
       true,
       "Folder not found",
       {false, false, "Folder not found", Tone::Problem}},
      {"syncing",
       &open,
       std::nullopt,
       "Syncing with Beta (1 of 2)",
       {true, false, "Syncing with Beta (1 of 2)", Tone::Busy}},
      {"not granted",
       &boxed,
       std::nullopt,
       "Up to date",
       {false, true, "Needs access", Tone::Problem}},
      {"not granted and missing",
       &boxed,
       true,
       "Folder not found",
       {false, true, "Needs access", Tone::Problem}},
      {"granted above it",
       &granted,
       std::nullopt,
       "Waiting for Beta",
       {true, false, "Waiting for Beta", Tone::Waiting}},
      {"granted, missing",
       &granted,
       true,
       "Folder not found",
       {false, false, "Folder not found", Tone::Problem}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Folder f;
    f.path = "/home/ann/Docs/Work";
    f.status = c.status;
    f.missing = c.missing;
    FolderLook got = folderLook(f, *c.access);
    EXPECT_EQ(got.ownIcon, c.want.ownIcon);
    EXPECT_EQ(got.needsAccess, c.want.needsAccess);
    EXPECT_EQ(got.status, c.want.status);
    EXPECT_EQ(got.tone, c.want.tone);
  }
}

TEST(PageRules, RecoveredDetail) {
  struct Case {
    const char* folder;
    const char* rel;
    int64_t size;
    const char* want;
  };
  // The file name is dropped from `rel` and empty segments are skipped, so "a//b/c.txt" becomes
  // "Home › a › b" and "/c.txt" adds nothing after the folder. Sizes use decimal units: 1500 bytes
  // is 1.5 KB.
  const Case cases[] = {
      {"Home", "c.txt", 3, "Home · today 11:00 AM · 3 bytes"},
      {"Home", "a//b/c.txt", 1500, "Home › a › b · today 11:00 AM · 1.5 KB"},
      {"Home", "Photos/2024/beach.jpg", 1, "Home › Photos › 2024 · today 11:00 AM · 1 byte"},
      {"A folder no longer synced", "/c.txt", 0,
       "A folder no longer synced · today 11:00 AM · 0 bytes"},
  };
  for (const auto& c : cases) {
    RecoveredFile f;
    f.folder = QString::fromUtf8(c.folder);
    f.rel = QString::fromUtf8(c.rel);
    // One hour before kNow, 12:00 UTC, hence 11:00 AM on the same day.
    f.when = kNow - 3600 * 1000;
    f.size = c.size;
    // ICU 72 puts a narrow no-break space before AM and PM.
    QString got = recoveredDetail(f, utc()).replace(QChar(0x202F), u' ');
    EXPECT_EQ(got, QString::fromUtf8(c.want)) << c.rel;
  }
}

TEST(PageRules, SyncHereNeedsMoreThanSpacesAndTabs) {
  struct Case {
    const char* field;
    bool enabled;
    const char* trimmed;
  };
  // A newline is not trimmed and counts as content, so "\n" alone enables the button. Spaces
  // inside the path and a trailing slash survive: " \t/a b/ \t" gives "/a b/".
  const Case cases[] = {
      {"", false, ""},    {"  \t", false, ""}, {"x\n", true, "x\n"}, {" \t/a b/ \t", true, "/a b/"},
      {"\n", true, "\n"}, {"x", true, "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canSync(c.field), c.enabled) << '"' << c.field << '"';
    EXPECT_EQ(trimSpacesTabs(c.field), c.trimmed) << '"' << c.field << '"';
  }
}

TEST(PageRules, ParentPath) {
  // Trailing and doubled slashes don't count as levels: "/a/b/" and "/a//b" both give "/a". The
  // root is its own parent, so a loop that climbs with parentPath needs its own stop there; a
  // single relative name ends at "".
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"/a/b", "/a"}, {"/a/b/", "/a"}, {"/a", "/"},   {"/", "/"},  {"a", ""},
      {"", ""},       {"a/b", "a"},    {"a//b", "a"}, {"//", "/"}, {"/a//b", "/a"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(parentPath(in), want) << in;
}

TEST(PageRules, ChooserStartEndsOnEveryField) {
  // The root is in the set on purpose: "/Docs" must still give home, which shows that "/" is
  // turned down as a starting place even though it exists.
  const QSet<QString> existing = {"/", "/home", "/home/ann", "/home/ann/Sync"};
  auto exists = [&](const QString& p) { return existing.contains(p); };
  const QString home = "/home/ann";
  struct Case {
    QString field;
    QString want;
  };
  const std::vector<Case> cases = {
      {"/home/ann/Sync/Docs", "/home/ann/Sync"},      // its parent exists
      {"/home/ann/Sync/x/y/Docs", "/home/ann/Sync"},  // missing parents: the nearest above
      {"", "/home"},                                  // empty: the folder holding home
      {"/nowhere/at/all", home},                      // only "/" exists above: home
      {"/", home},
      {"/Docs", home},
      {"x", home},  // relative: its parent is "", which never exists
      {" ", home},
      {"a\nb", home},
      {"rel/a/b", home},
      {"/" + QString(4096, u'a'), home},
      {"/home/ann/Sync/" + QString(4096, u'a') + "/b", "/home/ann/Sync"},
  };
  for (const auto& c : cases) {
    // Cut to 40 characters because two of the fields are over 4,096 long and would swamp a failure
    // message.
    EXPECT_EQ(chooserStart(c.field, home, exists), c.want) << c.field.left(40).toStdString();
  }
}

TEST(PageRules, ChooserStartWithATreeOfManyLevels) {
  // 2,000 missing levels below an existing folder: the walk climbs them all and ends.
  QString deep = "/home/ann";
  for (int i = 0; i < 2000; i++) deep += "/d";
  int asked = 0;
  auto exists = [&](const QString& p) {
    asked++;
    return p == "/home/ann";
  };
  EXPECT_EQ(chooserStart(deep, "/home/ann", exists), "/home/ann");
  // The walk starts at the parent, not the field itself: 1,999 missing levels plus /home/ann make
  // 2,000 questions, so no level is asked about twice.
  EXPECT_EQ(asked, 2000);
}

}  // namespace
}  // namespace qmr::app
