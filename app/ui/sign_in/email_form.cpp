/*
 * Builds the widgets of the e-mail step once, in the constructor, and afterwards only changes
 * their text, visibility and enabled state. Data makes a round trip: typing and clicks leave as
 * signals, the receiver changes its WelcomeState, and draw() puts that state back into the
 * widgets. Nothing is decided from the widgets themselves, so a draw() with the same state changes
 * nothing the user sees. Palette colours are fixed values, so the lambdas that set them run once
 * at construction and again on each Appearance::changed.
 */
#include "app/ui/sign_in/email_form.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/model/trim_blanks.h"
#include "app/ui/recording_targets.h"
#include "app/ui/widgets/appearance.h"
#include "app/ui/widgets/fonts.h"
#include "app/ui/widgets/plain_label.h"
#include "app/ui/widgets/spinner.h"
#include "app/ui/widgets/symbols.h"

namespace qmr::app {
namespace {

// The parent owns the field; the caller still has to add it to the layout.
QLineEdit* field(const QString& placeholder, const QString& name, bool secret, QWidget* parent) {
  auto* f = new QLineEdit(parent);
  f->setObjectName(name);
  f->setPlaceholderText(placeholder);
  f->setMinimumHeight(28);
  if (secret) f->setEchoMode(QLineEdit::Password);
  return f;
}

// Asks isVisibleTo() the parent because isVisible() is false for each child while the form itself
// is hidden. With isVisible(), a request to hide made before the form is shown would look already
// met, and the widget would appear together with the form.
void setShown(QWidget* w, bool on) {
  if (w->isVisibleTo(w->parentWidget()) != on) w->setVisible(on);
}

// setText() moves the cursor to the end and drops the undo history. A draw that follows a
// keystroke carries the text the field already has, so it must leave the field alone.
void setField(QLineEdit* f, const QString& text) {
  if (f->text() != text) f->setText(text);
}

}  // namespace

QPushButton* EmailForm::link(const QString& title, const QString& name) {
  auto* b = new QPushButton(title, this);
  b->setObjectName(name);
  b->setFlat(true);
  b->setFont(Fonts::callout());
  b->setCursor(Qt::PointingHandCursor);
  b->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 2px 0; }"));
  auto tint = [b] {
    QPalette p;
    // With the mask cleared first, only ButtonText counts as set here; the other roles still
    // follow the inherited palette.
    p.setResolveMask(0);
    p.setColor(QPalette::ButtonText, Appearance::color(Ink::Accent));
    b->setPalette(p);
  };
  tint();
  // The button is the context object, so the connection ends with it and the lambda never runs on
  // a deleted button.
  connect(&Appearance::instance(), &Appearance::changed, b, tint);
  return b;
}

