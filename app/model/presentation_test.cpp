/*
 * Checks the texts and tones against hand-built folders, devices and snapshots, with locale, time
 * zone and clock fixed so that the expected strings are exact. The status test changes one
 * snapshot step by step, from a start error through sign-in, folders and devices to a missing
 * folder, so each step relies on the state left by those before it.
 */
#include "app/model/presentation.h"

#include <gtest/gtest.h>

namespace qmr::app {
namespace {

FormatEnv en() {
  FormatEnv e;
  e.timeLocale = e.numberLocale = "en_US";
  e.timeZone = "UTC";
  // The clock stands at day 100 in milliseconds, so a lastSeen at day 98 reads "2 days ago".
  e.nowMs = [] { return int64_t{100} * 86400 * 1000; };
  return e;
}

// One file of 999 bytes brings out the singular "file" and a size still written in plain bytes.
Folder folder(const char* status, std::optional<bool> missing = std::nullopt) {
  Folder f;
  f.id = "f";
  f.status = status;
  f.files = 1;
  f.bytes = 999;
  f.missing = missing;
  return f;
}

Device device(const char* id, const char* name, const char* state, const char* text = "core text") {
  Device d;
  d.id = id;
  d.name = name;
  d.state = state;
  d.text = text;
  return d;
}

TEST(Presentation, FolderTones) {
  struct Case {
    Folder f;
    Tone want;
  };
  // The last two rows differ from "Up to date" only by a capital or a full stop, and must fall to
  // Off rather than Good.
  for (const auto& c : std::vector<Case>{
           {folder("Up to date", true), Tone::Problem},
           {folder("Problem syncing with Lap: x"), Tone::Problem},
           {folder("Syncing with Lap (1 of 2)"), Tone::Busy},
           {folder("Waiting for Lap"), Tone::Waiting},
           {folder("Up to date"), Tone::Good},
           {folder("up to date"), Tone::Off},
           {folder("Up to date."), Tone::Off},
       }) {
    EXPECT_EQ(folderTone(c.f), c.want) << c.f.status.toStdString();
  }
}

TEST(Presentation, FolderDetail) {
  Folder f = folder("Up to date");
  EXPECT_EQ(folderDetail(f, en()), "1 file \u00B7 999 bytes");
  // A list that is present but empty must read the same as one that is unset, with no "also on".
  f.onDevices = QList<QString>{};
  EXPECT_EQ(folderDetail(f, en()), "1 file \u00B7 999 bytes");
  f.onDevices = QList<QString>{"zeta", "Alpha", "beta"};
  EXPECT_EQ(folderDetail(f, en()), "1 file \u00B7 999 bytes \u00B7 also on Alpha, beta and zeta");
}

TEST(Presentation, Computers) {
  Snapshot s;
  s.service.connected = true;
  // The text "whatever" must not show: for the state "this" the wording comes from the service
  // connection alone.
  Device me = device("1", "Desk", "this", "whatever");
  EXPECT_EQ(deviceText(me, s, en()), "Online");
  EXPECT_EQ(deviceTone(me, s), Tone::Good);
  s.service.connected = false;
  EXPECT_EQ(deviceText(me, s, en()), "Not connected to the service");
  EXPECT_EQ(deviceTone(me, s), Tone::Waiting);
  Device off = device("2", "Lap", "offline", "Offline");
  EXPECT_EQ(deviceText(off, s, en()), "Offline");
  // Zero counts as never seen, so the core's "Offline" stays without an age.
  off.lastSeen = 0;
  EXPECT_EQ(deviceText(off, s, en()), "Offline");
  off.lastSeen = int64_t{98} * 86400 * 1000;
  EXPECT_EQ(deviceText(off, s, en()), "Offline \u00B7 last seen 2 days ago");
  EXPECT_EQ(deviceTone(off, s), Tone::Off);
  EXPECT_EQ(deviceTone(device("3", "X", "lan"), s), Tone::Good);
  EXPECT_EQ(deviceTone(device("3", "X", "connecting"), s), Tone::Busy);
  EXPECT_EQ(deviceTone(device("3", "X", "waiting"), s), Tone::Waiting);
  // A state the code does not know gets the Off tone, and its text passes through unchanged.
  EXPECT_EQ(deviceTone(device("3", "X", "sleeping"), s), Tone::Off);
  EXPECT_EQ(deviceText(device("3", "X", "sleeping", "Asleep"), s, en()), "Asleep");
}

TEST(Presentation, ComputersOrder) {
  Snapshot s;
  // "Zoo" sorts last by name but comes first as this computer. "Beta" and "beta" are equal when
  // case is ignored, so b stays ahead of d, as in the input.
  s.devices = QList<Device>{device("a", "zeta", "lan"), device("b", "Beta", "lan"),
                            device("c", "Zoo", "this"), device("d", "beta", "lan")};
  QList<QString> ids;
  for (const Device& d : sortDevices(s, QCollator(QLocale("en_US")))) ids.append(d.id);
  EXPECT_EQ(ids, (QList<QString>{"c", "b", "d", "a"}));
}

TEST(Presentation, StatusLine) {
  Snapshot s;
  // The default snapshot is also not signed in, which shows that the start error is tested first.
  EXPECT_EQ(statusLine(s, QString("boom"), en()), "Could not start");
  EXPECT_EQ(statusTone(s, QString("boom")), Tone::Problem);
  EXPECT_EQ(menuBarSymbol(statusTone(s, QString("boom"))),
            "exclamationmark.arrow.triangle.2.circlepath");
  EXPECT_EQ(statusLine(s, std::nullopt, en()), "Not signed in");
  EXPECT_EQ(statusTone(s, std::nullopt), Tone::Off);
  s.signedIn = true;
  EXPECT_EQ(statusLine(s, std::nullopt, en()), "No folders yet");
  s.folders = QList<Folder>{folder("Up to date")};
  // The core has no computer rows yet (null): waiting.
  EXPECT_EQ(statusLine(s, std::nullopt, en()), "Waiting for your other computers");
  EXPECT_EQ(statusTone(s, std::nullopt), Tone::Waiting);
  s.devices = QList<Device>{device("1", "Desk", "this"), device("2", "Lap", "offline")};
  EXPECT_EQ(statusLine(s, std::nullopt, en()), "Waiting for your other computers");
  EXPECT_EQ(statusTone(s, std::nullopt), Tone::Waiting);
  // Needs the list assigned above, since it appends through the optional. The count becomes 1:
  // Desk is this computer and Lap is offline.
  s.devices->append(device("3", "Mini", "lan"));
  EXPECT_EQ(statusLine(s, std::nullopt, en()), "Up to date \u00B7 1 computer connected");
  EXPECT_EQ(statusTone(s, std::nullopt), Tone::Good);
  EXPECT_EQ(menuBarSymbol(Tone::Good), "arrow.triangle.2.circlepath");
  // A problem and a sync at once: the sync must win in both the line and the tone.
  s.folders = QList<Folder>{folder("Problem x"), folder("Syncing with Mini (1 of 3)")};
  EXPECT_EQ(statusLine(s, std::nullopt, en()), "Syncing");
  EXPECT_EQ(statusTone(s, std::nullopt), Tone::Busy);
  // The status text is good here, so only the missing flag can cause the problem.
  s.folders = QList<Folder>{folder("Up to date", true)};
  EXPECT_EQ(statusLine(s, std::nullopt, en()), "Needs attention");
  EXPECT_EQ(statusTone(s, std::nullopt), Tone::Problem);
}

}  // namespace
}  // namespace qmr::app
