// welcome_view.h: the sign-in screen, what the main window shows while no account is signed
// in. A scrolling column 320 px wide: the app's icon, name and tagline; the removed-device
// notice while the snapshot says this computer was removed; the title; then one of three
// things, first match wins: the waiting panel while the core reports a browser sign-in pending
// (a non-empty `signingIn`), the e-mail form (email_form.h) in the e-mail step, else the
// provider choice (one button per provider in the core's order, the Apple button for "apple",
// "Continue with Email" last, and the error line).
//
// The page keeps its own WelcomeState (welcome_rules.h), fresh for each page: the root view
// builds a new one each time it shows the screen, and QMR_WELCOME is read when it is built. It
// holds no account state: it sends the core's sign-in methods through the model and learns
// the outcome from the snapshots the model publishes.
//
// Threads: everything here runs on the GUI thread. "sign_in", "cancel_sign_in" and
// "apple_nonce" are quick and called there. The e-mail calls, "apple_sign_in" and
// "test_sign_in" run on the model's pool with the values taken when they started (while
// recording, the password sign-in is "test_sign_in" with the token the page was given); their
// results come back through the model, which outlives the page, and are dropped when the page
// is gone by then (a sign-in that finished through the model's pump may have replaced the page
// already).
//
// go() and sendCode() do nothing while a call runs: Return in a field and "Forgot Password?"
// stay usable while busy, and a second call would replace the code being typed, and the first
// to finish would end `busy` while the other still runs.
//
// Web addresses open with QDesktopServices::openUrl, only when browserUrl() accepts them.
// Core and service texts show as plain text.
//
// GUI thread only; owned by its parent (the root view); the model and the authorizer outlive it.
#pragma once

#include <QList>
#include <QWidget>
#include <functional>

#include "app/model/capture_mode.h"
#include "app/model/core_client.h"
#include "app/model/core_model.h"
#include "app/ui/sign_in/apple_authorizer.h"
#include "app/ui/sign_in/welcome_rules.h"

class QPushButton;
class QVBoxLayout;

namespace qmr::app {

class AppModel;
class AppleButton;
class EmailForm;
class Notice;
class PlainLabel;
class Spinner;

class WelcomeView : public QWidget {
  Q_OBJECT

 public:
  enum class Screen { Waiting, Email, Choose };

  explicit WelcomeView(AppModel& model, AppleAuthorizer& apple = AppleAuthorizer::system(),
                       QWidget* parent = nullptr, const CaptureMode& capture = {});

  const WelcomeState& state() const { return st; }
  Screen screen() const;
  EmailForm* form() const { return emailForm; }
  // The provider buttons as shown, in order ("provider:<id>"), without "Continue with Email".
  QList<QPushButton*> providerButtonWidgets() const { return providerWidgets; }

  // The actions behind the buttons.
  void signIn(const QString& provider);  // a browser sign-in
  void appleSignIn();                    // the Apple button
  void continueWithEmail();
  void go();
  void sendCode();
  void switchMode(WelcomeState::Mode m);
  void forgotPassword();
  void otherWays();
  void openAgain();
  void cancelSignIn();

 signals:
  // The page's state changed (tests wait on it).
  void stateChanged();

 private:
  using Work = std::function<CoreResult<Nothing>(const CoreClient&)>;
  // busy, then `work` on the model's pool; back here: not busy, then the message, or
  // `succeeded` and, when `refreshAfter`, a re-read of the snapshot.
  void startCall(Work work, std::function<void(WelcomeView&)> succeeded, bool refreshAfter);
  void appleAnswered(const AppleAnswer& answer);
  void rebuildProviders();
  void render();

  AppModel& model;
  AppleAuthorizer& apple;  // outlives the page (AppleAuthorizer::system() or a test's)
  std::optional<QString> recordingToken;  // while recording: the password sign-in uses it
  WelcomeState st;
  QList<Snapshot::Provider> shownProviders;

  Notice* notice;  // children of the page's column
  QWidget* waitingPanel;
  Spinner* waitingSpinner;
  PlainLabel* waitingText;
  QPushButton* openAgainButton;
  QPushButton* cancelButton;
  EmailForm* emailForm;
  QWidget* choice;
  QVBoxLayout* providerColumn;  // holds the provider buttons
  QList<QPushButton*> providerWidgets;
  AppleButton* appleButton = nullptr;  // among providerWidgets when "apple" is listed
  QPushButton* emailButton;
  PlainLabel* choiceErrorLine;
};

}  // namespace qmr::app