EmailForm::EmailForm(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("emailForm"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);

  sentTo = new PlainLabel({}, this);
  sentTo->setObjectName(QStringLiteral("codeMessage"));
  sentTo->setWordWrap(true);
  column->addWidget(sentTo);
  code = field(QStringLiteral("6-digit code"), QStringLiteral("codeField"), false, this);
  recordingTarget(code, QStringLiteral("6-digit code"));
  column->addWidget(code);
  newPassword =
      field(QStringLiteral("New password"), QStringLiteral("newPasswordField"), true, this);
  recordingTarget(newPassword, QStringLiteral("New password"));
  column->addWidget(newPassword);
  email = field(QStringLiteral("Email address"), QStringLiteral("emailField"), false, this);
  recordingTarget(email, QStringLiteral("Email"));
  column->addWidget(email);
  password = field(QStringLiteral("Password"), QStringLiteral("passwordField"), true, this);
  recordingTarget(password, QStringLiteral("Password"));
  column->addWidget(password);

  error = new PlainLabel({}, Fonts::callout(), this);
  error->setObjectName(QStringLiteral("formError"));
  error->setInk(Ink::Red);
  error->setWordWrap(true);
  error->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  column->addWidget(error);

  goBtn = new QPushButton(this);
  goBtn->setObjectName(QStringLiteral("goButton"));
  goBtn->setMinimumHeight(30);
  goBtn->setDefault(true);
  // This layout lies on the button itself and only places the spinner, 10 px from the right edge.
  // The button paints its title independently of it, so showing the spinner does not shift the
  // text.
  auto* over = new QHBoxLayout(goBtn);
  over->setContentsMargins(0, 0, 10, 0);
  over->addStretch(1);
  busySpinner = new Spinner(goBtn);
  busySpinner->setObjectName(QStringLiteral("goSpinner"));
  over->addWidget(busySpinner, 0, Qt::AlignVCenter);
  // Adds to the column's spacing of 12, so the button stands 16 px below the last visible item
  // above it. Hidden items take no spacing.
  column->addSpacing(4);
  column->addWidget(goBtn);

  auto* links = new QHBoxLayout;
  links->setContentsMargins(0, 0, 0, 0);
  sendNewCode = link(QStringLiteral("Send a New Code"), QStringLiteral("sendNewCode"));
  forgot = link(QStringLiteral("Forgot Password?"), QStringLiteral("forgotPassword"));
  usePassword = link(QStringLiteral("Use a Password Instead"), QStringLiteral("usePassword"));
  recordingTarget(usePassword, QStringLiteral("Use a Password Instead"));
  useCode = link(QStringLiteral("Use a Code Instead"), QStringLiteral("useCode"));
  links->addWidget(sendNewCode);
  links->addWidget(forgot);
  links->addWidget(usePassword);
  links->addStretch(1);
  links->addWidget(useCode);
  column->addLayout(links);

  auto* divider = new QWidget(this);
  divider->setFixedHeight(1);
  // A plain QWidget paints no background of its own accord; with this it fills its one pixel row
  // with the palette's Window colour, which the lambda below sets.
  divider->setAutoFillBackground(true);
  column->addSpacing(-6);  // 6 above and below the line, inside the 12 of the column
  column->addWidget(divider);
  column->addSpacing(-6);

  auto paint = [this, divider] {
    QPalette p;
    p.setResolveMask(0);
    p.setColor(QPalette::Button, Appearance::color(Ink::Accent));
    p.setColor(QPalette::ButtonText, Qt::white);
    goBtn->setPalette(p);
    QPalette line;
    line.setResolveMask(0);
    line.setColor(QPalette::Window, Appearance::color(Ink::Separator));
    divider->setPalette(line);
  };
  paint();
  connect(&Appearance::instance(), &Appearance::changed, this, paint);

  otherWays = link(QStringLiteral("Other Ways to Sign In"), QStringLiteral("otherWays"));
  otherWays->setIcon(Symbols::icon(QStringLiteral("chevron.left"), Ink::Accent));
  column->addWidget(otherWays, 0, Qt::AlignLeft);

  for (QLineEdit* f : {code, newPassword, email, password}) {
    connect(f, &QLineEdit::returnPressed, this, &EmailForm::goRequested);
  }
  // textEdited fires for the user's edits but not for setText(), so the fields that draw() fills
  // do not send their text back as an edit.
  connect(email, &QLineEdit::textEdited, this, &EmailForm::emailEdited);
  connect(password, &QLineEdit::textEdited, this, &EmailForm::passwordEdited);
  connect(newPassword, &QLineEdit::textEdited, this, &EmailForm::passwordEdited);
  connect(code, &QLineEdit::textEdited, this, &EmailForm::codeEdited);
  connect(goBtn, &QPushButton::clicked, this, &EmailForm::goRequested);
  connect(sendNewCode, &QPushButton::clicked, this, &EmailForm::sendCodeRequested);
  connect(forgot, &QPushButton::clicked, this, &EmailForm::forgotRequested);
  connect(usePassword, &QPushButton::clicked, this,
          [this] { emit modeRequested(WelcomeState::Mode::Password); });
  connect(useCode, &QPushButton::clicked, this,
          [this] { emit modeRequested(WelcomeState::Mode::Code); });
  connect(otherWays, &QPushButton::clicked, this, &EmailForm::otherWaysRequested);
}

// codeSent splits the form in two and the mode adds to each half. Password mode without a sent
// code shows the address, the password, "Forgot Password?" and "Use a Code Instead"; reset mode
// with a sent code shows the message, the code, the new password and "Send a New Code".
void EmailForm::draw(const WelcomeState& s) {
  using Mode = WelcomeState::Mode;
  sentTo->setText(QStringLiteral("We've sent a 6-digit code to ") + trimBlanks(s.email) +
                  QStringLiteral(".\nIt works for 15 minutes."));
  setShown(sentTo, s.codeSent);
  setShown(code, s.codeSent);
  setShown(newPassword, s.codeSent && s.mode == Mode::Reset);
  setShown(email, !s.codeSent);
  setShown(password, !s.codeSent && s.mode == Mode::Password);
  setField(email, s.email);
  // The state has one password for both fields, so both get it whether shown or not. When a mode
  // switch empties it, neither field keeps the old text.
  setField(password, s.password);
  setField(newPassword, s.password);
  setField(code, s.code);

  // This step shows the page's own message only.
  const bool hasError = s.error && !s.error->isEmpty();
  // A message that is present but empty counts as none here: the label is emptied and hidden.
  error->setText(hasError ? shownError(*s.error) : QString());
  setShown(error, hasError);

  QString title = goTitle(s);
  goBtn->setText(title);
  goBtn->setEnabled(!s.busy);
  setShown(busySpinner, s.busy);
  // The button is registered as a recording target under its title, so it is registered again only
  // when the title changes. taggedTitle starts empty and goTitle() never returns an empty text, so
  // the first draw always registers it.
  if (title != taggedTitle) {
    taggedTitle = title;
    recordingTarget(goBtn, title);
  }

  setShown(sendNewCode, s.codeSent);
  sendNewCode->setEnabled(!s.busy);
  setShown(forgot, !s.codeSent && s.mode == Mode::Password);
  setShown(useCode, !s.codeSent && s.mode == Mode::Password);
  // Covers both the code and the reset mode before a code is sent.
  setShown(usePassword, !s.codeSent && s.mode != Mode::Password);
}

}  // namespace qmr::app
