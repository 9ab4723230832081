// email_form.h: the sign-in screen's e-mail step, drawn from a WelcomeState: the address
// (and, in password mode, the password) before a code is sent; after it, the message naming the
// address, the 6-digit code and, in reset mode, the new password; then the page's own error
// line, the main button (its title from goTitle(), a small spinner at its right end while
// busy), the row of links of the mode, a divider and "Other Ways to Sign In".
//
// It holds no state of its own: draw() draws a state, and the user's typing and clicks come
// out as signals for WelcomeView to act on. Return in any field asks for go. Only the main
// button and "Send a New Code" are disabled while busy. While a demo recording runs, the fields,
// "Use a Password Instead" and the main button (under its current title) are recording targets.
//
// GUI thread only; owned by its parent (the welcome view).
#pragma once

#include <QWidget>

#include "app/ui/sign_in/welcome_rules.h"

class QLineEdit;
class QPushButton;

namespace qmr::app {

class PlainLabel;
class Spinner;

class EmailForm : public QWidget {
  Q_OBJECT

 public:
  explicit EmailForm(QWidget* parent = nullptr);

  // Draws `s`. A field whose text already matches keeps its cursor.
  void draw(const WelcomeState& s);

  QLineEdit* emailField() const { return email; }
  QLineEdit* passwordField() const { return password; }
  QLineEdit* codeField() const { return code; }
  QLineEdit* newPasswordField() const { return newPassword; }
  QPushButton* goButton() const { return goBtn; }
  Spinner* spinner() const { return busySpinner; }

 signals:
  void emailEdited(const QString& text);
  void passwordEdited(const QString& text);
  void codeEdited(const QString& text);
  void goRequested();
  void sendCodeRequested();
  void modeRequested(WelcomeState::Mode mode);
  void forgotRequested();
  void otherWaysRequested();

 private:
  QPushButton* link(const QString& title, const QString& name);

  PlainLabel* sentTo;  // children, in the order shown
  QLineEdit* code;
  QLineEdit* newPassword;
  QLineEdit* email;
  QLineEdit* password;
  PlainLabel* error;
  QPushButton* goBtn;
  Spinner* busySpinner;  // a child of goBtn
  QPushButton* sendNewCode;
  QPushButton* forgot;
  QPushButton* useCode;
  QPushButton* usePassword;
  QPushButton* otherWays;
  QString taggedTitle;  // the main button's recording target name
};

}  // namespace qmr::app
