// account_view.h: the Account page: who is signed in on this computer and with which provider
// (with Sign Out…), this computer's name as the account's other computers show it (field and
// Save), whether the app opens at login and whether it stays in the tray when its window
// closes, the Connection section (connection_section.h), Delete Account…, and a footer with
// the version and the privacy policy.
//
// The name field belongs to the user: a snapshot never rebuilds it. Each time the page is
// shown, the field and `savedName` take the core's device name (an unsaved edit from an earlier
// visit is dropped). When a snapshot brings another device name while the page is shown, the
// field follows it only when it holds no unsaved edit (its text equals `savedName`); `savedName`
// takes it either way. Save is enabled exactly when AccountRules::canSave says so; it sends
// "rename_device" with the name trimmed of blanks and tabs, and afterwards `savedName` is that
// name whether the core took it or not (a refusal shows "That didn't work" with the core's
// text, and Save stays off until the field changes again).
//
// Sign Out… and Delete Account… ask first (destructive confirmations through the model). A
// deletion shows a spinner and disables its button until the call has ended and the snapshot
// has been re-read; a failure is the notice "Account not deleted" with the core's text. All
// three commands run through AppModel::run, on the model's pool, never on the GUI thread; a
// completion that arrives after the page has gone changes nothing (QPointer).
//
// "Open at login" drives LoginItems (login_items.h) on the GUI thread and then shows the real
// state, not the requested one; "Keep in the tray" stores MenuBarStay's choice at once.
//
// GUI thread only; owned by the main view, which makes it anew each time the page is chosen or
// the window reopens; the model outlives it.
#pragma once

#include <QString>

#include "app/model/capture_mode.h"
#include "app/ui/widgets/form_page.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace qmr::app {

class AppModel;
class Avatar;
class ConnectionSection;
class PlainLabel;
class Spinner;
class ToggleSwitch;

class AccountView : public FormPage {
  Q_OBJECT

 public:
  explicit AccountView(AppModel& model, QWidget* parent = nullptr, const CaptureMode& capture = {});

  bool canSave() const;
  void saveName();
  void signOut();
  void deleteAccount();

  const QString& savedName() const { return saved; }
  bool deleting() const { return deletingNow; }

  Avatar* avatar() const { return avatarView; }
  PlainLabel* displayLabel() const { return display; }
  PlainLabel* providerLabel() const { return provider; }
  QPushButton* signOutButton() const { return signOutBtn; }
  QLineEdit* nameField() const { return field; }
  QPushButton* saveButton() const { return save; }
  ToggleSwitch* loginSwitch() const { return login; }
  PlainLabel* loginHint() const { return loginNote; }
  ToggleSwitch* keepSwitch() const { return keep; }
  ConnectionSection* connection() const { return conn; }
  QPushButton* deleteButton() const { return deleteBtn; }
  Spinner* deleteSpinner() const { return spinner; }
  PlainLabel* versionLabel() const { return version; }
  QLabel* privacyLink() const { return privacy; }

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  void snapshotChanged();
  void loginFlipped(bool on);
  void readLoginItem();
  void updateButtons();

  AppModel& model;
  bool capturing;       // a capture tool runs: a test sign-in shows as "email"
  QString saved;        // the name last known to be stored in the core
  QString shownDevice;  // the device name of the snapshot last seen
  bool needsApproval = false;
  bool deletingNow = false;

  Avatar* avatarView;  // children
  PlainLabel* display;
  PlainLabel* provider;
  QPushButton* signOutBtn;
  QLineEdit* field;
  QPushButton* save;
  ToggleSwitch* login;
  PlainLabel* loginNote;
  ToggleSwitch* keep;
  ConnectionSection* conn;
  Spinner* spinner;
  QPushButton* deleteBtn;
  PlainLabel* version;
  QLabel* privacy;
};

}  // namespace qmr::app
