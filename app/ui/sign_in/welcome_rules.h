// welcome_rules.h: the sign-in screen's state and the rules that act on it alone: the preset
// QMR_WELCOME, trimming, the local checks of the e-mail form and their messages, the mode
// switch, the main button's title, which error the choice shows, the provider buttons and which
// addresses may be handed to the browser. WelcomeView (welcome_view.h) holds one WelcomeState
// and draws it; everything here is pure, so the tables test it without widgets. Any thread.
#pragma once

#include <QList>
#include <QString>
#include <QUrl>
#include <optional>

#include "app/model/core_model.h"

namespace qmr::app {

struct WelcomeState {
  enum class Step { Choose, Email };
  enum class Mode { Code, Password, Reset };

  Step step = Step::Choose;
  Mode mode = Mode::Code;
  bool codeSent = false;  // a one-time code was sent to `email` (or a preset says so)
  QString email;          // as typed; trimmed at each use
  QString password;       // the password or the new one; never trimmed
  QString code;           // as typed; trimmed at each use
  bool busy = false;      // a long sign-in call runs
  // The page's own message. An own empty message hides the line: it does not fall back to the
  // snapshot's browser sign-in error.
  std::optional<QString> error;
  std::optional<QUrl> lastURL;  // the last browser sign-in address this page opened

  bool operator==(const WelcomeState&) const = default;
};

// The state a new page starts in: the initial values, then the preset named by `welcome` (the
// value of QMR_WELCOME, none when unset), compared exactly: "email", "code", "password",
// "reset"; any other value is no preset. "code" and "reset" show the code form although no code
// was sent.
WelcomeState presetState(const std::optional<QString>& welcome);

// User-perceived characters (grapheme clusters): "e" + U+0301 counts one.
qsizetype graphemeCount(const QString& text);

// "Sign In" in mode password or with a code sent, else "Send Code".
QString goTitle(const WelcomeState& s);

// The first failing local check of go() on the trimmed address `e`, the trimmed code `c` and the
// password `p` as typed, in order: no address, a code that is not 6 characters long (only
// when a code was sent), no password (mode password), a new password under 8 characters (mode
// reset). None when every check passes.
std::optional<QString> fieldProblem(const WelcomeState& s, const QString& e, const QString& c,
                                    const QString& p);

// The mode switch: `m`, no code sent, code and password empty, no message. The address stays.
void switchMode(WelcomeState& s, WelcomeState::Mode m);

// What the choice's error line shows: the page's own message when it has one (even empty),
// else the snapshot's browser sign-in error; none or empty: no line.
std::optional<QString> choiceError(const WelcomeState& s,
                                   const std::optional<QString>& signInError);

// An error line's text: `message` itself, or, past kLongestShownError UTF-16 units, its start cut
// at a character boundary and an ellipsis (U+2026). A wrapped label lays a megabyte of text
// out again at every size question, which would freeze the window for many seconds; the page
// keeps the whole message in its state.
inline constexpr qsizetype kLongestShownError = 4000;
QString shownError(const QString& message);

// One entry of the provider choice, in the core's order; the e-mail button is not one of them.
struct ProviderButton {
  enum class Logo { None, Google, Microsoft };
  enum class Kind { Browser, Apple };
  QString id;
  QString title;  // "Continue with " + name; the Apple button draws its own
  Kind kind = Kind::Browser;
  Logo logo = Logo::None;
  bool operator==(const ProviderButton&) const = default;
};
QList<ProviderButton> providerButtons(const QList<Snapshot::Provider>& providers);

// The address "sign_in" answered, when it is one the browser may be given: it parses in
// QUrl's strict mode, is absolute, names a host and its scheme is http or https. Anything else
// (another scheme would start whatever handler the desktop has for it) is none.
std::optional<QUrl> browserUrl(const QString& text);

}  // namespace qmr::app
