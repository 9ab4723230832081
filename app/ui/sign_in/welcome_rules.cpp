/*
 * Implements the rules as plain functions over a WelcomeState or over values passed in. Apart from
 * switchMode(), which changes the state it is given, they only return a result, and an empty
 * optional means "no problem", "no message" or "no usable address".
 */
#include "app/ui/sign_in/welcome_rules.h"

#include <QTextBoundaryFinder>

#include "app/model/sample_account.h"

namespace qmr::app {

using Mode = WelcomeState::Mode;
using Step = WelcomeState::Step;

WelcomeState presetState(const std::optional<QString>& welcome) {
  WelcomeState s;
  if (!welcome) return s;
  const QString& w = *welcome;
  if (w == u"email") {
    s.step = Step::Email;
  } else if (w == u"code") {
    s.step = Step::Email;
    s.codeSent = true;
    s.email = kSampleEmail;
  } else if (w == u"password") {
    s.step = Step::Email;
    s.mode = Mode::Password;
    s.email = kSampleEmail;
  } else if (w == u"reset") {
    s.step = Step::Email;
    s.mode = Mode::Reset;
    s.codeSent = true;
    s.email = kSampleEmail;
  }
  return s;
}

// The finder starts at position 0, so each step that succeeds ends one cluster; -1 comes after the
// last. Empty text gives 0.
qsizetype graphemeCount(const QString& text) {
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  qsizetype n = 0;
  while (finder.toNextBoundary() != -1) n++;
  return n;
}

QString goTitle(const WelcomeState& s) {
  return s.mode == Mode::Password || s.codeSent ? QStringLiteral("Sign In")
                                                : QStringLiteral("Send Code");
}

std::optional<QString> fieldProblem(const WelcomeState& s, const QString& e, const QString& c,
                                    const QString& p) {
  if (e.isEmpty()) return QStringLiteral("Enter your email address.");
  if (s.codeSent && graphemeCount(c) != 6) {
    return QStringLiteral("Enter the 6-digit code from the email.");
  }
  if (s.mode == Mode::Password && p.isEmpty()) return QStringLiteral("Enter your password.");
  if (s.mode == Mode::Reset && graphemeCount(p) < 8) {
    return QStringLiteral("Use a password of at least 8 characters.");
  }
  return std::nullopt;
}

// step, busy and lastURL stay as they are too, so a running call is still marked as running.
void switchMode(WelcomeState& s, Mode m) {
  s.mode = m;
  s.codeSent = false;
  s.code.clear();
  s.password.clear();
  s.error.reset();
}

std::optional<QString> choiceError(const WelcomeState& s,
                                   const std::optional<QString>& signInError) {
  return s.error ? s.error : signInError;
}

QString shownError(const QString& message) {
  if (message.size() <= kLongestShownError) return message;
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, message);
  // The limit may fall inside a cluster. With 3999 letters followed by "e" and U+0301, position
  // 4000 lies between the letter and its mark, so the cut moves back to 3999.
  finder.setPosition(kLongestShownError);
  if (!finder.isAtBoundary()) finder.toPreviousBoundary();
  return message.left(finder.position()) + QChar(0x2026);
}

QList<ProviderButton> providerButtons(const QList<Snapshot::Provider>& providers) {
  QList<ProviderButton> out;
  for (const auto& p : providers) {
    ProviderButton b;
    b.id = p.id;
    b.title = QStringLiteral("Continue with ") + p.name;
    // Ids are compared exactly. An unknown one keeps the defaults, a browser button without a
    // logo, so it is still offered.
    if (p.id == u"apple") {
      b.kind = ProviderButton::Kind::Apple;
    } else if (p.id == u"google") {
      b.logo = ProviderButton::Logo::Google;
    } else if (p.id == u"microsoft") {
      b.logo = ProviderButton::Logo::Microsoft;
    }
    out << b;
  }
  return out;
}

std::optional<QUrl> browserUrl(const QString& text) {
  QUrl url(text, QUrl::StrictMode);
  if (!url.isValid() || url.isRelative() || url.host().isEmpty()) return std::nullopt;
  QString scheme = url.scheme();
  if (scheme != u"http" && scheme != u"https") return std::nullopt;
  return url;
}

}  // namespace qmr::app
