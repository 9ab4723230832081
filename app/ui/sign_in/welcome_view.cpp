#include "app/ui/sign_in/welcome_view.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/model/app_model.h"
#include "app/model/platform_words.h"
#include "app/model/trim_blanks.h"
#include "app/ui/recording_targets.h"
#include "app/ui/sign_in/apple_button.h"
#include "app/ui/sign_in/email_form.h"
#include "app/ui/sign_in/google_logo.h"
#include "app/ui/sign_in/microsoft_logo.h"
#include "app/ui/sign_in/notice.h"
#include "app/ui/widgets/app_icon.h"
#include "app/ui/widgets/fonts.h"
#include "app/ui/widgets/plain_label.h"
#include "app/ui/widgets/spinner.h"
#include "app/ui/widgets/symbol_view.h"

namespace qmr::app {
namespace {

using Mode = WelcomeState::Mode;
using Step = WelcomeState::Step;

const QString kAppleFailed = QStringLiteral("Apple didn't return a sign-in. Try again.");

std::optional<QString> welcomeVariable() {
  if (!qEnvironmentVariableIsSet("QMR_WELCOME")) return std::nullopt;
  return qEnvironmentVariable("QMR_WELCOME");
}

void setShown(QWidget* w, bool on) {
  if (w->isVisibleTo(w->parentWidget()) != on) w->setVisible(on);
}

QSizePolicy wrapping() {
  QSizePolicy p(QSizePolicy::Expanding, QSizePolicy::Minimum);
  p.setHeightForWidth(true);
  return p;
}

// The app's icon at 96 px.
class AppIconView : public QLabel {
 public:
  explicit AppIconView(QWidget* parent) : QLabel(parent) {
    setObjectName(QStringLiteral("appIcon"));
    setFixedSize(96, 96);
    setPixmap(AppIcon::pixmap(96, devicePixelRatioF()));
  }
};

// A bordered button holding a row (logo, text) centred over the full width.
QPushButton* providerButton(const ProviderButton& b, QWidget* parent) {
  auto* button = new QPushButton(parent);
  button->setObjectName(QStringLiteral("provider:") + b.id);
  button->setMinimumHeight(30);
  button->setAccessibleName(b.title);
  auto* row = new QHBoxLayout(button);
  row->setContentsMargins(10, 0, 10, 0);
  row->setSpacing(8);
  row->addStretch(1);
  if (b.logo == ProviderButton::Logo::Google) row->addWidget(new GoogleLogo(button));
  if (b.logo == ProviderButton::Logo::Microsoft) row->addWidget(new MicrosoftLogo(button));
  auto* text = new PlainLabel(b.title, button);
  text->setObjectName(QStringLiteral("title"));
  text->setAttribute(Qt::WA_TransparentForMouseEvents);
  row->addWidget(text);
  row->addStretch(1);
  return button;
}

}  // namespace

WelcomeView::WelcomeView(AppModel& m, AppleAuthorizer& a, QWidget* parent,
                         const CaptureMode& capture)
    : QWidget(parent),
      model(m),
      apple(a),
      recordingToken(capture.token),
      st(presetState(welcomeVariable())) {
  setObjectName(QStringLiteral("welcome"));
  setWindowTitle(QStringLiteral("Quillmere"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  outer->addWidget(scroll);
  auto* content = new QWidget(scroll);
  content->setObjectName(QStringLiteral("welcomeContent"));
  content->setMinimumHeight(520);
  scroll->setWidget(content);

  // The header stands above the column, centred: the tagline keeps its two lines whole even
  // where they are wider than the column.
  auto* page = new QVBoxLayout(content);
  page->setContentsMargins(0, 40, 0, 40);
  page->setSpacing(0);
  page->addStretch(1);
  page->addWidget(new AppIconView(content), 0, Qt::AlignHCenter);
  page->addSpacing(10);
  auto* name =
      new PlainLabel(QStringLiteral("Quillmere"), Fonts::sized(26, QFont::DemiBold), content);
  page->addWidget(name, 0, Qt::AlignHCenter);
  page->addSpacing(10);
  auto* tagline =
      new PlainLabel(QStringLiteral("Keeps the folders you choose the same on your computers.\n"
                                    "Files go straight from one computer to the next."),
                     content);
  tagline->setObjectName(QStringLiteral("tagline"));
  tagline->setInk(Ink::Secondary);
  tagline->setAlignment(Qt::AlignHCenter);
  page->addWidget(tagline, 0, Qt::AlignHCenter);

  auto* centre = new QHBoxLayout;
  centre->setContentsMargins(0, 0, 0, 0);
  centre->addStretch(1);
  auto* columnWidget = new QWidget(content);
  columnWidget->setObjectName(QStringLiteral("welcomeColumn"));
  columnWidget->setFixedWidth(320);
  centre->addWidget(columnWidget);
  centre->addStretch(1);
  page->addLayout(centre);
  page->addStretch(1);
  auto* column = new QVBoxLayout(columnWidget);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  notice = new Notice(Words::kRemovedNotice, columnWidget);
  auto* noticeBox = new QWidget(columnWidget);
  auto* noticeLayout = new QVBoxLayout(noticeBox);
  noticeLayout->setContentsMargins(0, 20, 0, 0);
  noticeLayout->addWidget(notice);
  column->addWidget(noticeBox);

  column->addSpacing(28);
  auto* title = new PlainLabel(QStringLiteral("Sign in to your Varnel account"), Fonts::headline(),
                               columnWidget);
  title->setAlignment(Qt::AlignHCenter);
  title->setWordWrap(true);
  title->setSizePolicy(wrapping());
  column->addWidget(title);
  column->addSpacing(4);
  auto* subtitle =
      new PlainLabel(QStringLiteral("One account for every Varnel app."), columnWidget);
  subtitle->setInk(Ink::Secondary);
  subtitle->setAlignment(Qt::AlignHCenter);
  subtitle->setWordWrap(true);
  subtitle->setSizePolicy(wrapping());
  column->addWidget(subtitle);
  column->addSpacing(18);

  // The waiting panel.
  waitingPanel = new QWidget(columnWidget);
  waitingPanel->setObjectName(QStringLiteral("waitingPanel"));
  auto* waiting = new QVBoxLayout(waitingPanel);
  waiting->setContentsMargins(0, 0, 0, 0);
  waiting->setSpacing(10);
  waitingSpinner = new Spinner(waitingPanel);
  waiting->addWidget(waitingSpinner, 0, Qt::AlignHCenter);
  auto* signingIn =
      new PlainLabel(QStringLiteral("Signing in\u2026"), Fonts::headline(), waitingPanel);
  waiting->addWidget(signingIn, 0, Qt::AlignHCenter);
  waitingText = new PlainLabel({}, waitingPanel);
  waitingText->setObjectName(QStringLiteral("waitingMessage"));
  waitingText->setInk(Ink::Secondary);
  waitingText->setAlignment(Qt::AlignHCenter);
  waitingText->setWordWrap(true);
  waitingText->setSizePolicy(wrapping());
  waiting->addWidget(waitingText);
  auto* waitingButtons = new QHBoxLayout;
  waitingButtons->setContentsMargins(0, 4, 0, 0);
  waitingButtons->addStretch(1);
  openAgainButton = new QPushButton(QStringLiteral("Open the Sign-In Page Again"), waitingPanel);
  openAgainButton->setObjectName(QStringLiteral("openAgain"));
  cancelButton = new QPushButton(QStringLiteral("Cancel"), waitingPanel);
  cancelButton->setObjectName(QStringLiteral("cancelSignIn"));
  waitingButtons->addWidget(openAgainButton);
  waitingButtons->addWidget(cancelButton);
  waitingButtons->addStretch(1);
  waiting->addLayout(waitingButtons);
  column->addWidget(waitingPanel);
  connect(openAgainButton, &QPushButton::clicked, this, &WelcomeView::openAgain);
  connect(cancelButton, &QPushButton::clicked, this, &WelcomeView::cancelSignIn);

  // The e-mail step.
  emailForm = new EmailForm(columnWidget);
  column->addWidget(emailForm);
  connect(emailForm, &EmailForm::emailEdited, this, [this](const QString& t) {
    st.email = t;
    render();
  });
  connect(emailForm, &EmailForm::passwordEdited, this, [this](const QString& t) {
    st.password = t;
    render();
  });
  connect(emailForm, &EmailForm::codeEdited, this, [this](const QString& t) {
    st.code = t;
    render();
  });
  connect(emailForm, &EmailForm::goRequested, this, &WelcomeView::go);
  connect(emailForm, &EmailForm::sendCodeRequested, this, &WelcomeView::sendCode);
  connect(emailForm, &EmailForm::modeRequested, this, &WelcomeView::switchMode);
  connect(emailForm, &EmailForm::forgotRequested, this, &WelcomeView::forgotPassword);
  connect(emailForm, &EmailForm::otherWaysRequested, this, &WelcomeView::otherWays);

  // The provider choice.
  choice = new QWidget(columnWidget);
  choice->setObjectName(QStringLiteral("choice"));
  auto* choose = new QVBoxLayout(choice);
  choose->setContentsMargins(0, 0, 0, 0);
  choose->setSpacing(10);
  providerColumn = new QVBoxLayout;
  providerColumn->setContentsMargins(0, 0, 0, 0);
  providerColumn->setSpacing(10);
  choose->addLayout(providerColumn);
  emailButton = new QPushButton(choice);
  emailButton->setObjectName(QStringLiteral("continueWithEmail"));
  emailButton->setMinimumHeight(30);
  {
    auto* row = new QHBoxLayout(emailButton);
    row->setContentsMargins(10, 0, 10, 0);
    row->setSpacing(8);
    row->addStretch(1);
    auto* envelope = new SymbolView(QStringLiteral("envelope"), 16, Ink::Primary, emailButton);
    row->addWidget(envelope);
    auto* text = new PlainLabel(QStringLiteral("Continue with Email"), emailButton);
    text->setAttribute(Qt::WA_TransparentForMouseEvents);
    envelope->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(text);
    row->addStretch(1);
  }
  emailButton->setAccessibleName(QStringLiteral("Continue with Email"));
  recordingTarget(emailButton, QStringLiteral("Continue with Email"));
  choose->addWidget(emailButton);
  connect(emailButton, &QPushButton::clicked, this, &WelcomeView::continueWithEmail);
  choiceErrorLine = new PlainLabel({}, Fonts::callout(), choice);
  choiceErrorLine->setObjectName(QStringLiteral("choiceError"));
  choiceErrorLine->setInk(Ink::Red);
  choiceErrorLine->setWordWrap(true);
  choiceErrorLine->setSizePolicy(wrapping());
  choiceErrorLine->setContentsMargins(0, 4, 0, 0);
  choiceErrorLine->setTextInteractionFlags(Qt::TextSelectableByMouse |
                                           Qt::TextSelectableByKeyboard);
  choose->addWidget(choiceErrorLine);
  column->addWidget(choice);

  connect(&model, &AppModel::snapshotChanged, this, &WelcomeView::render);
  render();
}

WelcomeView::Screen WelcomeView::screen() const {
  const auto& s = model.snap().signingIn;
  if (s && !s->isEmpty()) return Screen::Waiting;
  return st.step == Step::Email ? Screen::Email : Screen::Choose;
}

void WelcomeView::rebuildProviders() {
  QList<Snapshot::Provider> providers = model.snap().providerList();
  if (providers == shownProviders && (!providerWidgets.isEmpty() || providers.isEmpty())) return;
  shownProviders = providers;
  for (QPushButton* b : providerWidgets) delete b;
  providerWidgets.clear();
  appleButton = nullptr;
  for (const ProviderButton& b : providerButtons(providers)) {
    QPushButton* button;
    if (b.kind == ProviderButton::Kind::Apple) {
      appleButton = new AppleButton(choice);
      appleButton->setObjectName(QStringLiteral("provider:") + b.id);
      connect(appleButton, &QPushButton::clicked, this, &WelcomeView::appleSignIn);
      button = appleButton;
    } else {
      button = providerButton(b, choice);
      QString id = b.id;
      connect(button, &QPushButton::clicked, this, [this, id] { signIn(id); });
    }
    providerColumn->addWidget(button);
    providerWidgets << button;
  }
}

void WelcomeView::render() {
  const Snapshot& snap = model.snap();
  setShown(notice->parentWidget(), snap.removed);
  Screen shown = screen();
  setShown(waitingPanel, shown == Screen::Waiting);
  setShown(emailForm, shown == Screen::Email);
  setShown(choice, shown == Screen::Choose);

  if (shown == Screen::Waiting) {
    waitingText->setText(QStringLiteral("Finish signing in with ") + *snap.signingIn +
                         QStringLiteral(" in your browser."));
  }
  openAgainButton->setEnabled(st.lastURL.has_value());

  emailForm->draw(st);

  rebuildProviders();
  if (appleButton != nullptr) appleButton->setEnabled(!st.busy);
  std::optional<QString> line = choiceError(st, snap.signInError);
  const bool hasLine = line && !line->isEmpty();
  choiceErrorLine->setText(hasLine ? shownError(*line) : QString());
  setShown(choiceErrorLine, hasLine);
  emit stateChanged();
}

void WelcomeView::signIn(const QString& provider) {
  st.error.reset();
  auto r = model.core().call<SignInStart>(QStringLiteral("sign_in"),
                                          {{QStringLiteral("provider"), provider}});
  if (!r) {
    st.error = r.error().message;
  } else if (auto url = browserUrl(r->url)) {
    st.lastURL = url;
    QDesktopServices::openUrl(*url);
  }
  render();
  model.refresh();
}

void WelcomeView::appleSignIn() {
  if (!apple.available()) {
    // No native sheet here: the core's relay flow in the browser.
    signIn(QStringLiteral("apple"));
    return;
  }
  if (st.busy) return;
  st.error.reset();
  AppleRequest request;
  request.scopes = {QStringLiteral("email")};
  if (auto n = model.core().call<AppleNonce>(QStringLiteral("apple_nonce"))) {
    request.nonce = n->nonce;
  }
  render();
  QPointer<WelcomeView> self(this);
  apple.authorize(request, [self](AppleAnswer answer) {
    if (self) self->appleAnswered(answer);
  });
}

void WelcomeView::appleAnswered(const AppleAnswer& answer) {
  switch (answer.kind) {
    case AppleAnswer::Kind::Cancelled:
      return;
    case AppleAnswer::Kind::Failed:
      st.error = answer.error;
      render();
      return;
    case AppleAnswer::Kind::OtherCredential:
    case AppleAnswer::Kind::Credential:
      break;
  }
  auto args = appleSignInArgs(answer);
  if (!args) {
    st.error = kAppleFailed;
    render();
    return;
  }
  CoreArgs call{{QStringLiteral("token"), args->first}, {QStringLiteral("code"), args->second}};
  startCall(
      [call](const CoreClient& core) {
        return core.call<Nothing>(QStringLiteral("apple_sign_in"), call);
      },
      [](WelcomeView&) {}, true);
}

void WelcomeView::continueWithEmail() {
  st.error.reset();
  st.mode = Mode::Code;
  st.codeSent = false;
  st.step = Step::Email;
  render();
}

void WelcomeView::go() {
  if (st.busy) return;
  st.error.reset();
  const QString e = trimBlanks(st.email);
  const QString c = trimBlanks(st.code);
  const QString p = st.password;
  if (st.mode != Mode::Password && !st.codeSent) {
    sendCode();
    return;
  }
  if (auto problem = fieldProblem(st, e, c, p)) {
    st.error = *problem;
    render();
    return;
  }
  Work work;
  switch (st.mode) {
    case Mode::Code:
      work = [e, c](const CoreClient& core) {
        return core.call<Nothing>(QStringLiteral("email_code_signin"),
                                  {{QStringLiteral("email"), e}, {QStringLiteral("code"), c}});
      };
      break;
    case Mode::Password:
      work = [e, p, token = recordingToken](const CoreClient& core) {
        // The demo recorder signs in with its token, whatever address it typed.
        if (token) {
          return core.call<Nothing>(QStringLiteral("test_sign_in"),
                                    {{QStringLiteral("token"), *token}});
        }
        return core.call<Nothing>(QStringLiteral("email_login"),
                                  {{QStringLiteral("email"), e}, {QStringLiteral("password"), p}});
      };
      break;
    case Mode::Reset:
      work = [e, c, p](const CoreClient& core) {
        return core.call<Nothing>(QStringLiteral("email_reset"), {{QStringLiteral("email"), e},
                                                                  {QStringLiteral("code"), c},
                                                                  {QStringLiteral("password"), p}});
      };
      break;
  }
  startCall(
      std::move(work), [](WelcomeView& page) { page.st.password.clear(); }, true);
}

void WelcomeView::sendCode() {
  if (st.busy) return;
  st.error.reset();
  const QString e = trimBlanks(st.email);
  if (e.isEmpty()) {
    st.error = QStringLiteral("Enter your email address.");
    render();
    return;
  }
  startCall(
      [e](const CoreClient& core) {
        return core.call<Nothing>(
            QStringLiteral("email_code"),
            {{QStringLiteral("email"), e}, {QStringLiteral("purpose"), QStringLiteral("signup")}});
      },
      [](WelcomeView& page) {
        page.st.code.clear();
        page.st.codeSent = true;
      },
      false);
}

void WelcomeView::switchMode(Mode m) {
  app::switchMode(st, m);
  render();
}

void WelcomeView::forgotPassword() {
  switchMode(Mode::Reset);
  if (!trimBlanks(st.email).isEmpty()) sendCode();
}

void WelcomeView::otherWays() {
  st.error.reset();
  st.codeSent = false;
  st.code.clear();
  st.step = Step::Choose;
  render();
}

void WelcomeView::openAgain() {
  if (st.lastURL) QDesktopServices::openUrl(*st.lastURL);
}

void WelcomeView::cancelSignIn() {
  (void)model.core().call<Nothing>(QStringLiteral("cancel_sign_in"));
  model.refresh();
}

void WelcomeView::startCall(Work work, std::function<void(WelcomeView&)> succeeded,
                            bool refreshAfter) {
  st.busy = true;
  render();
  QPointer<WelcomeView> self(this);
  AppModel* m = &model;  // outlives the page and runs the completion
  model.callInBackground<Nothing>(std::move(work), [self, m, succeeded = std::move(succeeded),
                                                    refreshAfter](CoreResult<Nothing> r) {
    if (!self) return;  // the page was replaced meanwhile
    self->st.busy = false;
    if (!r) {
      self->st.error = r.error().message;
      self->render();
      return;
    }
    succeeded(*self);
    self->render();
    // A sign-in is complete in the core by now: the re-read snapshot is signed in.
    if (refreshAfter) m->refresh();
  });
}

}  // namespace qmr::app
