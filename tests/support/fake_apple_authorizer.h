// fake_apple_authorizer.h: Sign in with Apple for the sign-in screen's tests: an authorizer that
// says it is available, keeps every request it was given, and answers each with the answer
// scripted at that moment, from the event loop (as the system calls back after the sheet), so
// the page sees it after authorize() has returned. GUI thread of a widget test.
#pragma once

#include <QList>
#include <QTimer>

#include "app/ui/sign_in/apple_authorizer.h"

namespace qmr::app {

class FakeAppleAuthorizer final : public AppleAuthorizer {
 public:
  bool available() const override { return true; }
  void authorize(const AppleRequest& request, std::function<void(AppleAnswer)> done) override {
    requests << request;
    AppleAnswer reply = answerFor ? answerFor(request) : next;
    QTimer::singleShot(0, [done = std::move(done), reply] { done(reply); });
  }

  // The answer of the next authorize() calls.
  void answer(AppleAnswer a) { next = std::move(a); }
  // The answer made from each request (a token minted for its nonce); replaces answer().
  void answerWith(std::function<AppleAnswer(const AppleRequest&)> f) { answerFor = std::move(f); }

  QList<AppleRequest> requests;

 private:
  AppleAnswer next;  // cancelled, until a test scripts another
  std::function<AppleAnswer(const AppleRequest&)> answerFor;
};

// The answers the system can give.
inline AppleAnswer appleCredential(std::optional<QByteArray> token,
                                   std::optional<QByteArray> code = std::nullopt) {
  return {AppleAnswer::Kind::Credential, std::move(token), std::move(code), {}};
}
inline AppleAnswer appleCancelled() { return {AppleAnswer::Kind::Cancelled, {}, {}, {}}; }
inline AppleAnswer appleOtherCredential() {
  return {AppleAnswer::Kind::OtherCredential, QByteArray("token"), {}, {}};
}
inline AppleAnswer appleFailed(QString text) {
  return {AppleAnswer::Kind::Failed, {}, {}, std::move(text)};
}

}  // namespace qmr::app
