// menu_bar_stay.h: what happens when the main window closes: the app either stays, with its
// tray icon and no window, syncing on, or quits. The user chooses once, in a question shown the
// first time the window closes; the Account page's switch changes the choice later.
//
// The choice lives in the app's settings under "KeepInMenuBar": exactly a bool, or the texts
// "true" and "false" (an INI file read by a new process gives a stored bool back as text).
// Anything else ("yes", 1, garbage) counts as no choice: QVariant::toBool would read "yes" and
// 1 as true. Absent means not chosen yet.
//
// windowClosed(): choice true: the app keeps running with its tray and no window (the
// accessory policy); false: the shell's quit; none: the question, a QMessageBox opened with
// open() (not exec(): the event loop, and with it syncing, goes on) with "Keep in Tray"
// (the default) and "Quit Quillmere". Its answer is stored, then applied. Closing the box any
// other way counts as "Quit Quillmere", as does every button but the first. While the question
// is open a further close asks nothing.
//
// GUI thread only. The shell owns one; the opener outlives it.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

class QMessageBox;
class QPushButton;
class QSettings;

namespace qmr::app {

class WindowOpener;

class MenuBarStay : public QObject {
  Q_OBJECT

 public:
  static inline const QString kKey = QStringLiteral("KeepInMenuBar");

  // The choice in `settings`, or none (absent, or not exactly a bool or "true"/"false").
  static std::optional<bool> choiceIn(const QSettings& settings);
  // Stores `value` as a bool; none removes the key.
  static void store(QSettings& settings, std::optional<bool> value);

  // The same on the app's settings file (or the one a test names).
  static std::optional<bool> choice();
  static void setChoice(std::optional<bool> value);
  // The app's settings: ~/.config/Quillmere/Quillmere.conf, or the test's file.
  static std::unique_ptr<QSettings> settings();
  // Makes settings() use the INI file `path` (none: the app's again). GUI thread of a test.
  static void useFileForTest(std::optional<QString> path);

  MenuBarStay(WindowOpener& opener, std::function<void()> quit, QObject* parent = nullptr);

  void windowClosed();
  // The question shown now, or null.
  QMessageBox* question() const;
  QPushButton* keepButton() const { return keep; }
  QPushButton* quitButton() const { return quitNow; }

 private:
  void apply(bool stay);

  WindowOpener& opener;
  std::function<void()> quit;
  QPointer<QMessageBox> box;    // deletes itself once answered
  QPushButton* keep = nullptr;  // children of box while it is shown
  QPushButton* quitNow = nullptr;
};

}  // namespace qmr::app
