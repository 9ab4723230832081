// platform_words.h: every text of the app that names this computer, the desktop's file manager
// or the tray, in the words a Linux desktop uses for them: "This Computer" (a title or badge)
// and "this computer" (inside a sentence), "Files" for the file manager, "the tray" for the
// place the app stays while its window is closed. The pages, the panel, the alerts, the demo
// script, the capture tools' control names and the tests all take these texts from here, so a
// text and the test that looks for it cannot drift apart. Plain values; any thread.
#pragma once

#include <QString>

namespace qmr::app::Words {

// The Account page's section and the Computers page's badge.
inline const QString kThisComputer = QStringLiteral("This Computer");

// Folders page and its rows.
inline const QString kOnThisComputer = QStringLiteral("On This Computer");
inline const QString kNoFoldersMessage = QStringLiteral(
    "Add a folder from this computer, or add one on another computer signed in to the same "
    "account and it will show up here.");
inline const QString kShowInFiles = QStringLiteral("Show in Files");
inline const QString kStopSyncingHere = QStringLiteral("Stop Syncing on This Computer\u2026");
inline const QString kStopSyncingMessage = QStringLiteral(
    "The files stay in the folder on this computer. Your other computers keep their copies and "
    "go on syncing with each other.");
// "Stop syncing “Photos” on this computer?"
inline QString stopSyncingTitle(const QString& label) {
  return QStringLiteral("Stop syncing \u201C") + label + QStringLiteral("\u201D on this computer?");
}
// The panel's folder rows: "Show “Photos” in Files".
inline QString showInFilesTooltip(const QString& label) {
  return QStringLiteral("Show \u201C") + label + QStringLiteral("\u201D in Files");
}

// Account page.
inline const QString kKeepInTraySetting = QStringLiteral("Keep in the tray");
inline const QString kKeepInTrayDetail = QStringLiteral(
    "When you close the window, Quillmere stays in the tray and folders keep syncing. Off: "
    "closing the window quits it.");
inline const QString kHowReached = QStringLiteral("How this computer can be reached");
inline const QString kSignOutTitle = QStringLiteral("Sign out on this computer?");
inline const QString kSignOutMessage = QStringLiteral(
    "This computer is removed from your account and stops syncing. Your folders and files stay "
    "where they are.");

// The first close of the main window.
inline const QString kKeepInTrayQuestion = QStringLiteral("Keep Quillmere in the tray?");
inline const QString kKeepInTrayExplanation = QStringLiteral(
    "Your folders sync only while Quillmere is running. It can stay in the tray after you close "
    "its window, where you can open it again or quit. You can change this on the Account page.");
inline const QString kKeepInTray = QStringLiteral("Keep in Tray");

// Sign-in screen, after the account removed this computer.
inline const QString kRemovedNotice = QStringLiteral(
    "This computer was removed from your account. Sign in again to sync with your other "
    "computers.");

}  // namespace qmr::app::Words
