// apple_authorizer.h: the system's Sign in with Apple, behind the little the sign-in screen needs
// of it: a request (the scopes and an optional nonce) and one answer (a credential with the
// identity token and an optional authorization code, a cancellation, a credential of another
// kind, or a failure with its text). Linux has no such sheet: system() reports itself
// unavailable, and the Apple button then runs the core's browser relay flow instead. Tests
// hand the page a fake that plays any answer (tests/support/fake_apple_authorizer.h).
//
// GUI thread only. authorize() calls `done` exactly once, on the GUI thread, after it has
// returned; the caller guards its own lifetime (the page may be gone by then).
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <utility>

namespace qmr::app {

struct AppleRequest {
  QStringList scopes;            // the page asks for {"email"} only
  std::optional<QString> nonce;  // the core's, or none when it gave none
  bool operator==(const AppleRequest&) const = default;
};

struct AppleAnswer {
  enum class Kind {
    Credential,       // an Apple ID credential
    Cancelled,        // the user dismissed the sheet
    OtherCredential,  // a credential, but not an Apple ID one
    Failed,           // any other error; `error` is its text
  };
  Kind kind = Kind::Cancelled;
  std::optional<QByteArray> identityToken;      // Credential: the token's bytes, if any
  std::optional<QByteArray> authorizationCode;  // Credential: the code's bytes, if any
  QString error;                                // Failed
};

// The arguments "token" and "code" of "apple_sign_in" from a credential: none when it has no
// identity token or its bytes are not valid UTF-8; the code is "" when absent or not valid
// UTF-8. (QString::fromUtf8 would replace bad bytes silently.)
std::optional<std::pair<QString, QString>> appleSignInArgs(const AppleAnswer& credential);

class AppleAuthorizer {
 public:
  virtual ~AppleAuthorizer() = default;
  // Whether the system offers the sheet at all.
  virtual bool available() const = 0;
  // Shows the sheet for `request`; only when available().
  virtual void authorize(const AppleRequest& request, std::function<void(AppleAnswer)> done) = 0;

  // This system's: on Linux, unavailable. Lives as long as the process.
  static AppleAuthorizer& system();
};

}  // namespace qmr::app
